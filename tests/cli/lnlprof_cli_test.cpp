// End-to-end tests of the lnlprof program: command line, messages, exit
// statuses, the printed table and the site log likelihood file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace {

using lnl::test::read_file;
using lnl::test::run_program;
using lnl::test::RunResult;
using lnl::test::TempDir;

// Four taxa, six sites (sites 0 and 3 share a pattern).
constexpr const char* kAlignment =
    "4 6\n"
    "A         ARNAAC\n"
    "B         ARNAEC\n"
    "C         AKNAAV\n"
    "D         -KQ-XV\n";
constexpr const char* kTree = "((A:0.1,B:0.2):0.05,(C:0.3,D:0.4):0.06);\n";
constexpr const char* kTable = "2 3 0.3 0.4\n0 1 0.1 0.2\n4 5 0.06 0.05\n";
constexpr const char* kPrintedTable =
    "2 3 0.3000000000 0.4000000000\n"
    "0 1 0.1000000000 0.2000000000\n"
    "4 5 0.0600000000 0.0500000000\n";

std::string uniform_freqs(int nclass, int nnode) {
  std::string text;
  for (int k = 0; k < nclass * nnode; ++k) {
    for (int a = 0; a < 20; ++a) text += "0.05 ";
    text += "\n";
  }
  return text;
}

class LnlprofCli : public ::testing::Test {
 protected:
  void SetUp() override {
    seq = dir.write("seq.phy", kAlignment);
    tree = dir.write("tree.nwk", kTree);
    table = dir.write("tree.utreec", kTable);
    freq1 = dir.write("one.freqs", uniform_freqs(1, 7));
    freq2 = dir.write("two.freqs", uniform_freqs(2, 7));
  }
  RunResult run(const std::vector<std::string>& args) { return run_program(lnl::test::lnlprof_path(), args, "", dir.path()); }

  TempDir dir;
  std::string seq, tree, table, freq1, freq2;
};

std::vector<double> read_doubles(const std::string& path) {
  const std::string bytes = read_file(path);
  std::vector<double> v(bytes.size() / sizeof(double));
  std::memcpy(v.data(), bytes.data(), v.size() * sizeof(double));
  return v;
}

