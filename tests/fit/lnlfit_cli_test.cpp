// lnlfit end to end on the bundled LuxC example: its output read back by
// lnlprof, held groups, thread counts, the iteration cap, help and version,
// and its refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace {

using lnl::test::read_file;
using lnl::test::run_program;
using lnl::test::RunResult;
using lnl::test::TempDir;

// Resolves against the source directory, so the tests work from whatever directory they are
// started in.
std::string example(const std::string& name) { return lnl::test::source_dir() + "/examples/" + name; }

// The base command line shared by the tests. The value of -a has to stay last:
// StartPointRefusedAsLnlprofRefusesIt replaces it through back() and then edits the arguments by
// their distance from the end.
const std::vector<std::string> kExample = {"-i", example("luxc.phy"), "-t", example("luxc.tree"), "-f",
                                           example("luxc.freqs"), "-w", example("luxc.weights"), "-c", "2",
                                           "-a", "2.236"};

// The extra arguments follow the base ones. A test that has to change a base argument, not just
// add to the list, passes its own copy as base.
RunResult lnlfit(std::vector<std::string> extra, const std::vector<std::string>& base = kExample) {
  std::vector<std::string> args = base;
  args.insert(args.end(), extra.begin(), extra.end());
  return run_program(LNL_LNLFIT_PATH, args);
}

// Splits at line feeds and drops them. A final line feed adds no empty line, text after the last
// one still counts as a line, and empty lines in between are kept: "a\n\nb\n" gives "a", "", "b".
// Empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// The first `n` lines of text, each with its line feed.
std::string head(const std::string& text, std::size_t n) {
  // Each line gets its line feed back, so the result can be compared with another program's whole
  // output. Text shorter than n lines is returned as far as it goes.
  std::string out;
  const std::vector<std::string> lines = lines_of(text);
  for (std::size_t i = 0; i < n && i < lines.size(); ++i) out += lines[i] + "\n";
  return out;
}

// The value after "key: " in the summary.
std::string summary(const std::string& out, const std::string& key) {
  // rfind with position 0 can match only at the start of the line, so a key occurring later in a
  // line is not taken. The first matching line wins.
  for (const std::string& line : lines_of(out))
    if (line.rfind(key + ": ", 0) == 0) return line.substr(key.size() + 2);
  // A missing key gives a text that names it, so a failed string comparison shows which line was
  // absent. Through strtod the same text reads as 0.
  return "(missing " + key + ")";
}

constexpr std::size_t kLnlprofLines = 2 + 12;  // the two value lines and the table of 13 taxa

// lnlprof's input warning about examples/luxc.freqs, which lnlfit shares.
constexpr const char* kRootWarning =
    "lnlfit: warning: freqfile: the root vector of class 1 (node 24) sums to 1.000002, not 1; it is used as written\n";

// Standard error without the input warnings.
std::vector<std::string> progress_lines(const std::string& err) {
  // Only the freqfile warnings are dropped. Any other warning stays in the list and so upsets the
  // line counts that the callers check.
  std::vector<std::string> out;
  for (const std::string& line : lines_of(err))
    if (line.rfind("lnlfit: warning: freqfile:", 0) != 0) out.push_back(line);
  return out;
}

