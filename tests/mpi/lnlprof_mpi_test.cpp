// lnlprof-mpi end to end against the serial lnlprof: for 1 to 4 ranks and 1
// or 2 threads per rank, standard output, exit status and the site
// log-likelihood file byte for byte, on the bundled example and written
// mixture problems; and every kind of failure with the serial message and
// status.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "mpi/mpi_launch.hpp"

namespace lnl {
namespace {

using test::example_args;
using test::Printed;
using test::run_mpi;
using test::run_serial;
using test::write_inputs;

enum class Input { example, example_without_n, problem, no_sites };

class LnlprofMpiLayouts : public ::testing::TestWithParam<Input> {};

TEST_P(LnlprofMpiLayouts, PrintAndWriteWhatLnlprofDoes) {
  test::TempDir dir;
  std::vector<std::string> args;
  switch (GetParam()) {
    case Input::example:
      args = example_args(true);
      break;
    case Input::example_without_n:
      args = example_args(false);
      break;
    case Input::problem:
      args = write_inputs(dir, test::make_problem(23, 300, 3, 41, 0.15, 1.0));
      break;
    case Input::no_sites:
      args = write_inputs(dir, test::make_problem(5, 0, 2, 43, 0.0, 1.0));
      break;
  }
  test::expect_layouts_match_lnlprof(args, dir.file("sites.lnl"));
}

INSTANTIATE_TEST_SUITE_P(Inputs, LnlprofMpiLayouts,
                         ::testing::Values(Input::example, Input::example_without_n, Input::problem, Input::no_sites),
                         [](const ::testing::TestParamInfo<Input>& info) {
                           switch (info.param) {
                             case Input::example:
                               return std::string("LuxcExample");
                             case Input::example_without_n:
                               return std::string("LuxcExampleWithoutN");
                             case Input::problem:
                               return std::string("ThreeClassesMissingData");
                             case Input::no_sites:
                               return std::string("NoSites");
                           }
                           return std::string();
                         });

enum class Fault { no_freqfile, no_seqfile, short_freqfile, negative_alpha, root_check_one_site, root_check };

class LnlprofMpiFailures : public ::testing::TestWithParam<Fault> {};

// A problem of 4 taxa whose root row lists its children in the wrong order:
// every rank with patterns finds it in its evaluation.
test::Problem rootless(int npatt) {
  test::Problem p = test::make_problem(4, npatt, 2, 44, 0.0, 1.0);
  p.tree = {0, 1, 0.1, 0.2, 3, 4, 0.3, 0.1, 5, 2, 0.05, 0.2};
  return p;
}

TEST_P(LnlprofMpiFailures, OneMessageAndTheSerialStatus) {
  test::TempDir dir;
  std::vector<std::string> args = example_args(true);
  int status = 1;
  switch (GetParam()) {
    case Fault::no_freqfile:
      args.erase(args.begin() + 5, args.begin() + 7);
      break;
    case Fault::no_seqfile:
      args[2] = dir.file("absent.phy");
      break;
    case Fault::short_freqfile:
      args[6] = dir.write("short.freqs", "0.05 0.05 0.05\n");
      break;
    case Fault::negative_alpha:
      args.pop_back();
      args.back() = "-a-1";
      status = 255;
      break;
    case Fault::root_check_one_site:
      // Rank 0's share is empty beside 3 ranks and more: the message comes
      // from another rank.
      args = write_inputs(dir, rootless(1));
      break;
    case Fault::root_check:
      args = write_inputs(dir, rootless(40));
      break;
  }
  const std::string site = dir.file("sites.lnl");
  args.insert(args.end(), {"-l", site});
  const Printed want = run_serial(args, site);
  EXPECT_EQ(want.status, status) << want.out;
  EXPECT_NE(want.out, "");
  for (int ranks : {1, 4}) {
    const Printed got = run_mpi(ranks, 1, args, site);
    EXPECT_EQ(got.status, want.status) << ranks << " ranks";
    EXPECT_EQ(got.out, want.out) << ranks << " ranks";
    EXPECT_EQ(got.site, want.site) << ranks << " ranks";
  }
}

std::string fault_name(const ::testing::TestParamInfo<Fault>& info) {
  static const char* const kNames[] = {"NoFreqfile",    "NoSeqfile",        "ShortFreqfile",
                                       "NegativeAlpha", "RootCheckOneSite", "RootCheck"};
  return kNames[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Faults, LnlprofMpiFailures,
                         ::testing::Values(Fault::no_freqfile, Fault::no_seqfile, Fault::short_freqfile,
                                           Fault::negative_alpha, Fault::root_check_one_site, Fault::root_check),
                         fault_name);

}  // namespace
}  // namespace lnl
