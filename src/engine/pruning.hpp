// The pruning (forward) recursion: the likelihood of one site pattern under
// one mixture class and one rate category, in scaled form.
//
// Scaled vectors: every vector X of partial likelihoods is carried with a
// natural-log scale sigma(X); it stands for X[k] * exp(sigma(X)).
//
// Work arrays of one pattern (all filled by forward_probs):
//   nodevec     (ntaxa - 1) x nchar: row r is the node vector L of internal
//               node ntaxa + r (tip states below it, given its own state);
//   nodescale   ntaxa - 1 log scales;
//   branchvec   (2 ntaxa - 2) x nchar: row v is the branch vector F of node v
//               (tip states below v, given the state of v's parent);
//   branchscale 2 ntaxa - 2 log scales.
//
// Tip state codes 0 .. nchar-1 are observed states; every code of nchar or
// more is missing data.  The tree table must have children before parents,
// the root row last.
#pragma once

#include <cstddef>
#include <vector>

namespace lnl {

// A vector is rescaled only when every entry is at most this in absolute
// value: far enough from the double underflow limit (about 1e-308) that a
// product of two such vectors, or a matrix-vector product of one, is still
// representable, while rescaling stays rare in ordinary trees.
inline constexpr double kUnderflowThreshold = 1e-150;

// The underflow adjustment: when every |X[k]| <= 1e-150 and the largest entry
// m (by absolute value, taken with its sign) is positive, divides X by m and
// returns ln m; otherwise leaves X alone and returns 0.
double under_adj(int nchar, double* X);

// Branch vector of node v into `out`; returns its log scale.  Pv is the
// matrix of the branch above v.  Lv / scale_v (v's node vector and scale) are
// read only for an internal node v >= ntaxa.
double fprob_edge(int nchar, int ntaxa, int v, const int* states, const double* Pv, const double* Lv,
                  double scale_v, double* out);

// Fills the four work arrays, rows of the table in order.  P is the run of
// 2 ntaxa - 2 matrices of one class and category, the matrix of node v at
// offset v * nchar^2.
void forward_probs(int nchar, int ntaxa, const int* states, const double* utreec, const double* P, double* nodevec,
                   double* nodescale, double* branchvec, double* branchscale);

// Reusable storage for lik_deriv_site_1rate and lik_deriv_calc, sized for a
// tree and a number of states.  Reusing it changes no result.
struct PruningWork {
  std::vector<double> nodevec, nodescale, branchvec, branchscale;  // forward pass
  std::vector<double> outside, outsidescale;                       // backward pass (mode > 0)
  PruningWork() = default;
  PruningWork(int nchar, int ntaxa) { resize(nchar, ntaxa); }
  void resize(int nchar, int ntaxa);
};

// Scaled likelihood s of one pattern under one class and category; the
// likelihood is s * exp(*logscale).  rootfreq (the root's frequency vector)
// is used as given, not normalised.  When mode > 0 the backward recursion
// also writes branch_deriv[v] and branch_deriv_scale[v] for v = 0 .. 2 ntaxa
// - 3 (the derivative with respect to b_v is branch_deriv[v] *
// exp(branch_deriv_scale[v])), reading dP (same layout as P); with mode <= 0
// dP, branch_deriv and branch_deriv_scale are not touched.  Requires ntaxa >= 2.
double lik_deriv_site_1rate(int nchar, int ntaxa, const int* states, const double* rootfreq,
                            const double* utreec, const double* P, const double* dP, double* branch_deriv,
                            double* branch_deriv_scale, double* logscale, int mode);

// The same with caller-provided work arrays (resized as needed); after the
// call they hold this pattern's forward (and, mode > 0, backward) vectors.
double lik_deriv_site_1rate(int nchar, int ntaxa, const int* states, const double* rootfreq,
                            const double* utreec, const double* P, const double* dP, double* branch_deriv,
                            double* branch_deriv_scale, double* logscale, int mode, PruningWork& work);

}  // namespace lnl
