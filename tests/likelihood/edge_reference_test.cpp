// The likelihood at the edges of valid input against a high-precision
// reference: every case of edge_cases.hpp is evaluated by the plain and the
// fast evaluation (bit for bit the same) and checked by edge_reference.py
// (mpmath; the check skips itself without /usr/bin/python3 and mpmath).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "likelihood/edge_cases.hpp"
#include "models/gamma.hpp"
#include "support/test_support.hpp"

namespace lnl {
namespace {

using test::EdgeCase;
using test::Problem;

// Runs the edge problems through both evaluations, writes inputs and plain results as text to a
// temporary file, and lets the exit status of a Python script decide the comparison with the
// reference. The bitwise comparison comes before the probe for mpmath, so it counts even where the
// reference part is skipped.
bool python_has_mpmath() {
  return test::file_exists("/usr/bin/python3") &&
         std::system("/usr/bin/python3 -c 'import mpmath' > /dev/null 2>&1") == 0;
}

// Writes one case as a header and one line per group of numbers. The order is the file format, so
// a change here needs the same change in the script. The header sizes tell how much follows: 5
// taxa, 2 classes and 24 patterns mean 2 * 9 * 20 = 360 frequencies and 5 * 24 = 120 states. 17
// significant digits bring a double back exactly.
void write_case(std::FILE* out, const char* name, const Problem& p, const std::vector<double>& lnl) {
  std::fprintf(out, "case %s %d %d %d %d\n", name, p.ntaxa, p.nclass, p.npatt, p.ncatG);
  for (double x : p.tree) std::fprintf(out, "%.17g ", x);
  std::vector<double> probs(p.ncatG), rates(p.ncatG);
  // The rates are written out, not just alpha, so the reference can start from the same
  // categories.
  DiscreteGamma(probs.data(), rates.data(), p.ncatG, p.alpha, p.alpha);
  std::fprintf(out, "\n");
  for (double x : rates) std::fprintf(out, "%.17g ", x);
  for (double x : probs) std::fprintf(out, "%.17g ", x);
  std::fprintf(out, "\n");
  for (double x : p.weights) std::fprintf(out, "%.17g ", x);
  std::fprintf(out, "\n");
  for (double x : p.freqs) std::fprintf(out, "%.17g ", x);
  std::fprintf(out, "\n");
  for (int x : p.patterns) std::fprintf(out, "%d ", x);
  std::fprintf(out, "\n");
  for (int i = 0; i < p.npatt; ++i) std::fprintf(out, "%.17g ", lnl[i]);
  std::fprintf(out, "\n");
}

TEST(EdgeAccuracy, BothEnginesAgreeAndMatchTheHighPrecisionReference) {
  test::TempDir dir;
  const std::string path = dir.file("cases.txt");
  std::FILE* out = std::fopen(path.c_str(), "w");
  ASSERT_NE(out, nullptr);
  // No case changes the exchangeabilities, so one copy at the top serves the whole file.
  const Problem first = test::make_edge_problem(test::edge_cases()[0], 1);
  std::fprintf(out, "exchange\n");
  for (double x : first.exchange) std::fprintf(out, "%.17g ", x);
  std::fprintf(out, "\n");
  unsigned seed = 1;
  for (const EdgeCase& c : test::edge_cases()) {
    const Problem p = test::make_edge_problem(c, seed++);
    const Problem::Result plain = p.eval(0);
    double S = 0;
    const std::vector<double> fast = test::fast_pattern_lnl(p, &S);
    EXPECT_EQ(0, std::memcmp(plain.pattern_lnl.data(), fast.data(), sizeof(double) * p.npatt)) << c.name;
    EXPECT_EQ(std::memcmp(&plain.S, &S, sizeof S), 0) << c.name;
    // Equal bits alone would let the same NaN from both evaluations pass; minus infinity is
    // allowed.
    for (int i = 0; i < p.npatt; ++i) EXPECT_FALSE(std::isnan(plain.pattern_lnl[i])) << c.name << " pattern " << i;
    write_case(out, c.name, p, plain.pattern_lnl);
  }
  // Closing flushes the buffer; both the copy below and the script need the complete file.
  std::fclose(out);
  if (const char* keep = std::getenv("LNL_KEEP_EDGE_CASES")) test::write_file(keep, test::read_file(path));
  if (!python_has_mpmath()) GTEST_SKIP() << "/usr/bin/python3 with mpmath is needed for the reference";
  const test::RunResult r = test::run_program(
      "/usr/bin/python3", {test::source_dir() + "/tests/likelihood/edge_reference.py", path, "1e-9"});
  std::printf("%s", r.out.c_str());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

}  // namespace
}  // namespace lnl
