#include "engine/transition.hpp"

#include <cmath>
#include <cstring>

#include "models/rate_matrix.hpp"

namespace lnl {

namespace {

void set_identity(int n, double* P) {
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) P[i * n + j] = i == j ? 1.0 : 0.0;
}

// The exponentials of the spectral formula and whether the identity was
// taken out of them (short times: expm1 in place of exp).
bool spectral_exponentials(int n, const double* lambda, double t, double* expt) {
  double largest = 0.0;
  for (int m = 0; m < n; ++m) largest = std::fmax(largest, std::fabs(lambda[m]));
  if (std::fabs(t) * largest < kShortTime) {
    for (int m = 0; m < n; ++m) expt[m] = std::expm1(t * lambda[m]);
    return true;
  }
  for (int m = 0; m < n; ++m) expt[m] = std::exp(t * lambda[m]);
  if (std::fabs(t * lambda[0]) > kStationaryDrift) expt[0] = 1.0;
  return false;
}

// Divides every column of P by its sum (the columns of exp(Q t) sum to 1;
// this keeps rounding from piling up over many squarings).
void normalise_columns(int n, double* P) {
  for (int j = 0; j < n; ++j) {
    double sum = 0.0;
    for (int i = 0; i < n; ++i) sum += P[i * n + j];
    for (int i = 0; i < n; ++i) P[i * n + j] = P[i * n + j] / sum;
  }
}


}  // namespace

// Vectorised over j where the CPU has AVX2: each lane does the same
// operations in the same order, never fused, so every build gives the same
// bits.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("avx2", "default")))
#endif
void multiply_matrices(int n, const double* A, const double* B, double* C) {
  double acc[kMaxStates];
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) acc[j] = 0.0;
    for (int k = 0; k < n; ++k) {
      const double a = A[i * n + k];
      const double* row = B + k * n;
      for (int j = 0; j < n; ++j) acc[j] += a * row[j];
    }
    for (int j = 0; j < n; ++j) C[i * n + j] = acc[j];
  }
}

bool spectral_formula(int nchar, const double* lambda, double t) {
  if (t == 0.0) return false;
  double largest = 0.0;
  for (int m = 0; m < nchar; ++m) largest = std::fmax(largest, std::fabs(lambda[m]));
  if (std::fabs(t) * largest < kShortTime) return false;
  return !(nchar > 0 && std::fabs(t * lambda[0]) > kStationaryDrift);
}

bool series_route(int nchar, const double* fr) {
  for (int i = 0; i < nchar; ++i)
    if (!(fr[i] >= kSeriesMinFreq)) return true;
  return false;
}

void Mij_nod(int nchar, const double* freqs, const double* W, const double* lambda, double* Pout, double t) {
  if (nchar < 1) return;
  const int n = nchar;
  if (t == 0.0) {
    set_identity(n, Pout);
    return;
  }
  double expt[kMaxStates];
  const bool shifted = spectral_exponentials(n, lambda, t, expt);
  for (int j = 0; j < n; ++j) {
    for (int i = 0; i <= j; ++i) {
      // Each unordered pair of states is summed once; both triangles follow.
      double a = 0.0;
      for (int m = 0; m < n; ++m) a += W[m * n + j] * W[m * n + i] * expt[m];
      if (i < j) Pout[j * n + i] = a / freqs[i];
      Pout[i * n + j] = a / freqs[j];
    }
  }
  if (shifted)
    for (int i = 0; i < n; ++i) Pout[i * n + i] = 1.0 + Pout[i * n + i];
}

void Mijdp(int nchar, const double* freqs, const double* W, const double* lambda, double* Pout, double* dPout,
           double t) {
  if (nchar < 1) return;
  const int n = nchar;
  double expt[kMaxStates];
  double dexpt[kMaxStates];
  bool shifted = false;
  if (t == 0.0) {
    for (int m = 0; m < n; ++m) expt[m] = dexpt[m] = 1.0;
  } else {
    shifted = spectral_exponentials(n, lambda, t, expt);
    for (int m = 0; m < n; ++m) dexpt[m] = shifted ? std::exp(t * lambda[m]) : expt[m];
  }
  for (int j = 0; j < n; ++j) {
    for (int i = 0; i <= j; ++i) {
      double a = 0.0;
      double d = 0.0;
      for (int m = 0; m < n; ++m) {
        const double w = W[m * n + j] * W[m * n + i];
        const double term = w * expt[m];
        a += term;
        d += (shifted ? w * dexpt[m] : term) * lambda[m];
      }
      if (i < j) {
        Pout[j * n + i] = a / freqs[i];
        dPout[j * n + i] = d / freqs[i];
      }
      Pout[i * n + j] = a / freqs[j];
      dPout[i * n + j] = d / freqs[j];
    }
  }
  if (t == 0.0) set_identity(n, Pout);
  if (shifted)
    for (int i = 0; i < n; ++i) Pout[i * n + i] = 1.0 + Pout[i * n + i];
}

void Mgenerator(int nchar, const double* exchange, const double* fr, double* Q) {
  const int n = nchar;
  for (int k = 0; k < n; ++k)
    for (int c = 0; c < n; ++c) Q[k * n + c] = k == c ? 0.0 : exchange[k * n + c] * fr[k];
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
      if (j != i) Q[i * n + i] -= Q[j * n + i];
  double mu = 0.0;
  for (int i = 0; i < n; ++i) mu -= fr[i] * Q[i * n + i];
  // A frequency of 0 (or one lost to underflow) leaves a state that nothing
  // enters; like the eigenvectors in that case, the matrix is NaN, so that
  // the evaluation reports it instead of a likelihood of 0.
  for (int i = 0; i < n; ++i)
    if (!(fr[i] > 0.0 && fr[i] <= 1.0)) mu = std::nan("");
  for (int e = 0; e < n * n; ++e) Q[e] /= mu;
}

