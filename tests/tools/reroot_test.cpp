// The rerooting algorithm on hand-worked tables, and the `reroot` program
// end to end: its output bytes, messages and statuses.
#include "tools/reroot.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace lnl {
namespace {

using test::run_program;

// ((A:0.1,B:0.2):0.05,(C:0.3,D:0.4):0.06); with taxa A, B, C, D.
const char* const kFourTaxa = "2 3 0.3 0.4\n0 1 0.1 0.2\n4 5 0.06 0.05\n";

struct ProgramCase {
  std::vector<std::string> args;
  std::string input;
  std::string out;
};

TEST(RerootProgram, WorkedExamplesAndCaseA) {
  const std::vector<ProgramCase> cases = {
      // Case B on tip A: one chain row, the old root's branches merged (0.06 + 0.05).
      {{"0", "4"}, kFourTaxa, "2 3 0.300000 0.400000\n1 4 0.200000 0.110000\n0 5 0.050000 0.050000\n"},
      {{"3", "4"}, kFourTaxa, "0 1 0.100000 0.200000\n2 4 0.300000 0.110000\n3 5 0.200000 0.200000\n"},
      // Case A: rows kept, the root's two lengths replaced by their mean.
      {{"4", "4"}, kFourTaxa, "2 3 0.300000 0.400000\n0 1 0.100000 0.200000\n4 5 0.055000 0.055000\n"},
      {{"5", "4"}, kFourTaxa, "2 3 0.300000 0.400000\n0 1 0.100000 0.200000\n4 5 0.055000 0.055000\n"},
      // Case A on an input with the larger child first: printed swapped.
      {{"4", "4"},
       "3 2 0.4 0.3\n1 0 0.2 0.1\n5 4 0.05 0.06\n",
       "2 3 0.300000 0.400000\n0 1 0.100000 0.200000\n4 5 0.055000 0.055000\n"},
      // Earlier arguments are ignored; the table may be laid out freely.
      {{"extra", "1", "2"}, "0 1 3e-1\n0.5 trailing", "0 1 0.400000 0.400000\n"},
      // Six decimals: 1e-7 prints as 0.000000.
      {{"0", "2"}, "0 1 2e-7 0\n", "0 1 0.000000 0.000000\n"},
  };
  for (const auto& c : cases) {
    const auto r = run_program(test::reroot_path(), c.args, c.input);
    EXPECT_EQ(r.status, 0) << c.args[0];
    EXPECT_EQ(r.out, c.out) << "node " << c.args[c.args.size() - 2];
  }
}

// Caterpillar (((A,B),C),D),E: the path from tip A to the root passes three
// old internal nodes, and rerooting on the clade (A,B) copies its row below.
TEST(RerootTable, LongPathsAndCopiedSubtrees) {
  const std::vector<double> old_table = {0, 1, 0.1, 0.2, 2, 5, 0.3, 0.05, 3, 6, 0.4, 0.06, 4, 7, 0.5, 0.07};
  struct Case {
    int node;
    std::vector<double> expected;
  };
  const std::vector<Case> cases = {
      {0, {3, 4, 0.4, 0.07 + 0.5, 2, 5, 0.3, 0.06, 1, 6, 0.2, 0.05, 0, 7, 0.1 / 2, 0.1 / 2}},
      {5, {0, 1, 0.1, 0.2, 3, 4, 0.4, 0.07 + 0.5, 2, 6, 0.3, 0.06, 5, 7, 0.05 / 2, 0.05 / 2}},
      {7, {0, 1, 0.1, 0.2, 2, 5, 0.3, 0.05, 3, 6, 0.4, 0.06, 4, 7, (0.07 + 0.5) / 2, (0.07 + 0.5) / 2}},
  };
  for (const auto& c : cases) {
    std::vector<double> table(old_table.size());
    reroot_table(5, c.node, old_table.data(), table.data());
    EXPECT_EQ(table, c.expected) << "node " << c.node;
  }
}

TEST(RerootProgram, RefusesBadArgumentsAndTables) {
  const std::string ntaxa_msg = "is not a whole number from 2 to 536870911\n";
  const std::vector<ProgramCase> cases = {
      {{}, kFourTaxa, "reroot needs two arguments: node ntaxa\n"},
      {{"4"}, kFourTaxa, "reroot needs two arguments: node ntaxa\n"},
      {{"0", "1"}, kFourTaxa, "ntaxa 1 " + ntaxa_msg},
      {{"0", "four"}, kFourTaxa, "ntaxa four " + ntaxa_msg},
      {{"0", "99999999999"}, kFourTaxa, "ntaxa 99999999999 " + ntaxa_msg},
      {{"6", "4"}, kFourTaxa, "node 6 is not a node below the root: 0 to 5 needed for ntaxa=4\n"},
      {{"-1", "4"}, kFourTaxa, "node -1 is not a node below the root: 0 to 5 needed for ntaxa=4\n"},
      // A node without any digit names no node (strtol would read 0).
      {{"abc", "4"}, kFourTaxa, "node abc is not a node below the root: 0 to 5 needed for ntaxa=4\n"},
      {{"", "4"}, kFourTaxa, "node  is not a node below the root: 0 to 5 needed for ntaxa=4\n"},
      {{" +", "4"}, kFourTaxa, "node  + is not a node below the root: 0 to 5 needed for ntaxa=4\n"},
      {{"0", "4"},
       "2 3 0.3 0.4\n0 1 0.1 0.2\n4 5 0.06\n",
       "utreec table on standard input has only 11 of its 12 numbers (ntaxa=4)\n"},
      {{"0", "4"},
       "2 3 0.3 0.4\n0 1 x 0.2\n4 5 0.06 0.05\n",
       "utreec table on standard input has only 6 of its 12 numbers (ntaxa=4)\n"},
      {{"0", "1000000"},
       kFourTaxa,
       "utreec table on standard input has only 12 of its 3999996 numbers (ntaxa=1000000)\n"},
  };
  for (const auto& c : cases) {
    const auto r = run_program(test::reroot_path(), c.args, c.input);
    EXPECT_EQ(r.status, 1) << c.out;
    EXPECT_EQ(r.out, c.out);
  }

  // Arguments with digits are read as strtol reads them: "4x" is 4.
  const auto plain = run_program(test::reroot_path(), {"0", "4"}, kFourTaxa);
  ASSERT_EQ(plain.status, 0);
  for (const std::vector<std::string>& args : {std::vector<std::string>{"0", "4x"}, {" 0", "4"}, {"0x", "04"}}) {
    const auto r = run_program(test::reroot_path(), args, kFourTaxa);
    EXPECT_EQ(r.status, 0) << args[0] << " " << args[1];
    EXPECT_EQ(r.out, plain.out) << args[0] << " " << args[1];
  }

  // Tables that break the invariants: the message comes from the table
  // check, one line on standard output.
  const std::vector<std::string> broken = {
      "2 3 0.3 0.4\n0 2 0.1 0.2\n4 5 0.06 0.05\n",  // node 2 listed twice, node 1 never
      "5 3 0.3 0.4\n0 1 0.1 0.2\n4 2 0.06 0.05\n",  // internal child 5 listed before its row
      "2 3 0.3 0.4\n0 1 0.1 0.2\n4 6 0.06 0.05\n",  // the root as a child
  };
  for (const std::string& table : broken) {
    const auto r = run_program(test::reroot_path(), {"0", "4"}, table);
    EXPECT_EQ(r.status, 1) << table;
    ASSERT_FALSE(r.out.empty());
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
    EXPECT_EQ(r.out.rfind("standard input", 0), 0u) << r.out;
  }
}

TEST(RerootProgram, ClosedStandardInputOrOutputFailsAsBefore) {
  // The descriptors are opened on /dev/null the other way round from their
  // use: reading a closed standard input finds no table, writing a closed
  // standard output fails.
  test::TempDir dir;
  const std::string in = dir.write("table", kFourTaxa);
  auto r = run_program("/bin/sh", {"-c", "\"$0\" 0 4 <&-", test::reroot_path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "utreec table on standard input has only 0 of its 12 numbers (ntaxa=4)\n");
  r = run_program("/bin/sh", {"-c", "\"$0\" 0 4 < \"$1\" >&-", test::reroot_path(), in});
  EXPECT_EQ(r.status, 1);
}

TEST(RerootProgram, ReportsAFailedWriteOfStandardOutput) {
  test::TempDir dir;
  const std::string in = dir.write("table", kFourTaxa);
  const auto r = run_program("/bin/sh", {"-c", "\"$0\" 0 4 < \"$1\" > /dev/full", test::reroot_path(), in});
  EXPECT_EQ(r.status, 1);
}

}  // namespace
}  // namespace lnl
