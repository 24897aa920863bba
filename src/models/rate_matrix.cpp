#include "models/rate_matrix.hpp"

#include <cmath>

#include "models/eigen.hpp"

namespace lnl {

namespace {

// Largest number of states: the size of the fixed local scratch below.
constexpr int kMaxStates = 20;
constexpr int kWorkSize = kMaxStates * kMaxStates;

}  // namespace

void GetWLam(int n, const double* exchange, double* freqs, double* work, double* W, double* Lam) {
  // work(k, c) is the rate from state c to state k: column c holds the rates
  // out of c, and the diagonal makes every column sum to 0.
  for (int k = 0; k < n; ++k) {
    for (int c = 0; c < n; ++c) work[k * n + c] = exchange[k * n + c] * freqs[k];
  }
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      if (j != i) work[i * n + i] -= work[j * n + i];
    }
  }
  double mu = 0.0;
  for (int i = 0; i < n; ++i) mu -= freqs[i] * work[i * n + i];
  // The whole scratch area is scaled, whatever n is.
  for (int k = 0; k < kWorkSize; ++k) work[k] /= mu;
  Q2frWLam(n, work, freqs, W, Lam);
}

void Q2frWLam(int n, const double* rate_matrix, double* freqs, double* W, double* Lam) {
  auto M = [rate_matrix, n](int r, int c) { return rate_matrix[r * n + c]; };

  // M(j, i) / M(i, j) = pi(j) / pi(i), so this is pi(i) / sum(pi).
  for (int i = 0; i < n; ++i) {
    double sum = 1.0;
    for (int j = 0; j < n; ++j) {
      if (j != i) sum += M(j, i) / M(i, j);
    }
    freqs[i] = 1.0 / sum;
  }

  // Symmetrised matrix; its eigenvectors end up in its columns.
  double A[kWorkSize];
  double offdiag[kMaxStates];
  for (int k = 0; k < n; ++k) {
    for (int c = 0; c < n; ++c) A[k * n + c] = M(k, c) * std::sqrt(freqs[c]) / std::sqrt(freqs[k]);
  }
  HouseholderRealSym(A, n, Lam, offdiag);
  EigenTridagQLImplicit(Lam, offdiag, n, A);  // status deliberately ignored
  EigenSort(Lam, A, n);

  for (int k = 0; k < n; ++k) {
    for (int c = 0; c < n; ++c) W[k * n + c] = std::sqrt(freqs[c]) * A[c * n + k];
  }

  // Rescale the eigenvalues to mean rate 1 under the normalised frequencies.
  double mu2 = 0.0;
  for (int c = 0; c < n; ++c) {
    for (int k = 0; k < n; ++k) mu2 -= Lam[k] * (W[k * n + c] * W[k * n + c]);
  }
  for (int k = 0; k < n; ++k) Lam[k] /= mu2;
}

}  // namespace lnl
