// The transition matrices of one mixture class, for every rate category and
// branch, in the forms the kernels read: full matrices for the branches
// above internal nodes, row tables for the branches above tips (a tip's
// branch vector is row x of its matrix, rescaled once per row; missing data
// is a row of ones).  The gradient pass also needs the derivatives with
// respect to the branch length and the transposed matrices.
#pragma once

#include <cstddef>
#include <vector>

#include "engine/fast/decompositions.hpp"
#include "engine/fast/kernels.hpp"
#include "engine/fast/storage.hpp"
#include "engine/fast/tree_plan.hpp"

namespace lnl::fast {

struct ClassTables {
  int n = 0, ntaxa = 0, ncatG = 0;
  AlignedDoubles internal;  // K x (T - 2) x n^2: branches above internal nodes
  AlignedDoubles tips;      // K x T x (n + 1) x n: rows of tip branches, rescaled, + a row of ones
  std::vector<double> tipscale;  // K x T x (n + 1)
  const double* rootfreq = nullptr;

  void allocate(int nchar, int nt, int K) {
    n = nchar;
    ntaxa = nt;
    ncatG = K;
    const std::size_t nn = static_cast<std::size_t>(n) * n;
    internal.reset(static_cast<std::size_t>(K) * (nt - 2) * nn);
    tips.reset(static_cast<std::size_t>(K) * nt * (n + 1) * n);
    tipscale.assign(static_cast<std::size_t>(K) * nt * (n + 1), 0.0);
  }
  void release() {
    internal.release();
    tips.release();
    tipscale = std::vector<double>();
  }
  const double* P(int k, int v) const {
    return internal.data() + (static_cast<std::size_t>(k) * (ntaxa - 2) + (v - ntaxa)) * n * n;
  }
  double* P(int k, int v) {
    return internal.data() + (static_cast<std::size_t>(k) * (ntaxa - 2) + (v - ntaxa)) * n * n;
  }
  const double* tip(int k, int v) const {
    return tips.data() + (static_cast<std::size_t>(k) * ntaxa + v) * (n + 1) * n;
  }
  double* tip(int k, int v) { return tips.data() + (static_cast<std::size_t>(k) * ntaxa + v) * (n + 1) * n; }
  const double* tip_scale(int k, int v) const {
    return tipscale.data() + (static_cast<std::size_t>(k) * ntaxa + v) * (n + 1);
  }
  double* tip_scale(int k, int v) { return tipscale.data() + (static_cast<std::size_t>(k) * ntaxa + v) * (n + 1); }
};

// Matrices of the branch above node v for every category of class c.
void build_branch(ClassTables& ct, const TreePlan& plan, const DecompositionCache& set, const Kernels& kern, int d,
                  const double* rates, int v);

// The derivatives of a class's matrices with respect to the branch length,
// for every category: dP (k, v) at (k (2T - 2) + v) n^2, as the plain
// evaluation makes them in the gradient modes (Mtransition, then the
// derivative times the category rate); and the matrices of the internal branches
// transposed, PT (k, v) at (k (2T - 2) + v) n^2 (PT[m][i] = P[i][m]).
struct ClassDerivatives {
  int n = 0, nbranch = 0;
  AlignedDoubles dP, PT;
  void allocate(int nchar, int ntaxa, int K);
  const double* dPv(int k, int v) const {
    return dP.data() + (static_cast<std::size_t>(k) * nbranch + v) * n * n;
  }
  const double* PTv(int k, int v) const {
    return PT.data() + (static_cast<std::size_t>(k) * nbranch + v) * n * n;
  }
};

// The derivatives and transposed matrices of the branch above node v.
void build_branch_derivatives(ClassDerivatives& cd, const ClassTables& ct, const TreePlan& plan,
                              const DecompositionCache& set, int d, const double* rates, int v);

}  // namespace lnl::fast
