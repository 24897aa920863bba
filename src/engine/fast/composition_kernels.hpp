// The inner kernel of the composition sums (composition_pass.hpp): a
// sum of outer products into an n x n matrix,
//   A[a][j] = A[a][j] + L[r][a] * Y[r][j]  for r = 0 .. D - 1 in order,
// every entry with the same multiplications and additions in every version
// (compiled without FMA contraction), so the bits do not depend on the one
// chosen.
#pragma once

#include "engine/fast/kernels.hpp"

namespace lnl::fast {

using RankUpdate = void (*)(int n, int D, const double* L, const double* Y, double* A);

// The version for a kernel set's instruction set (GradientKernels::isa).
RankUpdate select_rank_update(Isa isa);

RankUpdate scalar_rank_update();
RankUpdate avx2_rank_update();
RankUpdate avx512_rank_update();

}  // namespace lnl::fast
