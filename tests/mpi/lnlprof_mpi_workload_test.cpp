// lnlprof-mpi against lnlprof on a generated 500-taxon, 60-class
// non-stationary workload (frequencies drifting down the tree), for 1 to 4
// ranks and 1 or 2 threads per rank, byte for byte.
#include <gtest/gtest.h>

#include "mpi/mpi_launch.hpp"

namespace lnl {
namespace {

TEST(LnlprofMpiWorkload, FiveHundredTaxaSixtyClasses) {
  test::TempDir dir;
  test::expect_layouts_match_lnlprof(test::workload_args(dir, 500, 300, 60), dir.file("sites.lnl"));
}

}  // namespace
}  // namespace lnl
