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

  // The shared order of the gradient pass (gradient_block_shared): the
  // same bits on every instruction set, each pattern's values a function of
  // that pattern alone, but not the plain recursion's sums.
  // Products of rows with a matrix:
  //   Y[i][j] = sum_k M[k][j] * X[i][k],  k ascending from 0.0, i < count
  // (a parent's outside vectors through its branch, M = PT; the branch
  // derivative vectors of a node's sub-patterns, M = dP).
  void (*product)(int n, const double* M, const double* X, int count, double* Y);
  // A child's outside vectors from its parent's product A (scales As) and
  // its sibling's branch vectors (row rep[i] for pattern i):
  //   Bc[i][x] = A[i][x] * F[rep[i]][x],  Bs[i] = (under_adj(Bc[i]) + Fs[rep[i]]) + As[i].
  void (*outside_shared)(int n, const double* A, const double* As, const double* F, const double* Fs, const int* rep,
                         int count, double* Bc, double* Bs);
  // Dot products of gathered rows with per-pattern rows:
  //   d[i] = sum_j R[rep[i]][j] * B[i][j];
  // for 20 states in four partial sums s_l = sum_g R[4g + l] B[4g + l]
  // (g ascending from 0.0), d = (s_0 + s_1) + (s_2 + s_3); for other state
  // counts one sum, j ascending from 0.0.
  void (*dot_rows)(int n, const double* R, const int* rep, const double* B, int count, double* d);
  // outside_shared and then dot_rows of its outside vectors with the rows
  // R[rrep[i]], in one go: the same bits as the two calls.  Bc may be null
  // (a tip's outside vectors serve its derivative only).
  void (*outside_dot)(int n, const double* A, const double* As, const double* F, const double* Fs, const int* rep,
                      const double* R, const int* rrep, int count, double* Bc, double* Bs, double* d);
  // The class derivatives' combination step, pattern by pattern:
  //   acc[i] += exp_diff(s[i] - ref[i]) * (d[i] * factor),
  // with exp_diff(x) = x == 0 ? 1 : exp(x) (mixture_combine.hpp); when every
  // difference is 0 (the scales agree, as they mostly do) the factor is
  // exactly 1 and no exponential is taken.
  void (*scaled_terms)(int count, const double* s, const double* ref, const double* d, double factor, double* acc);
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
