// Construction, normalisation and spectral decomposition of a reversible
// rate matrix of at most 20 states.
#pragma once

namespace lnl {

// Builds the rate matrix of the exchangeabilities `exchange` (n x n,
// row-major, symmetric) and the frequencies `freqs` (n doubles, normalised
// to sum 1 in place), scales it to mean rate 1 and decomposes it.  `work`
// has room for at least 400 doubles.  On return `Lam` (n doubles) holds the
// eigenvalues in descending order and `W` (n x n, row-major) the scaled
// eigenvectors.
void GetWLam(int n, const double* exchange, double* freqs, double* work, double* W, double* Lam);

// The same decomposition for a ready rate matrix `rate_matrix` (n x n,
// row-major) with equilibrium frequencies `freqs` (normalised in place).
void Q2frWLam(int n, const double* rate_matrix, double* freqs, double* W, double* Lam);

}  // namespace lnl
