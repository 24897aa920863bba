// lnlfit's fitted composition against IQ-TREE 2's maximum-likelihood
// frequencies: one class, one group holding every node (the stationary
// model, the root vector the same), the composition, branch lengths and
// gamma shape fitted on the fixed topology:
//
//   lnlfit -i ALN -t TREE -f START -c 1 --groups all.groups
//   iqtree2 -s ALN -te tree.nwk -m LG.paml+FO+G4 -nt 1 -seed 1 -me 0.00001 -redo -pre iq
//
// (LG.paml: the published LG exchangeabilities of tests/peer/data/LG.txt;
// its frequencies are not used by +FO.)  The model is reversible, so the
// root's position does not matter.  Required: the two log-likelihoods agree
// to 1e-3 log-units, the frequencies to 1e-3.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace {

using lnl::test::read_file;
using lnl::test::run_program;
using lnl::test::RunResult;
using lnl::test::source_dir;
using lnl::test::TempDir;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The lower triangle of a "name value..." exchangeability table, as PAML
// lists it.
std::string paml_triangle(const std::string& table) {
  std::string out;
  for (const std::string& line : lines_of(table)) {
    if (line.empty() || line[0] == '#') continue;
    const std::size_t first = line.find_first_of(" \t");
    out += line.substr(line.find_first_not_of(" \t", first)) + "\n";
  }
  return out;
}

// The tree text without the labels after ")" (IQ-TREE would read them as names).
std::string unlabelled(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    if (text[i] == ')')
      while (i + 1 < text.size() && std::strchr(":,);", text[i + 1]) == nullptr) ++i;
  }
  return out;
}

struct Case {
  const char* name;
  const char* alignment;
  const char* tree;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class IqtreeFo : public ::testing::TestWithParam<Case> {};

TEST_P(IqtreeFo, OneGroupReachesTheStationaryOptimumWithFittedFrequencies) {
  const RunResult which = run_program("/bin/sh", {"-c", "command -v iqtree2"});
  if (which.status != 0 || which.out.empty())
    GTEST_SKIP() << "iqtree2 not found on PATH: install IQ-TREE 2 (Debian package iqtree) to run this cross-check";
  const std::string iqtree = which.out.substr(0, which.out.find('\n'));
  const Case& c = GetParam();
  TempDir dir;
  const std::string aln = source_dir() + "/" + c.alignment;
  int ntaxa = 0;
  ASSERT_EQ(std::sscanf(read_file(aln).c_str(), "%d", &ntaxa), 1);
  // A uniform start, every node in group "all".
  std::string start, groups;
  for (int v = 0; v < 2 * ntaxa - 1; ++v) {
    for (int a = 0; a < 20; ++a) start += a == 0 ? "0.05" : " 0.05";
    start += "\n";
    groups += "all\n";
  }
  const RunResult fit = run_program(LNL_LNLFIT_PATH, {"--quiet", "-i", aln, "-t", source_dir() + "/" + c.tree, "-f",
                                                      dir.write("start.freqs", start), "-c", "1", "--groups",
                                                      dir.write("all.groups", groups), "--threads", "2"});
  ASSERT_EQ(fit.status, 0) << fit.out << fit.err;
  double S = 0.0;
  ASSERT_EQ(std::sscanf(fit.out.c_str(), "%lf", &S), 1);
  std::vector<double> mine;
  for (const std::string& line : lines_of(fit.out))
    if (line.rfind("composition all class 0 fitted:", 0) == 0) {
      const char* p = line.c_str() + line.find(':') + 1;
      for (int a = 0; a < 20; ++a) mine.push_back(std::strtod(p, const_cast<char**>(&p)));
    }
  ASSERT_EQ(mine.size(), 20u) << fit.out;

  dir.write("LG.paml", paml_triangle(read_file(source_dir() + "/tests/peer/data/LG.txt")) + "\n" +
                           std::string("0.05 0.05 0.05 0.05 0.05 0.05 0.05 0.05 0.05 0.05 0.05 0.05 0.05 0.05 0.05 "
                                       "0.05 0.05 0.05 0.05 0.05\n"));
  dir.write("tree.nwk", unlabelled(read_file(source_dir() + "/" + c.tree)));
  const RunResult iq = run_program(iqtree, {"-s", aln, "-te", "tree.nwk", "-m", "LG.paml+FO+G4", "-nt", "1", "-seed",
                                            "1", "-me", "0.00001", "-redo", "-pre", "iq"},
                                   "", dir.path());
  ASSERT_EQ(iq.status, 0) << iq.out << iq.err;
  const RunResult ckp = run_program("/bin/sh", {"-c", "gzip -dc '" + dir.file("iq.ckp.gz") + "'"});
  ASSERT_EQ(ckp.status, 0) << ckp.err;
  const std::size_t at = ckp.out.find("CandidateSet:\n 0:");
  const std::size_t fat = ckp.out.find("state_freq:");
  ASSERT_TRUE(at != std::string::npos && fat != std::string::npos) << ckp.out;
  const double S_iq = std::strtod(ckp.out.c_str() + at + 17, nullptr);
  std::printf("%s: lnlfit %.6f, iqtree2 %.6f\n", c.name, S, S_iq);
  EXPECT_NEAR(S, S_iq, 1e-3);
  const char* p = ckp.out.c_str() + fat + 11;
  for (int a = 0; a < 20; ++a) {
    char* end = nullptr;
    const double f = std::strtod(p, &end);
    p = end + (*end == ',' ? 1 : 0);
    EXPECT_NEAR(mine[static_cast<std::size_t>(a)], f, 1e-3) << "amino acid " << a;
  }
}

INSTANTIATE_TEST_SUITE_P(RealAlignments, IqtreeFo,
                         ::testing::Values(Case{"luxc", "examples/luxc.phy", "examples/luxc.tree"},
                                           Case{"smc_n", "tests/peer/data/smc_n.phy", "tests/peer/data/smc_n.tree"}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
