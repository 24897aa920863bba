// Transition-probability matrices of one likelihood evaluation.
//
// Orientation used throughout the engine: a stored matrix P has the state at
// the child end of the branch as row and the state at the parent end as
// column, P[i][j] = Prob(child in i | parent in j), row-major (element (i, j)
// at i * n + j).  Every column sums to one.
//
// Block layout (the TransitionBlock and, with derivatives with respect to the
// branch length, the TransitionDerivBlock): nclass x ncatG x (2 ntaxa - 2)
// matrices of n x n doubles, class slowest, then rate category, then node
// (the branch above node v), so the matrices of one class and category form
// one contiguous run indexed by node.
#pragma once

#include <cstddef>

namespace lnl {

// Largest number of states the fixed scratch of the matrix routines holds.
inline constexpr int kMaxStates = 20;

// Offset, in doubles, of the run of matrices of class c and category g.
inline std::size_t transition_run_offset(int nchar, int ntaxa, int ncatG, int c, int g) {
  return (static_cast<std::size_t>(c) * ncatG + g) * (2 * static_cast<std::size_t>(ntaxa) - 2) *
         static_cast<std::size_t>(nchar) * nchar;
}

// Number of doubles of a TransitionBlock.
inline std::size_t transition_block_size(int nchar, int ntaxa, int nclass, int ncatG) {
  return transition_run_offset(nchar, ntaxa, ncatG, nclass, 0);
}

// Builds every transition matrix of one evaluation into P (and, when
// mode > 0, their derivatives with respect to the branch length into dP; dP
// is neither read nor written otherwise and may be null).
//   utreec:    ntaxa - 1 rows of (child1, child2, bl1, bl2).
//   nodefreqs: nclass x (2 ntaxa - 1) x nchar frequencies.  The vector of
//              every non-root node of every class is normalised in place
//              (divided by its sum); the root vectors are not touched.
//   exchange:  nchar x nchar symmetric exchangeabilities.
//   rates:     the ncatG category rates (only the first ncatG are read).
// The branch above node v in category g has time rates[g] * b_v.  One
// decomposition per (class, non-root node) serves all categories.
void Mmake_rt_mix(int nchar, int ntaxa, const double* utreec, int nclass, double* nodefreqs,
                  const double* exchange, int ncatG, const double* rates, double* P, double* dP, int mode);

// P(t)[i][j] = (1 / freqs[j]) * sum_m W[m][i] W[m][j] exp(lambda[m] t), from
// the decomposition of GetWLam (freqs as normalised by it).  nchar <= 20.
void Mij_nod(int nchar, const double* freqs, const double* W, const double* lambda, double* Pout, double t);

// As Mij_nod, and dP(t)/dt into dPout.
void Mijdp(int nchar, const double* freqs, const double* W, const double* lambda, double* Pout, double* dPout,
           double t);

}  // namespace lnl
