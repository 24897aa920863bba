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

// ---------------------------------------------------------------------------
// How one matrix is made.
//
// The spectral formula P(t)[i][j] = (1 / pi_j) sum_m W[m][i] W[m][j]
// exp(lambda_m t) is exact in exact arithmetic, but in doubles it fails in
// two situations, and the matrices are then made another way:
//
//  * Short times.  P(t) - I comes out as a difference of order-1 terms, so
//    an off-diagonal entry of size q t carries an error of about 1e-15 /
//    (q t).  Below kShortTime the identity part is taken out exactly:
//    P(t) = I + (1 / pi_j) sum_m W[m][i] W[m][j] expm1(lambda_m t), and
//    P(0) = I exactly.
//  * Small frequencies.  W[m][c] = sqrt(pi_c) u_m(c) with u_m known to an
//    absolute 1e-16 or so, and the division by pi_j multiplies those errors
//    by sqrt(pi_i / pi_j): the probabilities of and from rare states are
//    then wrong, down to negative values.  A vector with an entry below
//    kSeriesMinFreq has all its matrices made without the eigenvectors, from
//    the rate matrix itself (Mij_series: Taylor series of the shifted,
//    non-negative rate matrix, then squaring; every step adds and multiplies
//    non-negative numbers only, so even the smallest entries keep their
//    relative precision), and dP/dt = Q P(t).
//
// A third, milder case: the stationary eigenvalue lambda_0 is 0 only up to
// rounding (about 1e-16), so for very long times exp(lambda_0 t) drifts
// away from 1 and every column with it; when |lambda_0 t| exceeds
// kStationaryDrift the exponential is taken as exactly 1.
//
// The thresholds come from comparing every route with matrix exponentials
// in high precision (bench/engine/route-accuracy, mpmath), as the largest
// error of any entry relative to that entry, LG exchangeabilities:
//  - spectral formula: about 1e-12 / t for t below 1 (9e-11 at t = 0.01,
//    4.7e-12 at 0.1, 5e-14 at 1); with two entries of 1e-4 in the vector
//    5e-10 at 0.01, of 1e-6 1e-8, of 1e-10 4e-5, of 1e-30 no digit left;
//  - short-time form: 1.6e-12 for every t up to 0.03 (ordinary vectors),
//    1.9e-11 with entries of 1e-4, 2e-10 with 1e-6, 5e-7 with 1e-10;
//  - series route: 1.7e-15 or better for every vector and time measured
//    (entries down to 1e-300, t from 1e-12 to 1e8), except the entries that
//    fall below the normal double range (1e-300 t for t = 1e-12), which keep
//    what precision subnormal numbers have.
// In the site log-likelihoods of tests/likelihood/edge_reference_test.cpp
// these routes give errors of 1e-12 or less.

// Below this value of |t| * max_m |lambda_m| the short-time form is used:
// for LG, branches (times the category rate) below about 0.025, where the
// spectral formula's error passes 4e-11.  Longer branches keep the spectral
// formula and its bits.
inline constexpr double kShortTime = 0.05;

// A vector whose smallest normalised entry is below this goes the series
// route: above it the spectral formula and the short-time form stay within
// about 2e-10 on every entry.  Each series matrix costs 7 to 45
// microseconds against 2 for the spectral formula
// (bench/engine/transition_bench), so the route is kept for the vectors
// that need it.
inline constexpr double kSeriesMinFreq = 1e-4;

// Beyond this |lambda_0 t| the stationary eigenvalue's exponential is taken
// as 1 (at t = 1e8 the spectral formula is off by 5e-9): branches of ordinary
// length, with |lambda_0| about 1e-16, stay below it.
inline constexpr double kStationaryDrift = 1e-14;

// Largest q tau of the Taylor step of the series route: with the shift,
// the series has non-negative terms whose sizes fall by at least 8 per term.
inline constexpr double kSeriesStep = 0.125;

// The series stops at the first term below this (relative to the leading
// term): far below rounding even for the entries between rare states, which
// the later terms can reach through larger intermediate rates (the
// exchangeabilities span a factor of about 1e4).
inline constexpr double kSeriesTail = 1e-22;

// C = A B for n x n matrices (n <= kMaxStates), every entry summed over k
// ascending from 0.
void multiply_matrices(int n, const double* A, const double* B, double* C);

// True when Mij_nod uses the plain spectral formula for time t (not t = 0,
// not a short time, no stationary drift): the cases that a vectorised
// version of the formula may take over.  (Not inline: the AVX2 kernels,
// compiled for that instruction set alone, call it.)
bool spectral_formula(int nchar, const double* lambda, double t);

// True when the matrices of the normalised vector fr are made by the series
// route (an entry below kSeriesMinFreq, or one that is not a number).
bool series_route(int nchar, const double* fr);

// P(t)[i][j] = (1 / freqs[j]) * sum_m W[m][i] W[m][j] exp(lambda[m] t), from
// the decomposition of GetWLam (freqs as normalised by it), with the
// short-time form and the stationary eigenvalue as described above.
// nchar <= 20.
void Mij_nod(int nchar, const double* freqs, const double* W, const double* lambda, double* Pout, double t);

// As Mij_nod, and dP(t)/dt into dPout.
void Mijdp(int nchar, const double* freqs, const double* W, const double* lambda, double* Pout, double* dPout,
           double t);

// The normalised rate matrix of the frequencies fr (which sum to 1) and the
// exchangeabilities, in the layout of GetWLam's work matrix: Q[k][c] is the
// rate from c to k, every column sums to 0, mean rate 1 under fr.  An entry
// of fr that is not in (0, 1] makes every entry NaN.
void Mgenerator(int nchar, const double* exchange, const double* fr, double* Q);

// P(t) = exp(Q t) in the stored orientation (and dP/dt = Q P(t) into dPout
// when it is not null) by the series route; fr (the stationary vector) gives
// the limit of an infinite time.  nchar <= 20.
void Mij_series(int nchar, const double* Q, const double* fr, double t, double* Pout, double* dPout);

// One decomposition as the routes read it: GetWLam's frequencies, W and
// eigenvalues, and Mgenerator's rate matrix.
struct RateSystem {
  int nchar = 0;
  const double* fr = nullptr;
  const double* W = nullptr;
  const double* Lam = nullptr;
  const double* Q = nullptr;
};

// GetWLam followed by Mgenerator: normalises `freqs` in place and fills W
// (n x n), Lam (n) and Q (n x n).  `work` is scratch of at least 400 doubles.
void Mdecompose(int nchar, const double* exchange, double* freqs, double* work, double* W, double* Lam, double* Q);

// The matrix of the spectral formula, as Mij_nod makes it (a faster version
// may stand in where spectral_formula holds).
using SpectralKernel = void (*)(int nchar, const double* freqs, const double* W, const double* lambda, double* Pout,
                                double t);

// P(t) of one decomposition, and dP/dt when dPout is not null, by the route
// its vector and t call for: the series route, or else Mijdp (with dPout) or
// `spectral` (without).
void Mtransition(const RateSystem& rs, double t, double* Pout, double* dPout, SpectralKernel spectral = Mij_nod);

}  // namespace lnl
