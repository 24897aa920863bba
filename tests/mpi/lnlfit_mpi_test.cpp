// lnlfit-mpi end to end against lnlfit on the bundled example (one block of
// patterns): standard output (the fitted values, iterations and
// evaluations), exit status and the site file, byte for byte; and faults with
// lnlfit's message and status.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mpi/mpi_launch.hpp"

namespace lnl {
namespace {

using test::Printed;

Printed run_lnlfit(const std::vector<std::string>& args, const std::string& site) {
  return test::run_serial(args, site, test::lnlfit_path());
}

Printed run_lnlfit_mpi(int ranks, int threads, const std::vector<std::string>& args, const std::string& site) {
  return test::run_mpi(ranks, threads, args, site, test::lnlfit_mpi_path());
}

TEST(LnlfitMpi, ExampleFitsTheSameOnEveryLayout) {
  // Every free group, and the weights alone (the fit's path that
  // recombines class likelihoods).
  for (const char* fix : {"", "branches,alpha"}) {
    test::TempDir dir;
    std::vector<std::string> args = test::example_args(false);
    const std::string site = dir.file("sites.lnl");
    args.insert(args.end(), {"-q", "-l", site});
    if (*fix != '\0') args.insert(args.end(), {"--fix", fix});
    const Printed want = run_lnlfit(args, site);
    ASSERT_EQ(want.status, 0) << want.out;
    for (int ranks : {1, 2}) {
      const Printed got = run_lnlfit_mpi(ranks, 1, args, site);
      EXPECT_EQ(got.status, want.status) << ranks << " ranks, --fix " << fix;
      EXPECT_EQ(got.out, want.out) << ranks << " ranks, --fix " << fix;
      EXPECT_EQ(got.site, want.site) << ranks << " ranks, --fix " << fix;
    }
  }
}

TEST(LnlfitMpi, FaultsGiveLnlfitsMessageAndStatus) {
  test::TempDir dir;
  // The root check, met by the evaluators of every rank.
  test::Problem p = test::make_problem(4, 9000, 2, 44, 0.0, 1.0);
  p.tree = {0, 1, 0.1, 0.2, 3, 4, 0.3, 0.1, 5, 2, 0.05, 0.2};
  std::vector<std::string> rootless = test::write_inputs(dir, p);
  rootless.erase(rootless.begin());  // lnlfit takes no -n as required
  std::vector<std::string> no_freqs = test::example_args(false);
  no_freqs.erase(no_freqs.begin() + 4, no_freqs.begin() + 6);
  std::vector<std::string> bad_option = test::example_args(false);
  bad_option.push_back("--no-such-option");
  for (const auto& args : {rootless, no_freqs, bad_option}) {
    const Printed want = run_lnlfit(args, "");
    EXPECT_NE(want.status, 0) << want.out;
    for (int ranks : {1, 3}) {
      const Printed got = run_lnlfit_mpi(ranks, 1, args, "");
      EXPECT_EQ(got.status, want.status) << want.out;
      EXPECT_EQ(got.out, want.out);
    }
  }
}

}  // namespace
}  // namespace lnl
