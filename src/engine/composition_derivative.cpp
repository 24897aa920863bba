#include "engine/composition_derivative.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace lnl {

namespace {

constexpr int kMax = kMaxStates;

// G += dS/dR of one category through exp(R t) by the series of the block
// matrix [[R, A^T], [0, R]]: its upper right block, transposed.
void series_category(int n, const double* R, double t, const double* A, double* G) {
  if (t == 0.0) return;  // P(0) = I whatever R is
  const int nn = n * n;
  double q = 0.0;
  for (int j = 0; j < n; ++j) q = std::fmax(q, -R[j * n + j]);
  int squarings = 0;
  double tau = t;
  while (q * std::fabs(tau) > kSeriesStep && squarings < 1100) {
    tau *= 0.5;
    ++squarings;
  }
  const double x = q * tau;
  double B[kMax * kMax], E[kMax * kMax];
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      B[i * n + j] = i == j ? (R[i * n + i] + q) * tau : R[i * n + j] * tau;
      E[i * n + j] = A[j * n + i] * tau;
    }
  int degree = 0;
  for (double term = 1.0; term > kSeriesTail && degree < 40;) {
    ++degree;
    term *= std::fabs(x) / degree;
  }
  // Horner on the block matrix: X <- I + B X / k, Y <- (B Y + E X) / k.
  double X[kMax * kMax], Y[kMax * kMax], T1[kMax * kMax], T2[kMax * kMax];
  for (int e = 0; e < nn; ++e) {
    X[e] = 0.0;
    Y[e] = 0.0;
  }
  for (int i = 0; i < n; ++i) X[i * n + i] = 1.0;
  for (int k = degree; k >= 1; --k) {
    multiply_matrices(n, B, Y, T1);
    multiply_matrices(n, E, X, T2);
    for (int e = 0; e < nn; ++e) Y[e] = (T1[e] + T2[e]) / k;
    multiply_matrices(n, B, X, T1);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) X[i * n + j] = (i == j ? 1.0 : 0.0) + T1[i * n + j] / k;
  }
  const double shift = std::exp(-x);
  for (int e = 0; e < nn; ++e) {
    X[e] *= shift;
    Y[e] *= shift;
  }
  for (int s = 0; s < squarings; ++s) {
    multiply_matrices(n, X, Y, T1);
    multiply_matrices(n, Y, X, T2);
    for (int e = 0; e < nn; ++e) Y[e] = T1[e] + T2[e];
    multiply_matrices(n, X, X, T1);
    std::memcpy(X, T1, sizeof(double) * nn);
  }
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) G[i * n + j] += Y[j * n + i];
}

// G = sum_g dS/dR in the eigenbasis; every product summed over its inner
// index ascending from 0.0.
void eigen_gradient(const RateSystem& rs, int K, const double* times, const double* A, double* G) {
  const int n = rs.nchar;
  const double* W = rs.W;
  const double* lam = rs.Lam;
  const double* pi = rs.fr;
  const int nn = n * n;
  double WT[kMax * kMax] = {};
  for (int k = 0; k < n; ++k)
    for (int j = 0; j < n; ++j) WT[j * n + k] = W[k * n + j];
  // Msum = sum_g (W A_g Pi^{-1} W^T) o F_g.
  double Msum[kMax * kMax] = {};
  double T1[kMax * kMax], M[kMax * kMax], F[kMax * kMax] = {}, tex[kMax];
  for (int g = 0; g < K; ++g) {
    const double t = times[g];
    multiply_matrices(n, W, A + g * nn, T1);
    for (int k = 0; k < n; ++k)
      for (int j = 0; j < n; ++j) T1[k * n + j] = T1[k * n + j] / pi[j];
    multiply_matrices(n, T1, WT, M);
    // The divided differences, symmetric in the pair: t exp(l t) of the
    // larger exponent times expm1(d) / d.
    for (int k = 0; k < n; ++k) tex[k] = t * std::exp(lam[k] * t);
    for (int k = 0; k < n; ++k)
      for (int m = k; m < n; ++m) {
        const double at = lam[k] * t, bt = lam[m] * t;
        const double hi = at >= bt ? tex[k] : tex[m];
        const double d = std::min(at, bt) - std::max(at, bt);
        const double f = d == 0.0 ? hi : hi * (std::expm1(d) / d);
        F[k * n + m] = f;
        F[m * n + k] = f;
      }
    for (int e = 0; e < nn; ++e) Msum[e] += M[e] * F[e];
  }
  // G = Pi^{-1} W^T Msum W.
  double T2[kMax * kMax];
  multiply_matrices(n, Msum, W, T2);
  multiply_matrices(n, WT, T2, G);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) G[i * n + j] = G[i * n + j] / pi[i];
}

}  // namespace

void rate_matrix_gradient(const RateSystem& rs, int K, const double* times, const double* A, bool series, double* G) {
  const int n = rs.nchar;
  if (!series) {
    eigen_gradient(rs, K, times, A, G);
    return;
  }
  for (int e = 0; e < n * n; ++e) G[e] = 0.0;
  for (int g = 0; g < K; ++g) series_category(n, rs.Q, times[g], A + static_cast<std::size_t>(g) * n * n, G);
}

void composition_vector_gradient(const RateSystem& rs, const double* exchange, const double* given, int K,
                                 const double* times, const double* A, double* out) {
  const int n = rs.nchar;
  const double* pi = rs.fr;
  bool series = false;
  for (int a = 0; a < n; ++a) series = series || !(pi[a] >= kDerivativeSeriesMinFreq);
  double G[kMax * kMax];
  rate_matrix_gradient(rs, K, times, A, series, G);

  // Through R = Q / mu to pi, then through pi = f / sum f.
  auto E = [exchange, n](int k, int m) { return exchange[k * n + m]; };
  double mu = 0.0, GQ = 0.0;
  for (int m = 0; m < n; ++m)
    for (int k = 0; k < n; ++k)
      if (k != m) {
        const double q = E(k, m) * pi[k];
        mu += pi[m] * q;
        GQ += (G[k * n + m] - G[m * n + m]) * q;
      }
  double gpi[kMax];
  double mean = 0.0;
  for (int a = 0; a < n; ++a) {
    double direct = 0.0, dmu = 0.0;
    for (int m = 0; m < n; ++m) {
      if (m == a) continue;
      direct += (G[a * n + m] - G[m * n + m]) * E(a, m);
      dmu += E(m, a) * pi[m] + pi[m] * E(a, m);
    }
    gpi[a] = direct / mu - GQ * dmu / (mu * mu);
    mean += pi[a] * gpi[a];
  }
  double sum = 0.0;
  for (int a = 0; a < n; ++a) sum += given[a];
  for (int a = 0; a < n; ++a) out[a] = (gpi[a] - mean) / sum;
}

}  // namespace lnl
