// lnlprof end to end: the built program (fast engine, every CPU) against the
// driver run in-process with the plain engine, on written input files:
// standard output, exit status and the site log-likelihood file, byte for
// byte.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "driver/driver.hpp"
#include "likelihood/mixture_fixture.hpp"
#include "support/error.hpp"
#include "support/test_support.hpp"

namespace lnl {
namespace {

using test::Problem;

// Runs each case twice, through run_lnlprof in this process with the plain engine and as the built
// program in its own process, and compares what the two runs leave behind. write_inputs turns a
// generated Problem into text files and the matching argument list, and both runs receive that
// same list. The two runs also share one site path, so run_plain reads its site file back before
// run_built starts. The bundled example follows the same route from files on disk, with the built
// program pinned to one CPU.
struct Printed {
  int status = 0;
  std::string out, site;
};

// The driver in this process with the plain engine; args without the
// program name.
Printed run_plain(const std::vector<std::string>& args, const std::string& site_path) {
  std::vector<std::string> argv = {"lnlprof"};
  argv.insert(argv.end(), args.begin(), args.end());
  Printed p;
  std::FILE* out = std::tmpfile();
  try {
    // An Error leaves run_lnlprof as an exception, and report turns it into an exit status with
    // its text in the same stream, so a refused input can be compared like any other run.
    p.status = run_lnlprof(argv, out, Engine::plain);
  } catch (const Error& e) {
    p.status = report(e, out);
  }
  // A stream that was written must be repositioned before it is read. The loop below keeps the
  // character in an int so that EOF stays distinct from every byte value.
  std::rewind(out);
  for (int c; (c = std::fgetc(out)) != EOF;) p.out.push_back(static_cast<char>(c));
  std::fclose(out);
  if (!site_path.empty() && test::file_exists(site_path)) p.site = test::read_file(site_path);
  return p;
}

// An empty site_path means that the arguments ask for no site file, and site then stays empty, as
// in run_plain.
Printed run_built(const std::vector<std::string>& args, const std::string& site_path) {
  const test::RunResult r = test::run_program(test::lnlprof_path(), args);
  Printed p;
  p.status = r.status;
  p.out = r.out;
  if (!site_path.empty() && test::file_exists(site_path)) p.site = test::read_file(site_path);
  return p;
}

std::string numbers(const std::vector<double>& values, int per_line) {
  std::string text;
  for (std::size_t i = 0; i < values.size(); ++i) {
    char buf[40];
    // Seventeen significant digits bring a double back exactly when it is read again, so rounding
    // in the text cannot alter the inputs. With per_line 20 the value at index 19 ends the first
    // line.
    std::snprintf(buf, sizeof buf, "%.17g%c", values[i], (i + 1) % per_line == 0 ? '\n' : ' ');
    text += buf;
  }
  return text;
}

// The problem's inputs as lnlprof files in `dir`; returns the arguments.
std::vector<std::string> write_inputs(const test::TempDir& dir, const Problem& p) {
  static const char kLetters[] = "ARNDCQEGHILKMFPSTWYV";
  std::string phy = std::to_string(p.ntaxa) + " " + std::to_string(p.npatt) + "\n";
  for (int t = 0; t < p.ntaxa; ++t) {
    char name[16];
    // The name is padded to ten characters, the fixed name width of strict PHYLIP: taxon 7 gives
    // "taxon7" and four spaces.
    std::snprintf(name, sizeof name, "taxon%-5d", t);
    phy += name;
    for (int i = 0; i < p.npatt; ++i) {
      const int x = p.patterns[t * p.npatt + i];
      // Codes 0 to 19 index the letters, so 0 is A and 19 is V; codes 20 and 21 both become a
      // dash.
      phy += x < 20 ? kLetters[x] : x == 22 ? 'X' : x == 23 ? '?' : x == 100 ? 'B' : '-';
    }
    phy += "\n";
  }
  std::string tree;
  for (int r = 0; r < p.ntaxa - 1; ++r) {
    char row[96];
    std::snprintf(row, sizeof row, "%d %d %.17g %.17g\n", static_cast<int>(p.tree[4 * r]),
                  static_cast<int>(p.tree[4 * r + 1]), p.tree[4 * r + 2], p.tree[4 * r + 3]);
    tree += row;
  }
  // The value after -a is fixed and p.alpha is not used; both runs get the same argument.
  return {"-n",
          "-i", dir.write("seq.phy", phy),
          "-u", dir.write("tree.utreec", tree),
          "-f", dir.write("freqs", numbers(p.freqs, 20)),
          "-w", dir.write("weights", numbers(p.weights, 1)),
          "-c", std::to_string(p.nclass),
          "-a", "0.83",
          "-l", dir.file("sites.lnl")};
}

TEST(LnlprofEngines, TheProgramPrintsWhatThePlainEngineGives) {
  struct Case {
    const char* what;
    Problem problem;
  };
  std::vector<Case> cases;
  cases.push_back({"3 classes, missing data", test::make_problem(23, 300, 3, 41, 0.15, 1.0)});
  cases.push_back({"2 taxa", test::make_problem(2, 50, 1, 42, 0.1, 1.0)});
  {
    Problem p = test::make_problem(150, 40, 2, 43, 0.05, 1.0);
    p.tree = test::caterpillar(150, 1.2);  // rescaled
    cases.push_back({"deep caterpillar", p});
  }
  {
    Problem p = test::make_problem(4, 20, 2, 44, 0.1, 1.0);
    // With 4 taxa the root row's second child must be node 2 * 4 - 3 = 5. Here 5 comes first and
    // tip 2 second.
    p.tree = {0, 1, 0.1, 0.2, 3, 4, 0.3, 0.1, 5, 2, 0.05, 0.2};  // fails the root check
    cases.push_back({"root check", p});
  }
  for (const Case& c : cases) {
    test::TempDir dir;
    const std::vector<std::string> args = write_inputs(dir, c.problem);
    const Printed want = run_plain(args, dir.file("sites.lnl"));
    const Printed got = run_built(args, dir.file("sites.lnl"));
    EXPECT_EQ(want.status, got.status) << c.what;
    EXPECT_EQ(want.out, got.out) << c.what;
    EXPECT_EQ(want.site, got.site) << c.what;
    // Agreement alone would also hold if both runs failed in the same wrong way, so the status and
    // the text are pinned here too.
    if (std::string(c.what) == "root check") {
      EXPECT_EQ(got.status, 1);
      EXPECT_EQ(got.out, "utreec[1,p]=2p-3 needed for rooted routine\n");
    } else {
      EXPECT_EQ(got.status, 0) << c.what << ": " << got.out;
      // The site file holds 8 bytes per pattern, so the 2-taxon case with 50 patterns gives 400.
      EXPECT_EQ(got.site.size(), 8u * c.problem.npatt) << c.what;
    }
  }
}

TEST(LnlprofEngines, BundledExampleOnOneCpu) {
  // The example through the fast engine restricted to one CPU by the
  // affinity mask, against the plain engine.
  const std::string ex = test::source_dir() + "/examples/";
  const std::vector<std::string> args = {"-n", "-i", ex + "luxc.phy", "-t", ex + "luxc.tree", "-f", ex + "luxc.freqs",
                                         "-w", ex + "luxc.weights", "-c", "2", "-a", "2.236"};
  const Printed want = run_plain(args, "");
  if (!test::file_exists("/usr/bin/taskset")) GTEST_SKIP() << "no /usr/bin/taskset";
  // This -c 0 belongs to taskset and selects CPU 0; the later -c 2 in args goes to lnlprof.
  std::vector<std::string> pinned = {"-c", "0", test::lnlprof_path()};
  pinned.insert(pinned.end(), args.begin(), args.end());
  const test::RunResult r = test::run_program("/usr/bin/taskset", pinned);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, want.out);
  // The stored output catches a change that moves both engines together.
  EXPECT_EQ(r.out, test::read_file(ex + "luxc.expected"));
}

}  // namespace
}  // namespace lnl
