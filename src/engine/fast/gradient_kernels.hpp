// Inner kernels of the gradient pass (gradient_pass.hpp), with the
// arithmetic of the plain backward recursion (engine/backward.hpp) for every
// output entry; vectors are stored pattern-major as for the pruning kernels
// (kernels.hpp), and the SIMD kernels are compiled without FMA contraction.
#pragma once

#include "engine/fast/kernels.hpp"

namespace lnl::fast {

struct GradientKernels {
  // Outside vectors of a child c of node v from v's outside vectors Bv (one
  // row per pattern) and the branch vectors of c's sibling (row rep[i] for
  // pattern i); PT is v's matrix transposed (PT[m][x] = P[x][m]):
  //   Bc[i][x] = sum_m (Bv[i][m] * PT[m][x]) * Fsib[rep[i]][x],  m ascending from 0.0
  // (bprob_edge before its rescaling: the caller applies under_adj).
  void (*outside)(int n, const double* PT, const double* Bv, const double* Fsib, const int* rep, int count,
                  double* Bc);
  // Derivatives of the pattern likelihoods with respect to the branch above
  // an internal node v, from v's node vectors (row rep[i] for pattern i) and
  // its outside vectors B (one row per pattern), dP the derivative matrix:
  //   d[i] = sum_j sum_k dP[k][j] * (L[rep[i]][k] * B[i][j]),  j outer, k inner, one sum from 0.0
  // (Mfn_iedge_site).
  void (*derivative)(int n, const double* dP, const double* L, const int* rep, const double* B, int count,
                     double* d);
  Isa isa;
};

// The gradient kernel table for `isa` (automatic: AVX-512 when supported,
// else AVX2 when supported, else scalar); refusals as select_kernels.
const GradientKernels& select_gradient_kernels(Isa isa);

// The individual tables (gradient_kernels_*.cpp).
const GradientKernels& scalar_gradient_kernels();
const GradientKernels& avx2_gradient_kernels();
const GradientKernels& avx512_gradient_kernels();

}  // namespace lnl::fast
