// Construction, normalisation and spectral decomposition of a reversible
// rate matrix of at most 20 states.
#pragma once

namespace lnl {

// Builds the rate matrix of the exchangeabilities `exchange` (n x n,
// row-major, symmetric, zero diagonal) and the frequencies `freqs` (n
// doubles, all positive), scales it to mean rate 1 and decomposes it.
// `work` (at least 400 doubles, all 400 of which are scaled) receives the
// normalised rate matrix transposed: entry (k, c) is the rate from c to k.
// On return `freqs` is normalised to sum 1 in place, `Lam` (n doubles) holds
// the eigenvalues in descending order (Lam[0] = 0 up to rounding) and `W`
// (n x n, row-major) the scaled eigenvectors, W[k][c] = sqrt(fr(c)) u_k(c),
// so that P(i, j; t) = (1 / fr(i)) sum_k W[k][i] W[k][j] exp(Lam[k] t).
// n is at most 20; nothing is allocated.
void GetWLam(int n, const double* exchange, double* freqs, double* work, double* W, double* Lam);

// The decomposition of a normalised rate matrix `rate_matrix` in the layout
// of GetWLam's work matrix (read only).  Writes the equilibrium frequencies,
// recovered from the matrix itself, into `freqs`, and W and Lam as above.
void Q2frWLam(int n, const double* rate_matrix, double* freqs, double* W, double* Lam);

}  // namespace lnl