TEST(LnlfitCli, OutputReadsBackIntoLnlprof) {
  TempDir dir;
  // The three output files are written by this one run, so the site values and both forms of the
  // tree belong to the same fitted point that is printed in fit.out.
  const RunResult fit = lnlfit({"--quiet", "-l", dir.file("fit.sitelnl"), "--newick", dir.file("fit.nwk"),
                                "--table", dir.file("fit.utreec")});
  ASSERT_EQ(fit.status, 0) << fit.out << fit.err;
  EXPECT_EQ(fit.err, kRootWarning);  // --quiet: no progress, lnlprof's warnings only
  const std::vector<std::string> lines = lines_of(fit.out);
  ASSERT_GE(lines.size(), kLnlprofLines + 10) << fit.out;
  EXPECT_EQ(summary(fit.out, "stop"), "converged");
  EXPECT_EQ(summary(fit.out, "free parameters"), "26");  // 24 branches, alpha, one weight
  EXPECT_EQ(summary(fit.out, "sites"), "445");
  double S = 0.0, alpha = 0.0, w0 = 0.0, w1 = 0.0;
  // The first line holds S and alpha, the second the two class weights. Requiring two conversions
  // from each catches a changed layout before the numbers are used.
  ASSERT_EQ(std::sscanf(lines[0].c_str(), "%lf %lf", &S, &alpha), 2);
  ASSERT_EQ(std::sscanf(lines[1].c_str(), "%lf %lf", &w0, &w1), 2);
  EXPECT_GT(S, std::strtod(summary(fit.out, "start log-likelihood").c_str(), nullptr));
  char final_lnl[64];
  // The summary shows S with six decimals, so the value of the first line is rounded the same way
  // and the two are compared as text.
  std::snprintf(final_lnl, sizeof final_lnl, "%.6f", S);
  EXPECT_EQ(summary(fit.out, "final log-likelihood"), final_lnl);
  const double aic = std::strtod(summary(fit.out, "AIC").c_str(), nullptr);
  // With k = 26 free parameters and n = 445 sites, AIC is 2k - 2S and BIC is k ln(n) - 2S. Both
  // are recomputed from the S of the first line, not from the rounded one in the summary.
  EXPECT_NEAR(aic, 2 * 26 - 2 * S, 1e-6);
  const double bic = std::strtod(summary(fit.out, "BIC").c_str(), nullptr);
  EXPECT_NEAR(bic, 26 * std::log(445.0) - 2 * S, 1e-6);

  // lnlprof at the printed point, from the full-precision table and from the
  // Newick tree: the same S, the same site values, the same table lines.
  const std::string weights = dir.write("fit.weights", lines[1] + "\n");
  for (const std::vector<std::string>& tree : {std::vector<std::string>{"-u", dir.file("fit.utreec")},
                                               std::vector<std::string>{"-t", dir.file("fit.nwk")}}) {
    SCOPED_TRACE(tree[0]);
    // Alpha is cut out of the first line as text, everything after the first space, and the
    // weights file is the second line verbatim. lnlprof thus gets exactly the printed digits, with
    // no second rounding on the way.
    std::vector<std::string> args = {"-n", "-i", example("luxc.phy"), "-f", example("luxc.freqs"), "-w", weights,
                                     "-c", "2", "-a", lines[0].substr(lines[0].find(' ') + 1), "-l",
                                     dir.file("prof.sitelnl")};
    args.insert(args.end(), tree.begin(), tree.end());
    const RunResult prof = run_program(lnl::test::lnlprof_path(), args);
    ASSERT_EQ(prof.status, 0) << prof.out;
    double S_prof = 0.0;
    ASSERT_EQ(std::sscanf(prof.out.c_str(), "%lf", &S_prof), 1);
    EXPECT_NEAR(S_prof, S, 1e-12 * std::fabs(S));
    const std::vector<std::string> prof_lines = lines_of(prof.out);
    // The table rows must agree character for character. The two lines above them are left out; S
    // is compared as a number instead, with a relative tolerance.
    for (std::size_t i = 2; i < kLnlprofLines; ++i) EXPECT_EQ(prof_lines[i], lines[i]);
    const std::string a = read_file(dir.file("fit.sitelnl")), b = read_file(dir.file("prof.sitelnl"));
    // The site file is raw doubles without a header: 445 sites of 8 bytes are 3560 bytes. The size
    // checks come first because the loop below reads both buffers up to a.size().
    ASSERT_EQ(a.size(), 445u * 8);
    ASSERT_EQ(b.size(), a.size());
    for (std::size_t k = 0; k < a.size(); k += 8) {
      double x = 0.0, y = 0.0;
      std::memcpy(&x, a.data() + k, 8);
      std::memcpy(&y, b.data() + k, 8);
      EXPECT_NEAR(x, y, 1e-12 * std::fabs(y)) << "site " << k / 8;
    }
  }
}

// The Newick tree of a table numbered otherwise (here by reroot) would pair
// the frequencies with other nodes when read back: lnlfit says so.
TEST(LnlfitCli, WarnsWhenTheNewickTreeRenumbersTheNodes) {
  TempDir dir;
  const std::string table = dir.file("luxc.utreec");
  // The lone 0 is an argument of treeconv. The space before < matters, since the shell would read
  // "0<" as a redirection of descriptor 0. The two steps are joined by &&, so a failure of either
  // gives a nonzero status and ends the test here.
  ASSERT_EQ(run_program("/bin/sh", {"-c", "'" + lnl::test::treeconv_path() + "' '" + example("luxc.tree") + "' '" +
                                              table + "' 0 < '" + example("luxc.phy") + "' > /dev/null && '" +
                                              lnl::test::reroot_path() + "' 17 13 < '" + table + "' > '" +
                                              dir.file("rerooted.utreec") + "'"})
                .status,
            0);
  // The table straight from treeconv is the control: it must not warn, while the rerooted one
  // must.
  for (const auto& [name, warned] : {std::pair{"luxc.utreec", false}, std::pair{"rerooted.utreec", true}}) {
    SCOPED_TRACE(name);
    // With all three groups held there is nothing to search for, so the run only evaluates the
    // given point and writes the tree.
    const RunResult fit = run_program(LNL_LNLFIT_PATH, {"-i", example("luxc.phy"), "-u", dir.file(name), "-f",
                                                        example("luxc.freqs"), "-c", "2", "--quiet", "--fix",
                                                        "branches,alpha,weights", "--newick", dir.file("out.nwk")});
    ASSERT_EQ(fit.status, 0) << fit.out;
    // Comparing the outcome of the search with the expected flag catches a spurious warning as
    // well as a missing one.
    EXPECT_EQ(fit.err.find("lnlfit: warning: the Newick tree numbers the internal nodes otherwise than the "
                           "utreecfile") != std::string::npos,
              warned)
        << fit.err;
  }
}