void Mij_series(int nchar, const double* Q, const double* fr, double t, double* Pout, double* dPout) {
  if (nchar < 1) return;
  const int n = nchar;
  const int nn = n * n;
  if (t == 0.0 || std::isnan(t)) {
    set_identity(n, Pout);
    if (std::isnan(t))
      for (int e = 0; e < nn; ++e) Pout[e] = t;
    if (dPout != nullptr) std::memcpy(dPout, Q, sizeof(double) * nn);
    return;
  }
  // q: the largest rate out of a state; B = (Q + q I) tau is non-negative.
  double q = 0.0;
  for (int j = 0; j < n; ++j) q = std::fmax(q, -Q[j * n + j]);
  if (!std::isfinite(q * t)) {
    // An infinite time (or one so long that q t overflows): equilibrium.
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) Pout[i * n + j] = fr[i];
    if (dPout != nullptr)
      for (int e = 0; e < nn; ++e) dPout[e] = 0.0;
    return;
  }
  int squarings = 0;
  double tau = t;
  while (q * std::fabs(tau) > kSeriesStep) {
    tau *= 0.5;
    ++squarings;
  }
  const double x = q * tau;
  double B[kMaxStates * kMaxStates];
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) B[i * n + j] = i == j ? (Q[i * n + i] + q) * tau : Q[i * n + j] * tau;
  // Degree of the series: terms x^k / k! fall below kSeriesTail.
  int degree = 0;
  for (double term = 1.0; term > kSeriesTail && degree < 40;) {
    ++degree;
    term *= std::fabs(x) / degree;
  }
  // Horner: X = I + B (I + B/2 (I + ... (I + B/degree))), then e^{-x} X.
  double X[kMaxStates * kMaxStates];
  double Y[kMaxStates * kMaxStates];
  set_identity(n, X);
  for (int k = degree; k >= 1; --k) {
    multiply_matrices(n, B, X, Y);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) X[i * n + j] = (i == j ? 1.0 : 0.0) + Y[i * n + j] / k;
  }
  const double shift = std::exp(-x);
  for (int e = 0; e < nn; ++e) X[e] *= shift;
  normalise_columns(n, X);
  for (int s = 0; s < squarings; ++s) {
    multiply_matrices(n, X, X, Y);
    normalise_columns(n, Y);
    std::memcpy(X, Y, sizeof(double) * nn);
  }
  std::memcpy(Pout, X, sizeof(double) * nn);
  if (dPout != nullptr) multiply_matrices(n, Q, X, dPout);
}

void Mdecompose(int nchar, const double* exchange, double* freqs, double* work, double* W, double* Lam, double* Q) {
  GetWLam(nchar, exchange, freqs, work, W, Lam);
  Mgenerator(nchar, exchange, freqs, Q);
}

void Mtransition(const RateSystem& rs, double t, double* Pout, double* dPout, SpectralKernel spectral) {
  if (series_route(rs.nchar, rs.fr)) {
    Mij_series(rs.nchar, rs.Q, rs.fr, t, Pout, dPout);
  } else if (dPout != nullptr) {
    Mijdp(rs.nchar, rs.fr, rs.W, rs.Lam, Pout, dPout, t);
  } else {
    spectral(rs.nchar, rs.fr, rs.W, rs.Lam, Pout, t);
  }
}

void Mmake_rt_mix(int nchar, int ntaxa, const double* utreec, int nclass, double* nodefreqs,
                  const double* exchange, int ncatG, const double* rates, double* P, double* dP, int mode) {
  if (nclass <= 0 || ntaxa - 1 <= 0) return;
  const int n = nchar;
  const std::size_t nn = static_cast<std::size_t>(n) * n;
  const int nnode = 2 * ntaxa - 1;
  double work[kMaxStates * kMaxStates];
  double W[kMaxStates * kMaxStates];
  double lambda[kMaxStates];
  double Q[kMaxStates * kMaxStates];
  for (int c = 0; c < nclass; ++c) {
    for (int r = 0; r < ntaxa - 1; ++r) {
      for (int side = 0; side < 2; ++side) {
        const int v = static_cast<int>(utreec[4 * r + side]);
        const double b = utreec[4 * r + 2 + side];
        double* freqs = nodefreqs + (static_cast<std::size_t>(c) * nnode + v) * n;
        Mdecompose(n, exchange, freqs, work, W, lambda, Q);
        const RateSystem rs{n, freqs, W, lambda, Q};
        for (int g = 0; g < ncatG; ++g) {
          const double t = rates[g] * b;
          const std::size_t at = transition_run_offset(n, ntaxa, ncatG, c, g) + v * nn;
          if (mode <= 0) {
            Mtransition(rs, t, P + at, nullptr);
          } else {
            Mtransition(rs, t, P + at, dP + at);
            // Chain rule: P depends on the branch length only through t.
            for (std::size_t e = 0; e < nn; ++e) dP[at + e] *= rates[g];
          }
        }
      }
    }
  }
}

}  // namespace lnl
