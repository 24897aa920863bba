// lnlfit-mpi against lnlfit with several blocks of patterns on every rank
// layout: 1 to 4 ranks, 1 or 2 threads per rank, standard output, status and
// site file byte for byte.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "mpi/mpi_launch.hpp"

namespace lnl {
namespace {

using test::Printed;

TEST(LnlfitMpiBlocks, EightBlocksFitTheSameOnEveryLayout) {
  // 45,000 sites of 8 taxa: 32,252 patterns, eight blocks, so that each of
  // 4 ranks has blocks of its own.  The search is capped at 5 iterations
  // (status 3, the best point printed) to keep the runs short; every
  // evaluation until then must agree bit for bit.
  test::TempDir dir;
  const std::string prefix = dir.file("w");
  const test::RunResult g = test::run_program(test::workload_generator_path(),
                                              {"-n", "8", "-l", "45000", "-c", "2", "-b", "0.5", "-s", "11", prefix});
  ASSERT_EQ(g.status, 0) << g.out << g.err;
  const std::string site = dir.file("sites.lnl");
  const std::vector<std::string> args = {"-i", prefix + ".phy",     "-u", prefix + ".utreec", "-f",
                                         prefix + ".freqs",        "-w", prefix + ".weights", "-c",
                                         "2",                      "-q", "--max-iterations",  "5",
                                         "-l",                     site};
  const Printed want = test::run_serial(args, site, test::lnlfit_path());
  ASSERT_TRUE(want.status == 0 || want.status == 3) << want.out;
  ASSERT_NE(want.out.find("iterations: "), std::string::npos) << want.out;
  for (int ranks = 1; ranks <= 4; ++ranks) {
    for (int threads = 1; threads <= 2; ++threads) {
      const Printed got = test::run_mpi(ranks, threads, args, site, test::lnlfit_mpi_path());
      EXPECT_EQ(got.status, want.status) << ranks << " x " << threads;
      EXPECT_EQ(got.out, want.out) << ranks << " x " << threads;
      EXPECT_EQ(got.site, want.site) << ranks << " x " << threads;
    }
  }
}

// A composition fit (two groups of one class, the root in the second)
// spread over the ranks: the compositions' derivatives come from every
// rank's blocks, and every rank evaluates with the vectors the search
// moves, so every layout prints lnlfit's bytes.
TEST(LnlfitMpiBlocks, CompositionFitTheSameOnEveryLayout) {
  test::TempDir dir;
  const std::string prefix = dir.file("w");
  const test::RunResult g = test::run_program(test::workload_generator_path(),
                                              {"-n", "8", "-l", "45000", "-c", "2", "-b", "0.5", "-s", "12", prefix});
  ASSERT_EQ(g.status, 0) << g.out << g.err;
  const std::string groups = dir.file("nodes.groups");
  {
    std::ofstream out(groups);
    for (int v = 0; v < 15; ++v) out << (v < 3 || v == 8 || v == 9 ? "clade" : "rest") << "\n";
  }
  const std::vector<std::string> args = {"-i", prefix + ".phy", "-u", prefix + ".utreec", "-f", prefix + ".freqs",
                                         "-w", prefix + ".weights", "-c", "2", "-q", "--max-iterations", "3",
                                         "--groups", groups, "--fit-classes", "1"};
  const Printed want = test::run_serial(args, "", test::lnlfit_path());
  ASSERT_TRUE(want.status == 0 || want.status == 3) << want.out;
  ASSERT_NE(want.out.find("composition clade class 1 fitted: "), std::string::npos) << want.out;
  for (auto [ranks, threads] : {std::pair{1, 1}, std::pair{2, 1}, std::pair{3, 1}, std::pair{2, 2}}) {
    const Printed got = test::run_mpi(ranks, threads, args, "", test::lnlfit_mpi_path());
    EXPECT_EQ(got.status, want.status) << ranks << " x " << threads;
    EXPECT_EQ(got.out, want.out) << ranks << " x " << threads;
  }
}

}  // namespace
}  // namespace lnl