TEST(LnlfitCli, EverythingHeldPrintsWhatLnlprofPrints) {
  // The option is given twice on purpose: the groups of both must add up. Were the second to
  // replace the first, the count of free parameters below would not be 0.
  const RunResult fit = lnlfit({"--quiet", "--fix", "branches,alpha", "--fix", "weights"});
  ASSERT_EQ(fit.status, 0) << fit.out << fit.err;
  std::vector<std::string> args = kExample;
  args.push_back("-n");
  const RunResult prof = run_program(lnl::test::lnlprof_path(), args);
  ASSERT_EQ(prof.status, 0);
  // The whole output of lnlprof has to equal the first 14 lines of lnlfit, so the summary may only
  // come after them.
  EXPECT_EQ(head(fit.out, kLnlprofLines), prof.out);
  EXPECT_EQ(summary(fit.out, "iterations"), "0");
  EXPECT_EQ(summary(fit.out, "free parameters"), "0");
  EXPECT_EQ(summary(fit.out, "start log-likelihood"), summary(fit.out, "final log-likelihood"));
}

TEST(LnlfitCli, HeldAlphaStaysAsGivenAndThreadCountsAgree) {
  const RunResult one = lnlfit({"--quiet", "--fix", "alpha", "--threads", "1"});
  const RunResult four = lnlfit({"--quiet", "--fix", "alpha", "--threads", "4"});
  ASSERT_EQ(one.status, 0) << one.out;
  // 2.236 appears with 17 significant digits, enough to give back the same double when read. That
  // is where the trailing 2 comes from.
  EXPECT_EQ(lines_of(one.out)[0].substr(lines_of(one.out)[0].find(' ') + 1), "2.2360000000000002e+00");
  EXPECT_EQ(summary(one.out, "free parameters"), "25");
  // The entire output is compared as text, so a difference in any printed digit between one and
  // four threads fails.
  EXPECT_EQ(four.out, one.out);
}

TEST(LnlfitCli, ProgressGoesToStandardError) {
  // Without --quiet, a cap of 2 gives three lines on standard error: one for each iteration and
  // the closing message. Status 3 marks a search that ended at the cap, although a result is
  // printed.
  const RunResult fit = lnlfit({"--max-iterations", "2"});
  EXPECT_EQ(fit.status, 3) << fit.out;
  const std::vector<std::string> err = progress_lines(fit.err);
  ASSERT_EQ(err.size(), 3u) << fit.err;
  EXPECT_EQ(err[0].rfind("lnlfit: iteration 1  S -99", 0), 0u) << err[0];
  EXPECT_EQ(err[1].rfind("lnlfit: iteration 2  S -99", 0), 0u) << err[1];
  EXPECT_EQ(err[2].rfind("lnlfit: iteration cap of 2 reached before convergence; the best point reached is printed",
                         0),
            0u)
      << err[2];
  // The best point is printed in full all the same.
  EXPECT_EQ(summary(fit.out, "stop"), "iteration cap of 2 reached before convergence");
  EXPECT_EQ(summary(fit.out, "iterations"), "2");
  EXPECT_GE(lines_of(fit.out).size(), kLnlprofLines + 10);
}