TEST_F(LnlprofCli, PrintsNanWithoutEvaluationAndTheTableAsRead) {
  const RunResult r = run({"-i", seq, "-u", table, "-f", freq1, "-c", "1"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string("nan 1.0000000000000000e+00\n1.0000000000000000e+00 \n") + kPrintedTable);
}

TEST_F(LnlprofCli, AttachedAndSeparateValuesAndAnyOrderAgree) {
  const RunResult a = run({"-c", "2", "-f", freq2, "-i", seq, "-t", tree, "-n", "-a", "0.7"});
  const RunResult b = run({"-c2", "-f" + freq2, "-i" + seq, "-t" + tree, "-n", "-a0.7"});
  const RunResult c = run({"-n", "-a0.7", "-t", tree, "-i", seq, "-f", freq2, "-c2"});
  ASSERT_EQ(a.status, 0) << a.out;
  EXPECT_EQ(a.out, b.out);
  EXPECT_EQ(a.out, c.out);
  EXPECT_NE(a.out.substr(0, 3), "nan");
  // Converted from Newick, the table equals the one given directly.
  EXPECT_NE(a.out.find(kPrintedTable), std::string::npos);
}

TEST_F(LnlprofCli, ScannerRules) {
  struct Case {
    std::vector<std::string> args;
    std::string first_line;  // expected start of the output
    int status;
  };
  const std::vector<Case> cases = {
      // A stray word at the far left is read as the end of the scan after everything else.
      {{"stray", "-i", seq, "-f", freq1, "-c", "1", "-u", table}, "nan 1.0", 0},
      // A stray word in the middle hides everything to its left.
      {{"-i", seq, "-f", freq1, "stray", "extra", "-c", "1", "-u", table}, "freqfile needed: -f freqfile\n", 1},
      // -z ends the scan like the end marker.
      {{"-i", seq, "-z", "-f", freq1, "-c", "1", "-u", table}, "seqfile needed: -i seqfile\n", 1},
      // A value beginning with '-' cannot be a separate word.
      {{"-i", seq, "-f", freq1, "-c", "1", "-u", table, "-a", "-0.5"}, "Option 0 not available\n", 1},
      {{"-i", seq, "-f", freq1, "-c", "1", "-u", table, "-a-0.5"}, "nan -5.0000000000000000e-01\n", 0},
      {{"-i", seq, "-f", freq1, "-c", "-2", "-u", table}, "Option 2 not available\n", 1},
      {{"-i", seq, "-f", freq1, "-c-2", "-u", table}, "number of classes >0 needed: -c nclass\n", 1},
      {{"-i", seq, "-f", freq1, "-c", "0", "-u", table}, "number of classes >0 needed: -c nclass\n", 1},
      {{"-i", seq, "-f", freq1, "-c", "many", "-u", table}, "number of classes >0 needed: -c nclass\n", 1},
      // The leftmost of repeated options wins; -p swallows its word.
      {{"-a", "2", "-i", seq, "-f", freq1, "-c", "1", "-u", table, "-a", "3"}, "nan 2.0000000000000000e+00\n", 0},
      {{"-p", "whatever", "-i", seq, "-f", freq1, "-c", "1", "-u", table}, "nan 1.0", 0},
      // Decimal forms only for -a.
      {{"-a", "inf", "-i", seq, "-f", freq1, "-c", "1", "-u", table}, "nan 0.0000000000000000e+00\n", 0},
      {{"-a", "0x10", "-i", seq, "-f", freq1, "-c", "1", "-u", table}, "nan 0.0000000000000000e+00\n", 0},
      {{"-a", "2.5e1x", "-i", seq, "-f", freq1, "-c", "1", "-u", table}, "nan 2.5000000000000000e+01\n", 0},
      {{"-i", seq, "-f", freq1, "-c", "99999999999", "-u", table}, "value of option -c out of range: 99999999999\n", 1},
      {{"-i", seq, "-f", freq1, "-c", "1", "-s", "4294967305", "-u", table}, "value of option -s out of range: 4294967305\n", 1},
      {{"-i", seq, "-f", freq1, "-c", "1", "-u", table, "-q"}, "Option q not available\n", 1},
      {{"-i", seq, "-f", freq1, "-c", "1", "-u", table, "-"}, std::string("Option \0 not available\n", 23), 1},
  };
  for (const Case& c : cases) {
    const RunResult r = run(c.args);
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(r.status, c.status) << joined << "\n" << r.out;
    EXPECT_EQ(r.out.substr(0, c.first_line.size()), c.first_line) << joined;
    if (c.status != 0) {
      EXPECT_EQ(r.out, c.first_line) << joined;
    }
  }
}

TEST_F(LnlprofCli, FileAndRunCheckMessagesInOrder) {
  const std::string missing = dir.file("no-such-file");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"-f", missing}, "freqfile not available\n"},
      {{"-i", missing}, "seqfile not available\n"},
      {{"-l", dir.file("no-such-dir/x")}, "site log likelihood file not available\n"},
      // An empty name (-l with nothing after it) is no file either, refused
      // before anything is printed.
      {{"-f", freq1, "-i", seq, "-u", table, "-c", "1", "-l"}, "site log likelihood file not available\n"},
      {{"-t", missing}, "treefile not available\n"},
      {{"-u", missing}, "utreecfile not available\n"},
      {{"-w", missing}, "wtfile not available\n"},
      // Files open while scanning, right to left: a bad file is reported
      // before a missing option and before an unknown option to its left.
      {{"-q", "-u", missing, "-w", missing}, "wtfile not available\n"},
      {{}, "freqfile needed: -f freqfile\n"},
      {{"-f", freq1}, "seqfile needed: -i seqfile\n"},
      {{"-f", freq1, "-i", seq}, "utreecfile needed: -u utreecfile\n"},
      {{"-f", freq1, "-i", seq, "-u", table, "-t", tree}, "treefile or utreecfile should be specified, not both\n"},
      {{"-f", freq1, "-i", seq, "-u", table}, "number of classes >0 needed: -c nclass\n"},
      {{"-f", freq1, "-i", seq, "-u", table, "-c", "1", "-s", "7"}, "smodel=5 (JTT), 6 (WAG) or 9(LG)\n"},
      {{"-f", freq1, "-i", seq, "-u", table, "-c", "2"}, "freqfile does not have enough entries nclass=2\n"},
      {{"-f", freq2, "-i", seq, "-u", table, "-c", "2", "-w", dir.write("w1", "0.5\n")}, "Need 2 entries in weightfile\n"},
      {{"-f", freq1, "-i", seq, "-u", dir.write("short.utreec", "2 3 0.3 0.4\n0 1"), "-c", "1"},
       "utreecfile does not have enough entries ntaxa=4\n"},
      {{"-f", freq1, "-i", seq, "-t", dir.write("bad.nwk", "((A,B),(C,E));"), "-c", "1"},
       "treecs: unable to find E          among taxa\n"},
  };
  for (const Case& c : cases) {
    const RunResult r = run(c.args);
    EXPECT_EQ(r.status, 1) << c.message;
    EXPECT_EQ(r.out, c.message);
  }
}

