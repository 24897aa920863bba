// The backward recursion and the branch-length derivatives of one pattern,
// class and rate category.
//
// Outside vector B_c of non-root node c, indexed by the state j of c's parent:
// B_c[j] * exp(sigma(B_c)) is the probability of every tip state outside the
// subtree below c together with state j at c's parent (root distribution
// included), so that for every non-root c
//   sum_j B_c[j] F_c[j] exp(sigma(B_c) + sigma(F_c)) = pattern likelihood.
// Arrays: outside (2 ntaxa - 2) x nchar, row c for node c; outsidescale
// 2 ntaxa - 2.  The other arrays are those of forward_probs (pruning.hpp).
#pragma once

namespace lnl {

// Outside vectors of every non-root node, from the root down (rows in
// reverse table order).  branchvec / branchscale are the forward pass's.
void backward_probs(int nchar, int ntaxa, const double* utreec, const double* rootfreq, const double* P,
                    const double* branchvec, const double* branchscale, double* outside, double* outsidescale);

// Outside vector and scale of node c, a child of the non-root internal node
// v, whose sibling has branch vector Fsib (scale scale_sib).  Pv is the
// matrix of the branch above v; v's own outside vector is read from the same
// arrays.
void bprob_edge(int nchar, int v, int c, const double* Pv, const double* Fsib, double scale_sib, double* outside,
                double* outsidescale);

// Derivative, in scaled form, of the pattern likelihood with respect to the
// branch above tip v (state code x; missing data gives exactly 0 with scale 0).
void Mfn_tedge_site(int nchar, int x, const double* dPv, const double* Bv, double scale_Bv, double* deriv,
                    double* deriv_scale);

// The same for the branch above internal node v with node vector Lv.
void Mfn_iedge_site(int nchar, const double* dPv, const double* Lv, double scale_Lv, const double* Bv,
                    double scale_Bv, double* deriv, double* deriv_scale);

// Runs backward_probs (into the caller's outside / outsidescale arrays) and
// writes branch_deriv[v], branch_deriv_scale[v] for v = 0 .. 2 ntaxa - 3:
// the derivative of the pattern likelihood with respect to b_v is
// branch_deriv[v] * exp(branch_deriv_scale[v]).
void lik_deriv_calc(int nchar, int ntaxa, const int* states, const double* rootfreq, const double* utreec,
                    const double* P, const double* dP, const double* nodevec, const double* nodescale,
                    const double* branchvec, const double* branchscale, double* branch_deriv,
                    double* branch_deriv_scale, double* outside, double* outsidescale);

// As above with the outside arrays allocated for the call.
void lik_deriv_calc(int nchar, int ntaxa, const int* states, const double* rootfreq, const double* utreec,
                    const double* P, const double* dP, const double* nodevec, const double* nodescale,
                    const double* branchvec, const double* branchscale, double* branch_deriv,
                    double* branch_deriv_scale);

}  // namespace lnl