TEST(LnlfitCli, HelpAndVersion) {
  const RunResult help = run_program(LNL_LNLFIT_PATH, {"--help"});
  EXPECT_EQ(help.status, 0);
  for (const char* option : {"-i", "-t", "-u", "-f", "-c", "-w", "-a", "-s", "-l", "--fix", "--threads", "--quiet",
                             "--newick", "--table", "--max-iterations", "--version"})
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
  const RunResult version = run_program(LNL_LNLFIT_PATH, {"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "lnlfit 0.1.0\n");
  for (const char* option : {"--help", "--version"}) {
    // The shell puts the program path and the option in $0 and $1, so neither is pasted into the
    // script text. Writing to /dev/full fails for lack of space, which must turn the status from 0
    // into 1.
    const RunResult full = run_program("/bin/sh", {"-c", "\"$0\" \"$1\" > /dev/full", LNL_LNLFIT_PATH, option});
    EXPECT_EQ(full.status, 1) << option;
    EXPECT_EQ(full.err, "lnlfit: standard output: write failed\n") << option;
  }
}

TEST(LnlfitCli, RefusalsAreOneMessageAndAStatus) {
  TempDir dir;
  const std::string phy = example("luxc.phy"), tree = example("luxc.tree"), freqs = example("luxc.freqs");
  struct Case {
    std::vector<std::string> args;
    std::string out;  // exact, or a prefix when it ends in "..."
    int status;
  };
  // Each entry is a full command line, not an addition to kExample, since several cases leave out
  // a required file. The messages are expected on standard output.
  const std::vector<Case> cases = {
      {{"-i", phy, "-t", tree, "-c", "2"}, "freqfile needed: -f freqfile\n", 1},
      {{"-i", dir.file("none.phy"), "-t", tree, "-f", freqs, "-c", "2"}, "seqfile not available\n", 1},
      {{"-i", phy, "-f", freqs, "-c", "2"}, "utreecfile needed: -u utreecfile\n", 1},
      {{"-i", phy, "-t", tree, "-u", tree, "-f", freqs, "-c", "2"},
       "treefile or utreecfile should be specified, not both\n", 1},
      {{"-i", phy, "-t", tree, "-f", freqs, "-c", "0"}, "number of classes >0 needed: -c nclass\n", 1},
      {{"-i", phy, "-t", tree, "-f", freqs, "-c", "2", "-s", "7"}, "smodel=5 (JTT), 6 (WAG) or 9(LG)\n", 1},
      {{"-i", phy, "-t", tree, "-f", freqs, "-c", "3"}, "freqfile does not have enough entries nclass=3\n", 1},
      {{"-i", phy, "-t", tree, "-f", freqs, "-c", "2x"}, "value of option -c is not an integer: 2x\n", 1},
      {{"-i", phy, "-t", tree, "-f", freqs, "-c", "2", "-a", "abc"},
       "value of option -a is not a finite number: abc\n", 1},
      {{"-i", phy, "-t", tree, "-f", freqs, "-c", "2", "-l", phy},
       "site log likelihood file is the same file as the seqfile\n", 1},
      {{"-i", phy, "-t", tree, "-f", freqs, "-c", "2", "--newick", freqs}, "newick file is the same file as the freqfile\n",
       1},
      {{"-i", phy, "-t", tree, "-f", freqs, "-c", "2", "--fix", "colour"}, "--fix: colour not in {...", 1},
      {{"-i", phy, "-t", tree, "-f", freqs, "-c", "2", "--bogus"}, "The following argument was not expected: --bogus...",
       1},
  };
  // Two cases name an input as an output file. Comparing the seqfile before and after all the runs
  // shows that the refusal comes before anything is written to it.
  const std::string before = read_file(phy);
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    const RunResult r = run_program(LNL_LNLFIT_PATH, c.args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    // The size test keeps size() - 3 from wrapping around on a shorter text. For "--fix: colour
    // not in {..." the output must begin with everything before the dots; as the rest is left
    // open, the count of line feeds checks that the message is still a single line.
    if (c.out.size() > 3 && c.out.compare(c.out.size() - 3, 3, "...") == 0) {
      EXPECT_EQ(r.out.rfind(c.out.substr(0, c.out.size() - 3), 0), 0u) << r.out;
      EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    } else {
      EXPECT_EQ(r.out, c.out);
    }
  }
  EXPECT_EQ(read_file(phy), before);
}

// A start point that lnlprof -n refuses is refused with lnlprof's message and status.
TEST(LnlfitCli, StartPointRefusedAsLnlprofRefusesIt) {
  std::vector<std::string> args = kExample;
  args.back() = "-0.5";  // -a
  const RunResult fit = lnlfit({"--quiet"}, args);
  args.push_back("-n");
  // After the push the list ends in "-a", "-0.5", "-n". The third from the end becomes "-a-0.5"
  // and the separate value is erased, leaving "-a-0.5", "-n". lnlprof thus gets option and value
  // as one argument, while lnlfit got them as two.
  args[args.size() - 3] = "-a-0.5";
  args.erase(args.end() - 2);
  const RunResult prof = run_program(lnl::test::lnlprof_path(), args);
  // Checked first so that the comparisons below cannot be met by two runs that both accept the
  // value.
  EXPECT_NE(prof.status, 0);
  EXPECT_EQ(fit.status, prof.status);
  EXPECT_EQ(fit.out, prof.out);
}

}  // namespace