TEST_F(LnlprofCli, WeightsAreNormalisedAndChecked) {
  const std::vector<std::string> base = {"-f", freq2, "-i", seq, "-u", table, "-c", "2", "-w"};
  auto with_weights = [&](const std::string& text) {
    std::vector<std::string> args = base;
    args.push_back(dir.write("w", text));
    return run(args);
  };
  RunResult r = with_weights("2 6");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("\n2.5000000000000000e-01 7.5000000000000000e-01 \n"), std::string::npos) << r.out;
  r = run({"-f", freq1, "-i", seq, "-u", table, "-c", "1", "-w", dir.write("w", "-3.5")});
  EXPECT_EQ(r.status, 1);
  r = run({"-f", freq1, "-i", seq, "-u", table, "-c", "1", "-w", dir.write("w", "7")});
  EXPECT_NE(r.out.find("\n1.0000000000000000e+00 \n"), std::string::npos) << r.out;
  EXPECT_EQ(with_weights("1 -1").out, "wtfile: weight of class 1 is -1; weights must be finite and not negative\n");
  EXPECT_EQ(with_weights("0 0").out, "wtfile: the weights must have a positive, finite sum\n");
  EXPECT_EQ(with_weights("1 inf").status, 1);
  EXPECT_EQ(with_weights("1e308 1e308").out, "wtfile: the weights must have a positive, finite sum\n");
}

