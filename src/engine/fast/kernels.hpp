// Inner kernels of the fast pruning engine.
//
// Vectors are stored pattern-major: the n entries of one pattern's vector are
// contiguous (row j of a buffer is the vector of unique sub-pattern j), rows
// follow each other with stride n.  Every vector carries a natural-log scale
// in a parallel array (value * exp(scale)).
//
// Every kernel keeps, for each output entry, exactly the arithmetic of the
// plain recursion (transition matrices as Mij_nod makes them): a branch vector entry is the sum over k of
// P[k][j] * L[k], k ascending, starting from 0.0; a node vector entry is the
// product of the two branch vector entries; each vector then goes through
// under_adj.  Vector lanes hold independent output entries, so no sum is
// reordered; the SIMD kernels are compiled without FMA contraction.
#pragma once

namespace lnl::fast {

// Instruction-set choice of the kernels.
enum class Isa {
  automatic,  // the best one this CPU supports
  scalar,     // portable C++
  avx2,       // 256-bit AVX2 (n = 20 only; other n use the portable kernels)
  avx512,     // 512-bit AVX-512 row steps of the likelihood pass and kernels of the gradient pass
              // (gradient_kernels.hpp), the AVX2 ones elsewhere
};

struct Kernels {
  // Branch vectors above an internal node:
  //   F[i][j] = sum_k P[k][j] * L[i][k],   i < count, j < n,
  //   scaleF[i] = scaleL[i] + under_adj(F[i]).
  void (*branch)(int n, const double* P, const double* L, const double* scaleL, int count, double* F,
                 double* scaleF);
  // Node vectors from the branch vectors of the two children:
  //   L[i][k] = F2[rep2[i]][k] * F1[rep1[i]][k],   i < count, k < n,
  //   scaleL[i] = (under_adj(L[i]) + scale1[rep1[i]]) + scale2[rep2[i]].
  void (*node)(int n, const double* F1, const double* scale1, const int* rep1, const double* F2,
               const double* scale2, const int* rep2, int count, double* L, double* scaleL);
  // The likelihood pass's row step, node and branch in one: for every i <
  // count the node vector L_i as `node` makes it (L_i[k] = F2[rep2[i]][k] *
  // F1[rep1[i]][k], sL_i = (under_adj(L_i) + scale1[rep1[i]]) +
  // scale2[rep2[i]]), then at once the branch vector above the node as
  // `branch` makes it from L_i (F[i][j] = sum_k P[k][j] L_i[k], scaleF[i] =
  // sL_i + under_adj(F[i])).  L_i lives only in the kernel's registers and
  // scratch, so a row's node vectors never go through memory.
  void (*node_branch)(int n, const double* F1, const double* scale1, const int* rep1, const double* F2,
                      const double* scale2, const int* rep2, int count, const double* P, double* F,
                      double* scaleF);
  // The same at the root: L_i as `node` makes it, then s[i] = sum_k pi[k]
  // L_i[k] (k ascending, from 0.0) and scale[i] = sL_i.
  void (*node_root)(int n, const double* F1, const double* scale1, const int* rep1, const double* F2,
                    const double* scale2, const int* rep2, int count, const double* pi, double* s, double* scale);
  // The transition matrix of time t, exactly as Mij_nod makes it:
  //   P[i][j] = (sum_m (W[m][j] W[m][i]) exp(t Lam[m])) / fr[j], m ascending,
  // where spectral_formula holds, and through Mij_nod itself otherwise.
  void (*transition)(int n, const double* fr, const double* W, const double* Lam, double* P, double t);
  Isa isa;
};

// True when the running CPU can execute the AVX2 (AVX-512) kernels.
bool avx2_supported();
bool avx512_supported();

// The kernel table for `isa` (automatic: AVX-512 when supported, else AVX2
// when supported, else scalar).  Asking for an instruction set the CPU lacks
// throws lnl::Error (status 1).
const Kernels& select_kernels(Isa isa);

// The individual tables (kernels_scalar.cpp, kernels_avx2.cpp,
// kernels_avx512.cpp).
const Kernels& scalar_kernels();
const Kernels& avx2_kernels();
const Kernels& avx512_kernels();

}  // namespace lnl::fast
