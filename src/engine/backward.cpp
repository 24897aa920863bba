/*
 * Differentiates the likelihood of one pattern with respect to every branch length, using vectors
 * already filled by the forward pass. lik_deriv_calc first has backward_probs fill the outside
 * vectors from the root down, then joins each one with the derivative matrix of its branch and
 * what lies below it. Values travel with a separate log scale, so multiplying vectors means adding
 * their scales.
 */
#include "engine/backward.hpp"

#include <cstddef>
#include <vector>

#include "engine/pruning.hpp"

namespace lnl {

namespace {
// The cast comes first so that the product is formed in std::size_t, not int.
inline std::size_t row(int node, int n) { return static_cast<std::size_t>(node) * n; }
}  // namespace

// Row v of outside must be complete before this call. Matrices are indexed [state at v * n + state
// at v's parent]: with n = 20, i = 2 and k = 5 read Pv[45]. Summing over k moves the outside
// vector down the branch above v, and Fsib[i] brings in the sibling's subtree.
void bprob_edge(int nchar, int v, int c, const double* Pv, const double* Fsib, double scale_sib, double* outside,
                double* outsidescale) {
  const int n = nchar;
  const double* Bv = outside + row(v, n);
  double* Bc = outside + row(c, n);
  for (int i = 0; i < n; ++i) {
    double sum = 0.0;
    for (int k = 0; k < n; ++k) sum += Bv[k] * Pv[i * n + k] * Fsib[i];
    Bc[i] = sum;
  }
  outsidescale[c] = (under_adj(n, Bc) + scale_sib) + outsidescale[v];
}

void backward_probs(int nchar, int ntaxa, const double* utreec, const double* rootfreq, const double* P,
                    const double* branchvec, const double* branchscale, double* outside, double* outsidescale) {
  const int n = nchar;
  const std::size_t nn = static_cast<std::size_t>(n) * n;
  // Table row r describes node ntaxa + r, so the root is the last row: for ntaxa = 4, row 2 is
  // node 6.
  const int rootrow = ntaxa - 2;
  const int c1 = static_cast<int>(utreec[4 * rootrow]);
  const int c2 = static_cast<int>(utreec[4 * rootrow + 1]);
  const double* F1 = branchvec + row(c1, n);
  const double* F2 = branchvec + row(c2, n);
  double* B1 = outside + row(c1, n);
  double* B2 = outside + row(c2, n);
  // The root has no branch above it, so rootfreq takes the place of a propagated outside vector,
  // and only the sibling's scale is added.
  for (int j = 0; j < n; ++j) B1[j] = rootfreq[j] * F2[j];
  outsidescale[c1] = under_adj(n, B1) + branchscale[c2];
  for (int j = 0; j < n; ++j) B2[j] = F1[j] * rootfreq[j];
  outsidescale[c2] = under_adj(n, B2) + branchscale[c1];
  if (ntaxa < 3) return;
  // Going down the rows handles a parent before its children, whose outside vectors are built from
  // its own.
  for (int r = ntaxa - 3; r >= 0; --r) {
    const int v = ntaxa + r;
    const int a = static_cast<int>(utreec[4 * r]);
    const int b = static_cast<int>(utreec[4 * r + 1]);
    bprob_edge(n, v, a, P + v * nn, branchvec + row(b, n), branchscale[b], outside, outsidescale);
    bprob_edge(n, v, b, P + v * nn, branchvec + row(a, n), branchscale[a], outside, outsidescale);
  }
}

void Mfn_tedge_site(int nchar, int x, const double* dPv, const double* Bv, double scale_Bv, double* deriv,
                    double* deriv_scale) {
  const int n = nchar;
  if (x >= n) {
    // A missing tip's branch vector is all ones whatever the branch length.
    *deriv = 0.0;
    *deriv_scale = 0.0;
    return;
  }
  // A tip with known state x selects row x of the derivative matrix.
  double sum = 0.0;
  for (int k = 0; k < n; ++k) sum += dPv[x * n + k] * Bv[k];
  *deriv = sum;
  *deriv_scale = scale_Bv;
}

void Mfn_iedge_site(int nchar, const double* dPv, const double* Lv, double scale_Lv, const double* Bv,
                    double scale_Bv, double* deriv, double* deriv_scale) {
  const int n = nchar;
  double sum = 0.0;
  // Here k is the state at v and j the state at its parent. Both vectors are scaled, so both
  // scales are added below.
  for (int j = 0; j < n; ++j)
    for (int k = 0; k < n; ++k) sum += dPv[k * n + j] * (Lv[k] * Bv[j]);
  *deriv = sum;
  *deriv_scale = scale_Lv + scale_Bv;
}

void lik_deriv_calc(int nchar, int ntaxa, const int* states, const double* rootfreq, const double* utreec,
                    const double* P, const double* dP, const double* nodevec, const double* nodescale,
                    const double* branchvec, const double* branchscale, double* branch_deriv,
                    double* branch_deriv_scale, double* outside, double* outsidescale) {
  const int n = nchar;
  const std::size_t nn = static_cast<std::size_t>(n) * n;
  backward_probs(n, ntaxa, utreec, rootfreq, P, branchvec, branchscale, outside, outsidescale);
  for (int v = 0; v < ntaxa; ++v) {
    Mfn_tedge_site(n, states[v], dP + v * nn, outside + row(v, n), outsidescale[v], &branch_deriv[v],
                   &branch_deriv_scale[v]);
  }
  // Node vectors exist for internal nodes only, hence v - ntaxa. The bound leaves out the root,
  // which has no branch: for ntaxa = 4 this visits nodes 4 and 5.
  for (int v = ntaxa; v <= 2 * ntaxa - 3; ++v) {
    Mfn_iedge_site(n, dP + v * nn, nodevec + row(v - ntaxa, n), nodescale[v - ntaxa], outside + row(v, n),
                   outsidescale[v], &branch_deriv[v], &branch_deriv_scale[v]);
  }
}

void lik_deriv_calc(int nchar, int ntaxa, const int* states, const double* rootfreq, const double* utreec,
                    const double* P, const double* dP, const double* nodevec, const double* nodescale,
                    const double* branchvec, const double* branchscale, double* branch_deriv,
                    double* branch_deriv_scale) {
  const std::size_t branches = 2 * static_cast<std::size_t>(ntaxa) - 2;
  std::vector<double> outside(branches * nchar), outsidescale(branches);
  lik_deriv_calc(nchar, ntaxa, states, rootfreq, utreec, P, dP, nodevec, nodescale, branchvec, branchscale,
                 branch_deriv, branch_deriv_scale, outside.data(), outsidescale.data());
}

}  // namespace lnl