TEST_F(LnlprofCli, RefusesInputsThatCanOnlyGiveGarbage) {
  RunResult r = run({"-f", freq1, "-i", dir.write("one.phy", "1 3\nA         ARN\n"), "-u", table, "-c", "1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "seqfile: at least 2 taxa needed, the header gives 1\n");

  // A zero frequency at a non-root node is printed as read without -n and
  // refused with it.
  std::string freqs = uniform_freqs(1, 7);
  freqs.replace(0, 4, "0.00");
  const std::string zero = dir.write("zero.freqs", freqs);
  r = run({"-f", zero, "-i", seq, "-u", table, "-c", "1"});
  EXPECT_EQ(r.status, 0);
  r = run({"-f", zero, "-i", seq, "-u", table, "-c", "1", "-n"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "freqfile: frequency 0 of node 0 in class 0 is 0; must be positive and finite\n");

  r = run({"-f", freq1, "-i", seq, "-u", dir.write("neg.utreec", "2 3 0.3 -0.4\n0 1 0.1 0.2\n4 5 0.06 0.05\n"), "-c", "1", "-n"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "utreecfile: branch length -0.4 in row 0 is negative or not finite\n");

  r = run({"-f", freq1, "-i", seq, "-u", dir.write("dup.utreec", "2 3 0.3 0.4\n0 3 0.1 0.2\n4 5 0.06 0.05\n"), "-c", "1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.substr(0, 11), "utreecfile:");
}

TEST_F(LnlprofCli, RootCheckAndNumericalErrors) {
  RunResult r = run({"-f", freq1, "-i", seq, "-u", dir.write("swapped.utreec", "2 3 0.3 0.4\n0 1 0.1 0.2\n5 4 0.05 0.06\n"),
                     "-c", "1", "-n"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "utreec[1,p]=2p-3 needed for rooted routine\n");
  r = run({"-f", freq1, "-i", seq, "-u", table, "-c", "1", "-n", "-a-2"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "\nError: LnGamma not implemented for x<0.\n");
  r = run({"-f", freq1, "-i", seq, "-u", table, "-c", "1", "-n", "-a", "0"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out.substr(0, 8), "\nError: ");
}

TEST_F(LnlprofCli, SiteFile) {
  const std::string site = dir.file("site.bin");
  RunResult r = run({"-f", freq1, "-i", seq, "-u", table, "-c", "1", "-n", "-l", site});
  ASSERT_EQ(r.status, 0) << r.out;
  const std::vector<double> lnl = read_doubles(site);
  ASSERT_EQ(lnl.size(), 6u);
  EXPECT_EQ(std::memcmp(&lnl[0], &lnl[3], sizeof(double)), 0);  // same pattern, same bytes
  double total = 0.0;
  for (double x : lnl) {
    EXPECT_TRUE(std::isfinite(x));
    EXPECT_LT(x, 0.0);
    total += x;
  }
  EXPECT_NEAR(total, std::strtod(r.out.c_str(), nullptr), 1e-9);

  // Without -n the file holds NaNs of the same size.
  r = run({"-f", freq1, "-i", seq, "-u", table, "-c", "1", "-l", site});
  ASSERT_EQ(r.status, 0);
  const std::vector<double> unset = read_doubles(site);
  ASSERT_EQ(unset.size(), 6u);
  for (double x : unset) EXPECT_TRUE(std::isnan(x));

  // An alignment of no sites gives an empty file (and an existing one is emptied).
  r = run({"-f", freq1, "-i", dir.write("empty.phy", "4 0\n"), "-u", table, "-c", "1", "-n", "-l", site});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.substr(0, 24), "0.0000000000000000e+00 1");
  EXPECT_EQ(read_file(site), "");

  // A device or a pipe is written without being emptied first.
  const RunResult plain = run({"-f", freq1, "-i", seq, "-u", table, "-c", "1", "-n"});
  r = run({"-f", freq1, "-i", seq, "-u", table, "-c", "1", "-n", "-l", "/dev/null"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, plain.out);
  r = run_program("/bin/sh", {"-c", "\"$0\" -f \"$1\" -i \"$2\" -u \"$3\" -c 1 -n -l /dev/fd/3 3>&1 >/dev/null | wc -c",
                              lnl::test::lnlprof_path(), freq1, seq, table});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(std::strtol(r.out.c_str(), nullptr, 10), 6 * 8) << r.out;
}

TEST_F(LnlprofCli, SiteFileNeverOverwritesAnInput) {
  const std::string before = read_file(seq);
  RunResult r = run({"-f", freq1, "-i", seq, "-u", table, "-c", "1", "-n", "-l", seq});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "site log likelihood file is the same file as the seqfile\n");
  EXPECT_EQ(read_file(seq), before);
  r = run({"-l", table, "-f", freq1, "-i", seq, "-u", table, "-c", "1"});
  EXPECT_EQ(r.out, "site log likelihood file is the same file as the utreecfile\n");
  EXPECT_EQ(read_file(table), kTable);
}

// The names in a directory.
std::vector<std::string> listing(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(LnlprofCli, AFailedRunLeavesTheSiteFileAsItWas) {
  const std::string site = dir.write("site.bin", "old contents");
  ASSERT_EQ(::chmod(site.c_str(), 0640), 0);
  const std::vector<std::string> before = listing(dir.path());
  const std::vector<std::vector<std::string>> failing = {
      {"-f", freq1, "-i", seq, "-u", table, "-c", "0", "-n", "-l", site},             // checked after the options
      {"-f", freq2, "-i", seq, "-u", table, "-c", "3", "-n", "-l", site},             // too few frequencies
      {"-f", freq1, "-i", seq, "-u", table, "-c", "1", "-n", "-a-2", "-l", site},     // numerical error, 255
      {"-l", site, "-f", freq1, "-i", seq, "-u", table, "-c", "1", "-n", "-s", "7"},  // another -l to the right
  };
  for (const auto& args : failing) {
    const RunResult r = run(args);
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_EQ(read_file(site), "old contents") << r.out;
    EXPECT_EQ(listing(dir.path()), before) << r.out;  // nothing left beside it
  }
  // A failure to write standard output, after the site file is written.
  RunResult r = run_program("/bin/sh", {"-c", "\"$0\" -f \"$1\" -i \"$2\" -u \"$3\" -c 1 -n -l \"$4\" > /dev/full",
                                        lnl::test::lnlprof_path(), freq1, seq, table, site});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(read_file(site), "old contents");
  EXPECT_EQ(listing(dir.path()), before);

  // A successful run replaces it, keeping its permissions; through a
  // symbolic link, the link stays and its target is replaced.
  r = run({"-f", freq1, "-i", seq, "-u", table, "-c", "1", "-n", "-l", site});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(read_doubles(site).size(), 6u);
  struct stat st;
  ASSERT_EQ(::stat(site.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  const std::string link = dir.file("link.bin");
  ASSERT_EQ(::symlink(site.c_str(), link.c_str()), 0);
  lnl::test::write_file(site, "old again");
  r = run({"-f", freq1, "-i", seq, "-u", table, "-c", "1", "-n", "-l", link});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(read_doubles(site).size(), 6u);
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  // A failed run creates no site file where there was none.
  r = run({"-f", freq1, "-i", seq, "-u", table, "-c", "0", "-l", dir.file("new.bin")});
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(lnl::test::file_exists(dir.file("new.bin")));
  // A name too long to take a suffix still gets its file.
  const std::string long_name = dir.file(std::string(250, 'x'));
  r = run({"-f", freq1, "-i", seq, "-u", table, "-c", "1", "-n", "-l", long_name});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(read_doubles(long_name).size(), 6u);
}

TEST_F(LnlprofCli, ClosedStandardDescriptorsAreNotTakenByTheSiteFile) {
  // With standard output closed the site file would be descriptor 1 and
  // receive the printed results: it must hold the six doubles only, or not
  // be written at all when the run then fails on standard output.
  const std::string site = dir.file("site.bin");
  const std::string command = "\"$0\" -f \"$1\" -i \"$2\" -u \"$3\" -c 1 -n -l \"$4\"";
  RunResult r = run_program("/bin/sh", {"-c", command + " >&-", lnl::test::lnlprof_path(), freq1, seq, table, site});
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(lnl::test::file_exists(site));
  r = run_program("/bin/sh", {"-c", command + " <&- 2>&-", lnl::test::lnlprof_path(), freq1, seq, table, site});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.substr(r.out.size() - std::strlen(kPrintedTable)), kPrintedTable);
  EXPECT_EQ(read_file(site).size(), 6 * sizeof(double));
}

TEST_F(LnlprofCli, TreeFilesThatCannotBeTreesAreRefusedAtOnce) {
  // /dev/zero would be read without end; a first character other than "("
  // ends the reading at once.
  RunResult r = run_program("/bin/sh", {"-c", "timeout 10 \"$0\" -f \"$1\" -i \"$2\" -t /dev/zero -c 1 -n",
                                        lnl::test::lnlprof_path(), freq1, seq});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "treefile: the file holds a NUL byte\n");
  r = run({"-f", freq1, "-i", seq, "-t", dir.write("word.nwk", "  tree ((A,B),(C,D));"), "-c", "1", "-n"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "treefile: the tree does not start with \"(\"\n");
}

TEST_F(LnlprofCli, FailedWriteOfStandardOutputIsReported) {
  const std::string command = lnl::test::lnlprof_path() + " -f " + freq1 + " -i " + seq + " -u " + table +
                              " -c 1 >/dev/full";
  const RunResult r = run_program("/bin/sh", {"-c", command});
  EXPECT_NE(r.status, 0);
}

}  // namespace
