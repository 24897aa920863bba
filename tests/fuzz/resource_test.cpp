// The programs on inputs of extreme size or shape: each run ends with a
// result or one message and status 1, within a memory bound, without a
// crash or a stack overflow.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "resource_support.hpp"

namespace lnl::test {
namespace {

const std::string kTable4 = "2 3 0.3 0.4\n0 1 0.1 0.2\n4 5 0.06 0.05\n";
const std::string kAlignment4 = "4 3\nA         ACD\nB         ACD\nC         ACD\nD         ACD\n";

// A few bytes announcing huge sizes must fail on the missing data, not on
// an allocation sized by the announcement.
TEST(HugeAnnouncements, FailWithOneMessageWithinSmallMemory) {
  constexpr long kLimitMb = 512;
  TempDir dir;
  const std::string freqs = dir.write("freqs", uniform_freqs(7 * 20));
  const std::string table = dir.write("table", kTable4);
  struct Case {
    const char* header;
    const char* message;
  };
  const std::vector<Case> alignments = {
      {"2000000000 2000000000\nab", "seqfile: alignment of 2000000000 taxa and 2000000000 sites is too large\n"},
      {"2000000000 1\nab", "seqfile: EOF before entire sequence read"},
      {"1 2000000000\nname______abc\n", "seqfile: EOF before entire sequence read"},
      {"1000000 0\n", "freqfile does not have enough entries nclass=1\n"},
  };
  for (const Case& c : alignments) {
    SCOPED_TRACE(c.header);
    const std::string seq = dir.write("seq", c.header);
    const RunResult r = run_limited(lnlprof_path(), {"-i", seq, "-f", freqs, "-u", table, "-c", "1"}, kLimitMb);
    // The end-of-file message is the one printed without a line break.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, c.message);
  }

  const std::string seq = dir.write("seq4", kAlignment4);
  expect_one_message(run_limited(lnlprof_path(), {"-i", seq, "-f", freqs, "-u", table, "-c", "2000000000"}, kLimitMb),
                     "freqfile does not have enough entries nclass=2000000000\n");

  const std::string tree = dir.write("tree", "((A,B),C);");
  expect_one_message(run_limited(treeconv_path(), {tree, dir.file("out"), "0"}, kLimitMb, "2000000000 2000000000\nab"),
                     "standard input ends inside the name of taxon 1 of 2000000000\n");
  expect_one_message(run_limited(treeconv_path(), {tree, dir.file("out"), "2000000000"}, kLimitMb), "treefile: ");
  expect_one_message(run_limited(reroot_path(), {"0", "500000000"}, kLimitMb, "0 1 0.1 0.1\n"), "utreec table ");
}

// lnlprof reads `tree` against the alignment and prints its table; treeconv
// collects its names and writes the table.  Returns treeconv's run.
RunResult expect_read_and_collected(const TempDir& dir, const std::string& seq, const std::string& freqs,
                                    const std::string& tree, int ntaxa) {
  const RunResult r = run_limited(lnlprof_path(), {"-i", seq, "-f", freqs, "-t", tree, "-c", "1"}, 2048);
  EXPECT_EQ(r.status, 0) << r.out.substr(0, 200);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(count_lines(r.out), 2 + ntaxa - 1);

  const RunResult c = run_limited(treeconv_path(), {tree, dir.file("out"), std::to_string(ntaxa)}, 2048);
  EXPECT_EQ(c.status, 0) << c.out.substr(0, 200);
  EXPECT_EQ(c.err, "");
  EXPECT_EQ(count_lines(read_file(dir.file("out"))), ntaxa - 1);
  return c;
}

TEST(HundredThousandTaxa, LnlprofReadsTheTreeAndTreeconvCollectsIt) {
  constexpr int kTaxa = 100000;
  TempDir dir;
  const std::string seq = dir.write("seq", alignment(kTaxa, 3));
  const std::string freqs = dir.write("freqs", uniform_freqs((2LL * kTaxa - 1) * 20));
  const std::string tree = dir.write("tree", balanced_tree(kTaxa));

  const RunResult c = expect_read_and_collected(dir, seq, freqs, tree, kTaxa);
  EXPECT_EQ(count_lines(c.out), 3L * kTaxa - 2);
}

// 100,000 levels of parentheses: the conversion must not recurse on them.
TEST(DeepNesting, IsConvertedOrRefusedWithoutRecursion) {
  constexpr int kTaxa = 100001;
  TempDir dir;
  const std::string seq = dir.write("seq", alignment(kTaxa, 2));
  const std::string freqs = dir.write("freqs", uniform_freqs((2LL * kTaxa - 1) * 20));
  const std::string left = dir.write("left", left_nested_tree(kTaxa));
  const std::string right = dir.write("right", right_nested_tree(kTaxa));

  for (const std::string& tree : {left, right}) {
    SCOPED_TRACE(tree);
    expect_read_and_collected(dir, seq, freqs, tree, kTaxa);
  }

  // Deep and malformed: refused with one message.
  const std::string open = dir.write("open", std::string(100000, '(') + "A,B);");
  const std::string single = dir.write("single", std::string(100000, '(') + "A,B" + std::string(100000, ')') + ";");
  for (const std::string& tree : {open, single}) {
    SCOPED_TRACE(tree);
    expect_one_message(run_limited(lnlprof_path(), {"-i", seq, "-f", freqs, "-t", tree, "-c", "1"}, 2048), "treefile: ");
    // Collecting mode prints the empty names table before converting.
    const RunResult c = run_limited(treeconv_path(), {tree, dir.file("out"), "2"}, 2048);
    EXPECT_EQ(c.status, 1);
    EXPECT_EQ(c.err, "");
    EXPECT_EQ(c.out.rfind("\"\"\n\"\"\ntreefile: ", 0), 0u) << c.out;
    EXPECT_EQ(count_lines(c.out), 3);
  }
}

TEST(LongAlignment, TenMillionSitesAreReadAndCompressed) {
  TempDir dir;
  const std::string seq = dir.write("seq", alignment(4, 10000000));
  const std::string freqs = dir.write("freqs", uniform_freqs(7 * 20));
  const std::string table = dir.write("table", kTable4);
  const RunResult r = run_limited(lnlprof_path(), {"-i", seq, "-f", freqs, "-u", table, "-c", "1"}, 2048);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "nan 1.0000000000000000e+00\n1.0000000000000000e+00 \n"
                   "2 3 0.3000000000 0.4000000000\n0 1 0.1000000000 0.2000000000\n4 5 0.0600000000 0.0500000000\n");
}

// The parent lookup scans rows: on a caterpillar of 100,000 taxa rerooting
// at the bottom walks the whole path, at the top scans the whole table.
TEST(RerootCaterpillar, HundredThousandTaxa) {
  constexpr int kTaxa = 100000;
  const std::string table = caterpillar_table(kTaxa);
  for (const int node : {0, 1, kTaxa, kTaxa - 1, 2 * kTaxa - 3, 2 * kTaxa - 4}) {
    SCOPED_TRACE(node);
    const RunResult r = run_limited(reroot_path(), {std::to_string(node), std::to_string(kTaxa)}, 1024, table);
    EXPECT_EQ(r.status, 0) << r.out.substr(0, 200);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(count_lines(r.out), kTaxa - 1);
  }
}

// Inputs that need more memory than the process may take (each in
// proportion to its size): one message, not an abort.  Under
// AddressSanitizer no address-space limit can be set.
TEST(OutOfMemory, EndsWithOneMessage) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "no address-space limit under AddressSanitizer";
#endif
  constexpr long kLimitMb = 120;
  TempDir dir;
  // A 4 MB tree file may hold up to 4 million tips: the names table fits,
  // the tree table does not.
  std::string padded(4000000, ' ');
  padded += "((A,B),C);";
  const std::string tree = dir.write("tree", padded);
  const RunResult c = run_limited(treeconv_path(), {tree, dir.file("out"), "3999999"}, kLimitMb);
  EXPECT_EQ(c.status, 1);
  EXPECT_EQ(c.err, "");
  const std::string message = "treeconv: not enough memory for this input\n";
  ASSERT_GE(c.out.size(), message.size());
  EXPECT_EQ(c.out.substr(c.out.size() - message.size()), message);

  // Two million rows of a table on standard input.
  const RunResult r = run_limited(reroot_path(), {"0", "2000001"}, kLimitMb, caterpillar_table(2000001));
  expect_one_message(r, "reroot: not enough memory for this input\n");
}

}  // namespace
}  // namespace lnl::test
