// The `treeconv` program end to end: both naming modes on worked trees, the
// sequence-file header, and every refusal with its message and status.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace lnl {
namespace {

using test::run_program;
using test::TempDir;

std::string quoted(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += "\"" + l + "\"\n";
  return out;
}

const std::string kNamesABCD = quoted({"A         ", "B         ", "C         ", "D         "});
const std::string kNamesABCDE = quoted({"A         ", "B         ", "C         ", "D         ", "E         "});
const std::string kLinesABCD =
    "A         ACDEFGHIKL\nB         ACDEFGHIKL\nC         ACDEFGHIKL\nD         ACDEFGHIKL\n";
const std::string kHeaderABCD = "4 10\n" + kLinesABCD;
const std::string kHeaderABCDE = "5 10\n" + kLinesABCD + "E         ACDEFGHIKL\n";
const std::string kTableABCD =
    "2 3 0.3000000000 0.4000000000\n0 1 0.1000000000 0.2000000000\n4 5 0.0600000000 0.0500000000\n";

// What the output file of convert() holds before the run (and after a
// failed one).
const std::string kStale = "stale content\n";

struct Converted {
  test::RunResult run;
  std::string table;  // content of the output file afterwards
};

// Runs treeconv on `tree` with an output file that held stale content.
Converted convert(const std::string& tree, const std::string& ntaxa, const std::string& input) {
  TempDir dir;
  const std::string tree_path = dir.write("tree.tre", tree);
  const std::string out_path = dir.write("out.utreec", kStale);
  Converted c;
  c.run = run_program(test::treeconv_path(), {tree_path, out_path, ntaxa}, input);
  c.table = test::read_file(out_path);
  return c;
}

struct Case {
  const char* what;
  std::string tree, ntaxa, input;
  std::string out, table;
  int status;
};

TEST(Treeconv, ConvertsInBothModes) {
  const std::vector<Case> cases = {
      {"collecting mode, names in conversion order and labels by node", "((A:0.1,B:0.2):0.05,(C:0.3,D:0.4)cd:0.06);\n",
       "4", "", quoted({"", "", "", ""}) + kNamesABCD + quoted({"cd", ""}), kTableABCD, 0},
      {"collecting mode meets C first", "((A,B),C);", "3", "",
       quoted({"", "", ""}) + quoted({"C         ", "A         ", "B         ", ""}),
       "1 2 0.1000000000 0.1000000000\n0 3 0.1000000000 0.1000000000\n", 0},
      {"header mode, ntaxa 0", "((A:0.1,B:0.2):0.05,(C:0.3,D:0.4):0.06);", "0", kHeaderABCD,
       kNamesABCD + kNamesABCD + quoted({"", ""}), kTableABCD, 0},
      {"header mode, negative ntaxa; root with four children", "(A:0.1,B:0.2,(C:0.3,D:0.4)x:0.06,E:0.5);", "-3",
       kHeaderABCDE, kNamesABCDE + kNamesABCDE + quoted({"x", "", ""}),
       "2 3 0.3000000000 0.4000000000\n4 5 0.5000000000 0.0600000000\n1 6 0.2000000000 0.0000000000\n"
       "0 7 0.1000000000 0.0000000000\n",
       0},
      // (A,B,C) leaves the queue while (D,E) waits: the labels still follow
      // the final node numbers (5 = de, 6 = chain node, 7 = abc).
      {"header mode, ntaxa a word; a chain while a clade waits", "((A,B,C)abc,(D:0.2,E)de);", "word", kHeaderABCDE,
       kNamesABCDE + kNamesABCDE + quoted({"de", "", "abc"}),
       "3 4 0.2000000000 0.1000000000\n1 2 0.1000000000 0.1000000000\n0 6 0.1000000000 0.0000000000\n"
       "5 7 0.1000000000 0.1000000000\n",
       0},
      {"header mode, lines longer than 10 characters", "((Alpha:1,Beta:2):0.5,GammaGamma:3);", "0",
       "3 30\nGammaGammaACDEFGHIKLMNPQRSTVWYACDEFGHIK\nAlpha     ACDEFGHIKLMNPQRSTVWY ACDEFGHIKL\nBeta      "
       "ACDEFGHIKLMNPQRSTVWYACDEFGHIKL",
       quoted({"GammaGamma", "Alpha     ", "Beta      "}) + quoted({"GammaGamma", "Alpha     ", "Beta      ", ""}),
       "1 2 1.0000000000 2.0000000000\n0 3 3.0000000000 0.5000000000\n", 0},
      {"header mode, two taxa, no labels", "(B:1,A:2);", "0", "2 1 junk\nA         \nB         \n",
       quoted({"A         ", "B         "}) + quoted({"A         ", "B         "}), "0 1 2.0000000000 1.0000000000\n",
       0},
      {"header mode, 0 taxa", "(A,B);", "0", "0 0\n", "", "", 0},
      {"header mode, 1 taxon", "(A,B);", "0", "1 5\nA         ACDEF\n", quoted({"A         ", "A         "}), "", 0},
      {"collecting mode, 1 taxon", "(A,B);", "1", "", quoted({"", ""}), "", 0},
      {"header mode, a blank before the first name", "(A,B);", "0", "2 5\n A        ACDEF\nB         ACDEF\n",
       quoted({" A        ", "B         "}) + "treecs: unable to find A          among taxa\n", kStale, 1},
      {"header mode, a tip name not in the header", "(A,B,Q);", "0",
       "3 5\nA         ACDEF\nB         ACDEF\nC         ACDEF\n",
       quoted({"A         ", "B         ", "C         "}) + "treecs: unable to find Q          among taxa\n", kStale,
       1},
  };
  for (const auto& c : cases) {
    const Converted r = convert(c.tree, c.ntaxa, c.input);
    EXPECT_EQ(r.run.status, c.status) << c.what;
    EXPECT_EQ(r.run.out, c.out) << c.what;
    EXPECT_EQ(r.table, c.table) << c.what;
  }
}

TEST(Treeconv, RefusesBadInput) {
  const std::string tree = "((A:0.1,B:0.2):0.05,(C:0.3,D:0.4):0.06);";
  const std::vector<Case> cases = {
      {"header without numbers", tree, "0", "four ten\n", "sequence file should start with ntaxa nsite\n", kStale, 1},
      {"header without its line feed", tree, "0", "4 10",
       "standard input ends before the line feed of the sequence file header\n", kStale, 1},
      {"input ends inside a name", tree, "0", "2 5\nA         ACDEF\nB  ",
       "standard input ends inside the name of taxon 2 of 2\n", kStale, 1},
      {"a header announcing far more taxa than the input holds", tree, "0", "1000000000 5\nA         ACDEF\n",
       "standard input ends inside the name of taxon 2 of 1000000000\n", kStale, 1},
      {"ntaxa beyond what the tree file can hold", tree, "40", "",
       "treefile: a tree file of 40 bytes cannot hold ntaxa=40 tips\n", kStale, 1},
  };
  for (const auto& c : cases) {
    const Converted r = convert(c.tree, c.ntaxa, c.input);
    EXPECT_EQ(r.run.status, c.status) << c.what;
    EXPECT_EQ(r.run.out, c.out) << c.what;
    EXPECT_EQ(r.table, c.table) << c.what;
  }

  // Trees the conversion refuses: names printed first, then one line from
  // the tree reader; the output file keeps what it held.
  const std::vector<std::string> malformed = {"((A,B),(C,D)", "((A,B),(C,D))[never closed;", "((A,B),C);",
                                              "((A,B),(C,D,E));", "A,B,C,D;"};
  for (const auto& t : malformed) {
    const Converted r = convert(t, "4", "");
    EXPECT_EQ(r.run.status, 1) << t;
    const std::string prefix = quoted({"", "", "", ""});
    ASSERT_EQ(r.run.out.substr(0, prefix.size()), prefix) << t;
    const std::string message = r.run.out.substr(prefix.size());
    EXPECT_EQ(message.rfind("treefile", 0), 0u) << t << ": " << message;
    EXPECT_EQ(message.find('\n'), message.size() - 1) << t << ": " << message;
    EXPECT_EQ(r.table, kStale) << t;
  }
}

TEST(Treeconv, GuardsItsFiles) {
  TempDir dir;
  const std::string tree = "((A:0.1,B:0.2):0.05,(C:0.3,D:0.4):0.06);\n";
  const std::string tree_path = dir.write("tree.tre", tree);
  const auto run = [](std::vector<std::string> args) { return run_program(test::treeconv_path(), args, ""); };

  // Two arguments: the tree file must not be taken for the output file.
  auto r = run({tree_path, "4"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "treeconv needs three arguments: treefile outfile ntaxa\n");
  EXPECT_EQ(test::read_file(tree_path), tree);
  r = run({});
  EXPECT_EQ(r.out, "treeconv needs three arguments: treefile outfile ntaxa\n");

  // The output file is the tree file, by name or through a hard link.
  const std::string link_path = dir.file("link.tre");
  ASSERT_EQ(::link(tree_path.c_str(), link_path.c_str()), 0);
  for (const std::string& out : {tree_path, link_path}) {
    r = run({tree_path, out, "4"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "outfile " + out + " is the treefile itself\n");
    EXPECT_EQ(test::read_file(tree_path), tree);
  }

  // Earlier arguments are ignored.
  const std::string out_path = dir.file("out.utreec");
  r = run({"ignored", tree_path, out_path, "4"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(test::read_file(out_path), kTableABCD);

  // An unopenable tree file leaves the output file as it was, and creates
  // none where there was none.
  r = run({dir.file("missing.tre"), out_path, "4"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "treefile not available\n");
  EXPECT_EQ(test::read_file(out_path), kTableABCD);
  r = run({dir.file("missing.tre"), dir.file("new.utreec"), "4"});
  EXPECT_EQ(r.out, "treefile not available\n");
  EXPECT_FALSE(test::file_exists(dir.file("new.utreec")));

  const std::string bad_out = dir.file("no/such/dir");
  r = run({tree_path, bad_out, "4"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "outfile " + bad_out + " cannot be opened for writing\n");

  // Failed writes: of the output file, and of standard output.
  r = run({tree_path, "/dev/full", "4"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, quoted({"", "", "", ""}) + "outfile /dev/full could not be written\n");
  r = run_program("/bin/sh", {"-c", "\"$0\" \"$1\" \"$2\" 4 > /dev/full", test::treeconv_path(), tree_path, out_path});
  EXPECT_EQ(r.status, 1);
}

}  // namespace
// A tree file that is a pipe has no size to bound ntaxa by: the tree text
// is read first and bounds it instead.
TEST(Treeconv, BoundsNtaxaByATreeReadFromAPipe) {
  TempDir dir;
  const std::string out_path = dir.file("out.utreec");
  const auto through_pipe = [&](const std::string& tree, const std::string& ntaxa) {
    return run_program("/bin/sh", {"-c", "printf '%s' \"$1\" | \"$0\" /dev/stdin \"$2\" \"$3\"", test::treeconv_path(), tree,
                                   out_path, ntaxa});
  };
  struct Case {
    std::string tree, ntaxa, out, table;
    int status;
  };
  // The failed runs leave the output of the first one in place.
  const std::string table = "1 2 0.1000000000 0.1000000000\n0 3 0.1000000000 0.1000000000\n";
  const std::vector<Case> cases = {
      {"((A,B),C);", "3", quoted({"", "", ""}) + quoted({"C         ", "A         ", "B         "}) + quoted({""}),
       table, 0},
      {"((A,B),C);", "500000000", "treefile: a tree text of 10 characters cannot hold ntaxa=500000000 tips\n", table,
       1},
      {"((A,B),C", "3", quoted({"", "", ""}) + "treefile: end of file before \";\"\n", table, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tree + " " + c.ntaxa);
    const auto r = through_pipe(c.tree, c.ntaxa);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(test::read_file(out_path), c.table);
  }
}

TEST(Treeconv, ClosedStandardOutputAndTreesThatCannotBe) {
  TempDir dir;
  const std::string tree = dir.write("tree.tre", "((A,B),(C,D));");
  const std::string out = dir.write("out.utreec", kStale);
  // Standard output closed: the output file is not taken for it, and the
  // failed run leaves it as it was.
  auto r = run_program("/bin/sh", {"-c", "\"$0\" \"$1\" \"$2\" 4 >&-", test::treeconv_path(), tree, out});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(test::read_file(out), kStale);
  // /dev/zero would be read without end; a first character other than "("
  // ends the reading at once.
  r = run_program("/bin/sh", {"-c", "timeout 10 \"$0\" /dev/zero \"$1\" 4", test::treeconv_path(), out});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "treefile: a tree text of 0 characters cannot hold ntaxa=4 tips\n");
  r = run_program(test::treeconv_path(), {dir.write("x.tre", "x((A,B),(C,D));"), out, "4"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, quoted({"", "", "", ""}) + "treefile: the tree does not start with \"(\"\n");
  r = run_program(test::treeconv_path(), {dir.write("nul.tre", std::string("((A,B)\0,(C,D));", 15)), out, "4"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, quoted({"", "", "", ""}) + "treefile: the file holds a NUL byte\n");
  EXPECT_EQ(test::read_file(out), kStale);
}

TEST(Treeconv, NeverEmptiesTheAlignmentItReadsInHeaderMode) {
  TempDir dir;
  const std::string tree = dir.write("tree.tre", "((A,B),(C,D));");
  const std::string alignment = "4 2\nA         AC\nB         AC\nC         AC\nD         AC\n";
  const std::string seq = dir.write("seq.phy", alignment);
  const auto r = run_program("/bin/sh", {"-c", test::treeconv_path() + " " + tree + " " + seq + " 0 < " + seq});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "outfile " + seq + " is the standard input itself\n");
  EXPECT_EQ(test::read_file(seq), alignment);
}

}  // namespace lnl
