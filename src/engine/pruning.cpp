/*
 * Computes one pattern's scaled likelihood by working up the tree table from tips to root. For
 * each row, both children's vectors are carried across their branches and multiplied entry by
 * entry into the parent's vector, while log scales taken out against underflow are added
 * alongside. The root vector is then weighted by the root frequencies. When derivatives are
 * wanted, the backward pass runs last, because it is handed the arrays filled on the way up.
 */
#include "engine/pruning.hpp"

#include <cmath>

#include "engine/backward.hpp"

namespace lnl {

double under_adj(int nchar, double* X) {
  if (std::fabs(X[0]) > kUnderflowThreshold) return 0.0;
  double m = X[0];
  for (int k = 1; k < nchar; ++k) {
    if (std::fabs(X[k]) > kUnderflowThreshold) return 0.0;
    if (m < std::fabs(X[k])) m = X[k];
  }
  // An all-zero vector ends here, which avoids dividing by zero and taking the log of zero.
  if (!(m > 0.0)) return 0.0;
  // For example {2e-160, 1e-160} becomes {1, 0.5} and ln 2e-160 is returned.
  for (int k = 0; k < nchar; ++k) X[k] = X[k] / m;
  return std::log(m);
}

double fprob_edge(int nchar, int ntaxa, int v, const int* states, const double* Pv, const double* Lv,
                  double scale_v, double* out) {
  const int n = nchar;
  if (v >= ntaxa) {
    for (int j = 0; j < n; ++j) {
      double sum = 0.0;
      // The row of Pv is the state of v and the column the state of its parent, so this sums over
      // the states at the lower end of the branch.
      for (int k = 0; k < n; ++k) sum += Pv[k * n + j] * Lv[k];
      out[j] = sum;
    }
    return scale_v + under_adj(n, out);
  }
  const int x = states[v];
  // Missing data fits every state, so the vector is all ones and Pv is not read.
  if (x >= n) {
    for (int j = 0; j < n; ++j) out[j] = 1.0;
    return 0.0;
  }
  // An observed tip leaves a single term of the sum, so row x of Pv is copied instead of
  // multiplying.
  for (int j = 0; j < n; ++j) out[j] = Pv[x * n + j];
  return under_adj(n, out);
}

void forward_probs(int nchar, int ntaxa, const int* states, const double* utreec, const double* P, double* nodevec,
                   double* nodescale, double* branchvec, double* branchscale) {
  if (ntaxa < 2) return;
  const int n = nchar;
  const std::size_t nn = static_cast<std::size_t>(n) * n;
  for (int r = 0; r < ntaxa - 1; ++r) {
    const int c1 = static_cast<int>(utreec[4 * r]);
    const int c2 = static_cast<int>(utreec[4 * r + 1]);
    const int child[2] = {c1, c2};
    for (int c : child) {
      const bool internal = c >= ntaxa;
      // Row c - ntaxa must already have been filled, which is why children have to precede their
      // parents in the table.
      const double* Lc = internal ? nodevec + static_cast<std::size_t>(c - ntaxa) * n : nullptr;
      const double sc = internal ? nodescale[c - ntaxa] : 0.0;
      branchscale[c] = fprob_edge(n, ntaxa, c, states, P + c * nn, Lc, sc, branchvec + static_cast<std::size_t>(c) * n);
    }
    double* L = nodevec + static_cast<std::size_t>(r) * n;
    const double* F1 = branchvec + static_cast<std::size_t>(c1) * n;
    const double* F2 = branchvec + static_cast<std::size_t>(c2) * n;
    for (int k = 0; k < n; ++k) L[k] = F2[k] * F1[k];
    // The vectors were multiplied, so their log scales add, together with whatever this product's
    // own rescaling took out.
    nodescale[r] = (under_adj(n, L) + branchscale[c1]) + branchscale[c2];
  }
}

void PruningWork::resize(int nchar, int ntaxa) {
  const std::size_t n = static_cast<std::size_t>(nchar);
  const std::size_t inner = ntaxa > 1 ? static_cast<std::size_t>(ntaxa) - 1 : 0;
  // Every node except the root has a branch above it: 3 taxa give 2 internal nodes and 4 branches.
  const std::size_t branches = 2 * inner;
  nodevec.resize(inner * n);
  nodescale.resize(inner);
  branchvec.resize(branches * n);
  branchscale.resize(branches);
  outside.resize(branches * n);
  outsidescale.resize(branches);
}

double lik_deriv_site_1rate(int nchar, int ntaxa, const int* states, const double* rootfreq,
                            const double* utreec, const double* P, const double* dP, double* branch_deriv,
                            double* branch_deriv_scale, double* logscale, int mode, PruningWork& work) {
  work.resize(nchar, ntaxa);
  forward_probs(nchar, ntaxa, states, utreec, P, work.nodevec.data(), work.nodescale.data(),
                work.branchvec.data(), work.branchscale.data());
  // The root is the last of the ntaxa - 1 rows, hence index ntaxa - 2.
  const double* Lroot = work.nodevec.data() + static_cast<std::size_t>(ntaxa - 2) * nchar;
  double s = 0.0;
  for (int k = 0; k < nchar; ++k) s += rootfreq[k] * Lroot[k];
  *logscale = work.nodescale[ntaxa - 2];
  if (mode > 0) {
    lik_deriv_calc(nchar, ntaxa, states, rootfreq, utreec, P, dP, work.nodevec.data(), work.nodescale.data(),
                   work.branchvec.data(), work.branchscale.data(), branch_deriv, branch_deriv_scale,
                   work.outside.data(), work.outsidescale.data());
  }
  return s;
}

double lik_deriv_site_1rate(int nchar, int ntaxa, const int* states, const double* rootfreq,
                            const double* utreec, const double* P, const double* dP, double* branch_deriv,
                            double* branch_deriv_scale, double* logscale, int mode) {
  PruningWork work(nchar, ntaxa);
  return lik_deriv_site_1rate(nchar, ntaxa, states, rootfreq, utreec, P, dP, branch_deriv, branch_deriv_scale,
                              logscale, mode, work);
}

}  // namespace lnl
