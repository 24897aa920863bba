#include "likelihood/mixture_checks.hpp"

#include <cmath>
#include <string>
#include <vector>

#include "engine/pruning.hpp"
#include "engine/transition.hpp"
#include "models/gamma.hpp"
#include "support/error.hpp"

namespace lnl {

void check_mixture_arguments(int nchar, int ntaxa, int nclass, int ncatG) {
  if (nclass < 1) fail(1, "fmix_garp_lnld: the number of classes must be at least 1 (nclass=%i)\n", nclass);
  if (ncatG < 2) fail(1, "fmix_garp_lnld: the number of gamma categories must be at least 2 (ncatG=%i)\n", ncatG);
  if (ntaxa < 2) fail(1, "fmix_garp_lnld: the tree needs at least 2 taxa (ntaxa=%i)\n", ntaxa);
  if (nchar < 1 || nchar > kMaxStates)
    fail(1, "fmix_garp_lnld: the number of states must be from 1 to %i (nchar=%i)\n", kMaxStates, nchar);
}

void check_gamma_shape(double alpha) {
  if (std::isnan(alpha) || (alpha > -1.0 && alpha <= 0.0)) {
    const std::string msg = strprintf("gamma shape alpha must be positive (alpha=%g)", alpha);
    error2(msg.c_str());
  }
}

void mixture_gamma_categories(double alpha, int ncatG, double* probs, double* rates) {
  DiscreteGamma(probs, rates, ncatG, alpha, alpha);
  bool ok = std::isfinite(rates[0]) && rates[0] >= 0.0;
  for (int k = 1; k < ncatG && ok; ++k) ok = std::isfinite(rates[k]) && rates[k] > rates[k - 1];
  if (!ok) {
    const std::string msg =
        strprintf("gamma shape alpha=%g gives rate categories that are not finite and increasing", alpha);
    error2(msg.c_str());
  }
}

namespace {

// Step of the forward difference that gives the alpha derivative of the
// category rates.
constexpr double kAlphaStep = 1e-6;

}  // namespace

void mixture_rate_derivatives(double alpha, int ncatG, const double* rates, double* drates) {
  std::vector<double> probs_plus(ncatG), rates_plus(ncatG);
  DiscreteGamma(probs_plus.data(), rates_plus.data(), ncatG, alpha + kAlphaStep, alpha + kAlphaStep);
  for (int k = 0; k < ncatG; ++k) drates[k] = (rates_plus[k] - rates[k]) / kAlphaStep;
}

void clear_gradient(int gmode, int ntaxa, int nclass, double* gradient) {
  if (gmode <= 0) return;
  const int nbranch = 2 * ntaxa - 2;
  const int filled = gmode == 1 ? nbranch : (gmode == 2 ? nbranch + 1 : nbranch + 1 + nclass);
  for (int s = 0; s < filled; ++s) gradient[s] = 0.0;
}

long long total_sites(int npatt, const int* pattern_count) {
  long long total = 0;
  for (int i = 0; i < npatt; ++i) total += pattern_count[i];
  return total;
}

std::vector<char> counted_classes(int nclass, const double* weights) {
  std::vector<char> counted(static_cast<std::size_t>(nclass), 0);
  bool any = false;
  for (int c = 0; c < nclass; ++c) {
    counted[c] = weights[c] != 0.0;
    any = any || counted[c];
  }
  if (!any) counted.assign(static_cast<std::size_t>(nclass), 1);
  return counted;
}

void check_pattern_lnl(int nchar, int ntaxa, int npatt, const int* patterns, const double* utreec, int nclass,
                       const double* nodefreqs, const double* weights, const double* exchange, int ncatG,
                       const double* rates, const double* pattern_lnl) {
  int bad = -1;
  for (int i = 0; i < npatt && bad < 0; ++i)
    if (std::isnan(pattern_lnl[i]) || pattern_lnl[i] == HUGE_VAL) bad = i;
  if (bad < 0) return;

  const int n = nchar;
  const int nnode = 2 * ntaxa - 1;
  const int nbranch = nnode - 1;
  const std::size_t nn = static_cast<std::size_t>(n) * n;
  const std::vector<char> counted = counted_classes(nclass, weights);
  std::vector<double> P(static_cast<std::size_t>(ncatG) * nbranch * nn);
  std::vector<int> states(static_cast<std::size_t>(ntaxa));
  for (int j = 0; j < ntaxa; ++j) states[j] = patterns[static_cast<std::size_t>(j) * npatt + bad];
  double fr[kMaxStates], work[kMaxStates * kMaxStates], W[kMaxStates * kMaxStates], Lam[kMaxStates],
      Q[kMaxStates * kMaxStates];
  for (int c = 0; c < nclass; ++c) {
    if (!counted[c]) continue;
    for (int r = 0; r < ntaxa - 1; ++r) {
      for (int side = 0; side < 2; ++side) {
        const int v = static_cast<int>(utreec[4 * r + side]);
        if (v < 0 || v >= nbranch) continue;
        const double* f = nodefreqs + (static_cast<std::size_t>(c) * nnode + v) * n;
        for (int k = 0; k < n; ++k) fr[k] = f[k];
        Mdecompose(n, exchange, fr, work, W, Lam, Q);
        const RateSystem rs{n, fr, W, Lam, Q};
        for (int g = 0; g < ncatG; ++g) {
          double* M = P.data() + (static_cast<std::size_t>(g) * nbranch + v) * nn;
          Mtransition(rs, rates[g] * utreec[4 * r + 2 + side], M, nullptr);
          for (std::size_t e = 0; e < nn; ++e)
            if (!std::isfinite(M[e]))
              error2(strprintf("the transition probabilities of class %i on the branch above node %i cannot be "
                               "computed (frequencies or branch length out of range)",
                               c, v)
                         .c_str());
        }
      }
    }
    const double* rootfreq = nodefreqs + (static_cast<std::size_t>(c) * nnode + nnode - 1) * n;
    for (int g = 0; g < ncatG; ++g) {
      double scale = 0.0;
      const double s = lik_deriv_site_1rate(n, ntaxa, states.data(), rootfreq, utreec,
                                            P.data() + static_cast<std::size_t>(g) * nbranch * nn, nullptr, nullptr,
                                            nullptr, &scale, 0);
      if (!std::isfinite(s) || !std::isfinite(scale))
        error2(strprintf("the likelihood of site pattern %i in class %i cannot be computed (root frequencies out of "
                         "range)",
                         bad, c)
                   .c_str());
    }
  }
  error2(strprintf("the likelihood of site pattern %i cannot be computed", bad).c_str());
}

}  // namespace lnl
