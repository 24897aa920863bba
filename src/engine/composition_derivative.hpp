// The derivative of S with respect to the frequency vector of one non-root
// node, from the derivatives of S with respect to the transition matrices of
// the branch above it.
//
// The branch above v carries, in rate category g, P_g = exp(R t_g), R the
// rate matrix of the exchangeabilities E and pi = f / sum f (f the vector as
// given), scaled to mean rate 1:
//   Q[k][m] = E[k][m] pi_k (k != m, the rate from m to k),
//   Q[m][m] = - sum_{k != m} Q[k][m],  mu = - sum_m pi_m Q[m][m],  R = Q / mu.
// Given A_g = dS/dP_g (child state as row, as P is stored), this makes
// G = sum_g dS/dR through the exponential, then dS/dpi and dS/df:
//   dS/dpi_a = sum_{m != a} (G[a][m] - G[m][m]) E[a][m] / mu
//              - <G, Q> sum_{m != a} (E[m][a] pi_m + pi_m E[a][m]) / mu^2,
//   dS/df_a  = (dS/dpi_a - sum_b pi_b dS/dpi_b) / sum f.
//
// Two ways through the exponential, chosen by the smallest entry of pi:
//  * the eigenbasis of R, R = V diag(l) V^{-1} with V = W^T (W the scaled
//    eigenvectors of GetWLam) and V^{-1} = W Pi^{-1}:
//      G_g = Pi^{-1} W^T [(W A_g Pi^{-1} W^T) o F_g] W,
//    F_g[k][m] the divided difference of exp(l t_g) at the eigenvalue pair
//    ((exp(l_k t) - exp(l_m t)) / (l_k - l_m), t exp(l_k t) when they are
//    equal, computed as t exp(l t) expm1(d) / d with l the larger of the
//    two, d <= 0, which neither overflows nor cancels).  Its divisions by
//    pi lose digits for small entries, as the spectral formula does.
//  * for a vector with an entry below kDerivativeSeriesMinFreq, the series
//    of the rate matrix itself, as the series route of transition.hpp makes
//    P: G_g^T = int_0^t exp(R u) A_g^T exp(R (t - u)) du is the upper right
//    block of exp([[R, A_g^T], [0, R]] t), a Taylor series of the block
//    matrix with R shifted to be non-negative over a step of at most
//    1/8 of the largest rate, then squaring
//    ([[X, Y], [0, X]]^2 = [[X^2, X Y + Y X], [0, X^2]]).  Its terms carry
//    the signs of A only, so the rare states keep their relative precision.
#pragma once

#include "engine/transition.hpp"

namespace lnl {

// Below this smallest normalised entry the composition derivative takes the
// series of the rate matrix: above it the eigenbasis keeps about 1e-9
// relative accuracy on every entry of dS/df (tests/likelihood, against a
// high-precision reference), and costs a twentieth as much.
inline constexpr double kDerivativeSeriesMinFreq = 1e-7;

// dS/df of one vector (nchar entries into out).  rs: the decomposition of
// its normalised vector (Mdecompose: fr, W, Lam, Q); given: the vector as
// given (its sum divides); times[g] = r_g b for the K categories; A: K
// matrices of nchar x nchar, dS/dP_g.  nchar <= 20.
void composition_vector_gradient(const RateSystem& rs, const double* exchange, const double* given, int K,
                                 const double* times, const double* A, double* out);

// G = sum_g dS/dR alone (nchar x nchar into G), by the route named: the
// eigenbasis (series false) or the series of the rate matrix.
void rate_matrix_gradient(const RateSystem& rs, int K, const double* times, const double* A, bool series, double* G);

}  // namespace lnl
