#include "engine/transition.hpp"

#include <cmath>

#include "models/rate_matrix.hpp"

namespace lnl {

void Mij_nod(int nchar, const double* freqs, const double* W, const double* lambda, double* Pout, double t) {
  if (nchar < 1) return;
  const int n = nchar;
  double expt[kMaxStates];
  for (int m = 0; m < n; ++m) expt[m] = std::exp(t * lambda[m]);
  for (int j = 0; j < n; ++j) {
    for (int i = 0; i <= j; ++i) {
      // Each unordered pair of states is summed once; both triangles follow.
      double a = 0.0;
      for (int m = 0; m < n; ++m) a += W[m * n + j] * W[m * n + i] * expt[m];
      if (i < j) Pout[j * n + i] = a / freqs[i];
      Pout[i * n + j] = a / freqs[j];
    }
  }
}

void Mijdp(int nchar, const double* freqs, const double* W, const double* lambda, double* Pout, double* dPout,
           double t) {
  if (nchar < 1) return;
  const int n = nchar;
  double expt[kMaxStates];
  for (int m = 0; m < n; ++m) expt[m] = std::exp(t * lambda[m]);
  for (int j = 0; j < n; ++j) {
    for (int i = 0; i <= j; ++i) {
      double a = 0.0;
      double d = 0.0;
      for (int m = 0; m < n; ++m) {
        const double term = W[m * n + j] * W[m * n + i] * expt[m];
        a += term;
        d += term * lambda[m];
      }
      if (i < j) {
        Pout[j * n + i] = a / freqs[i];
        dPout[j * n + i] = d / freqs[i];
      }
      Pout[i * n + j] = a / freqs[j];
      dPout[i * n + j] = d / freqs[j];
    }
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
  for (int c = 0; c < nclass; ++c) {
    for (int r = 0; r < ntaxa - 1; ++r) {
      for (int side = 0; side < 2; ++side) {
        const int v = static_cast<int>(utreec[4 * r + side]);
        const double b = utreec[4 * r + 2 + side];
        double* freqs = nodefreqs + (static_cast<std::size_t>(c) * nnode + v) * n;
        GetWLam(n, exchange, freqs, work, W, lambda);
        for (int g = 0; g < ncatG; ++g) {
          const double t = rates[g] * b;
          const std::size_t at = transition_run_offset(n, ntaxa, ncatG, c, g) + v * nn;
          if (mode <= 0) {
            Mij_nod(n, freqs, W, lambda, P + at, t);
          } else {
            Mijdp(n, freqs, W, lambda, P + at, dP + at, t);
            // Chain rule: P depends on the branch length only through t.
            for (std::size_t e = 0; e < nn; ++e) dP[at + e] *= rates[g];
          }
        }
      }
    }
  }
}

}  // namespace lnl
