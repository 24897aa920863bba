// The portable composition kernel and the choice among the versions.
#include <cstddef>

#include "engine/fast/composition_kernels.hpp"

namespace lnl::fast {

namespace {

// Row a gains L[r][a] * Y[r] for each r in turn: L[0][1] = 2 and Y[0] = {3, 4} add {6, 8} to row
// 1. The ascending r fixes the rounding.
void rank_update_scalar(int n, int D, const double* L, const double* Y, double* A) {
  for (int a = 0; a < n; ++a) {
    double* row = A + static_cast<std::size_t>(a) * n;
    for (int r = 0; r < D; ++r) {
      const double x = L[static_cast<std::size_t>(r) * n + a];
      const double* y = Y + static_cast<std::size_t>(r) * n;
      for (int j = 0; j < n; ++j) row[j] = row[j] + x * y[j];
    }
  }
}

}  // namespace

RankUpdate scalar_rank_update() { return rank_update_scalar; }

// A vector version built without its instruction set returns the portable kernel itself.
RankUpdate select_rank_update(Isa isa) {
  switch (isa) {
    case Isa::avx512:
      return avx512_rank_update();
    case Isa::avx2:
      return avx2_rank_update();
    default:
      return scalar_rank_update();
  }
}

}  // namespace lnl::fast
