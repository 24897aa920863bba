// The mixture log-likelihood and its gradient.
#include "likelihood/mixture.hpp"

#include <cmath>
#include <string>

#include "engine/evaluation_checks.hpp"
#include "engine/pruning.hpp"
#include "engine/transition.hpp"
#include "likelihood/mixture_checks.hpp"
#include "models/gamma.hpp"
#include "support/error.hpp"

namespace lnl {

namespace {

// The largest of get(0) .. get(count - 1): a later value replaces the one
// kept only if it is strictly larger.
template <typename Get>
double largest(int count, Get get) {
  double m = get(0);
  for (int k = 1; k < count; ++k)
    if (get(k) > m) m = get(k);
  return m;
}

}  // namespace

double fmix_garp_lnld(int nchar, int ntaxa, int npatt, const int* patterns, const int* pattern_count,
                      const double* utreec, double alpha, int nclass, double* nodefreqs, const double* weights,
                      const double* exchange, int ncatG, double* gradient, int mode, double* pattern_lnl) {
  check_mixture_arguments(nchar, ntaxa, nclass, ncatG);
  check_gamma_shape(alpha);
  const int gmode = gradient_mode(mode);
  const int n = nchar;
  const int K = ncatG;
  const int nbranch = 2 * ntaxa - 2;
  const int nnode = 2 * ntaxa - 1;
  const int aslot = 2 * ntaxa - 2;
  const int nslot = nbranch + 1;  // per class: every branch, then alpha

  // Category probabilities and rates; in the alpha modes the rate
  // derivatives follow the rates in the same array.
  std::vector<double> probs(K), rates(2 * static_cast<std::size_t>(K));
  mixture_gamma_categories(alpha, K, probs.data(), rates.data());
  double* drates = rates.data() + K;
  if (gmode >= 2) mixture_rate_derivatives(alpha, K, rates.data(), drates);

  const double N = static_cast<double>(total_sites(npatt, pattern_count));

  clear_gradient(gmode, ntaxa, nclass, gradient);

  const std::size_t block = transition_block_size(n, ntaxa, nclass, K);
  std::vector<double> P(block);
  std::vector<double> dP(gmode > 0 ? block : 0);
  Mmake_rt_mix(n, ntaxa, utreec, nclass, nodefreqs, exchange, K, rates.data(), P.data(),
               gmode > 0 ? dP.data() : nullptr, gmode);

  std::vector<int> states(ntaxa);
  std::vector<double> s(K), u(K);
  std::vector<double> class_scaled_lik(nclass), class_log_scale(nclass);
  // Per category: the branch derivatives d and their log scales e.
  std::vector<double> bderiv(gmode > 0 ? static_cast<std::size_t>(K) * nbranch : 0);
  std::vector<double> bscale(bderiv.size());
  std::vector<double> deriv_max(gmode > 0 ? static_cast<std::size_t>(nclass) * nslot : 0);
  std::vector<double> deriv_sum(deriv_max.size());
  PruningWork work(n, ntaxa);

  const std::vector<char> counted = counted_classes(nclass, weights);
  const int rootchild = static_cast<int>(utreec[4 * (ntaxa - 2) + 1]);
  double S = 0.0;
  for (int i = 0; i < npatt; ++i) {
    for (int j = 0; j < ntaxa; ++j) states[j] = patterns[static_cast<std::size_t>(j) * npatt + i];
    for (int c = 0; c < nclass; ++c) {
      if (rootchild != 2 * ntaxa - 3) fail(1, "utreec[1,p]=2p-3 needed for rooted routine\n");
      const double* rootfreq = nodefreqs + (static_cast<std::size_t>(c) * nnode + nnode - 1) * n;
      for (int k = 0; k < K; ++k) {
        const std::size_t run = transition_run_offset(n, ntaxa, K, c, k);
        double* d = gmode > 0 ? bderiv.data() + static_cast<std::size_t>(k) * nbranch : nullptr;
        double* e = gmode > 0 ? bscale.data() + static_cast<std::size_t>(k) * nbranch : nullptr;
        s[k] = lik_deriv_site_1rate(n, ntaxa, states.data(), rootfreq, utreec, P.data() + run,
                                    gmode > 0 ? dP.data() + run : nullptr, d, e, &u[k], gmode, work);
      }
      const double m = largest(K, [&](int k) { return u[k]; });
      double f = 0.0;
      for (int k = 0; k < K; ++k) f += std::exp(u[k] - m) * (probs[k] * s[k]);
      class_log_scale[c] = m;
      class_scaled_lik[c] = f;

      if (gmode > 0) {
        double* dmax = deriv_max.data() + static_cast<std::size_t>(c) * nslot;
        double* dsum = deriv_sum.data() + static_cast<std::size_t>(c) * nslot;
        auto dv = [&](int k, int v) { return bderiv[static_cast<std::size_t>(k) * nbranch + v]; };
        auto ev = [&](int k, int v) { return bscale[static_cast<std::size_t>(k) * nbranch + v]; };
        for (int v = 0; v < nbranch; ++v) {
          dmax[v] = largest(K, [&](int k) { return ev(k, v); });
          double sum = 0.0;
          for (int k = 0; k < K; ++k) sum += std::exp(ev(k, v) - dmax[v]) * (probs[k] * dv(k, v));
          dsum[v] = sum;
        }
        if (gmode >= 2) {
          dmax[aslot] = largest(nbranch, [&](int v) { return dmax[v]; });
          double sum = 0.0;
          for (int k = 0; k < K; ++k) {
            double sigma = 0.0;
            for (int r = 0; r < ntaxa - 1; ++r) {
              for (int side = 0; side < 2; ++side) {
                const int v = static_cast<int>(utreec[4 * r + side]);
                const double b = utreec[4 * r + 2 + side];
                sigma += std::exp(ev(k, v) - dmax[aslot]) * (dv(k, v) * b);
              }
            }
            sum += ((probs[k] * drates[k]) * sigma) / rates[k];
          }
          dsum[aslot] = sum;
        }
      }
    }
    double g = 0.0;
    bool first = true;
    for (int c = 0; c < nclass; ++c) {
      if (counted[c] && (first || class_log_scale[c] > g)) g = class_log_scale[c];
      if (counted[c]) first = false;
    }
    double h = 0.0;
    for (int c = 0; c < nclass; ++c)
      if (counted[c]) h += std::exp(class_log_scale[c] - g) * (weights[c] * class_scaled_lik[c]);
    const double lnl = std::log(h) + g;
    pattern_lnl[i] = lnl;
    const double ni = static_cast<double>(pattern_count[i]);
    S = lnl * ni + S;

    if (gmode > 0) {
      const int R = gmode == 1 ? nbranch : nbranch + 1;
      for (int slot = 0; slot < R; ++slot) {
        double T = 0.0;
        for (int c = 0; c < nclass; ++c) {
          const double ds = deriv_sum[static_cast<std::size_t>(c) * nslot + slot];
          if (ds == 0.0 || !counted[c]) continue;
          T += (ds * weights[c]) * std::exp(deriv_max[static_cast<std::size_t>(c) * nslot + slot] - lnl);
        }
        gradient[slot] = T * ni + gradient[slot];
      }
      if (gmode == 3) {
        for (int c = 0; c < nclass; ++c)
          gradient[nnode + c] = std::exp(class_log_scale[c] - lnl) * (ni * class_scaled_lik[c]) + gradient[nnode + c];
      }
    }
  }
  check_pattern_lnl(n, ntaxa, npatt, patterns, utreec, nclass, nodefreqs, weights, exchange, K, rates.data(),
                    pattern_lnl);
  S = S + N;
  for (int c = 0; c < nclass; ++c) {
    S = S - weights[c] * N;
    if (gmode == 3) gradient[nnode + c] = gradient[nnode + c] - N;
  }
  return S;
}

MixtureResult evaluate_mixture(const MixtureInputs& in, int mode) {
  check_mixture_arguments(in.nchar, in.ntaxa, in.nclass, in.ncatG);
  if (in.npatt < 0) fail(1, "evaluate_mixture: npatt must not be negative (npatt=%i)\n", in.npatt);
  auto need = [](const char* what, std::size_t have, std::size_t want) {
    if (have != want) fail(1, "evaluate_mixture: %s has %zu entries, %zu expected\n", what, have, want);
  };
  const std::size_t nt = static_cast<std::size_t>(in.ntaxa);
  const std::size_t n = static_cast<std::size_t>(in.nchar);
  need("patterns", in.patterns.size(), nt * static_cast<std::size_t>(in.npatt));
  need("pattern_count", in.pattern_count.size(), static_cast<std::size_t>(in.npatt));
  need("utreec", in.utreec.size(), 4 * (nt - 1));
  need("nodefreqs", in.nodefreqs.size(), static_cast<std::size_t>(in.nclass) * (2 * nt - 1) * n);
  need("weights", in.weights.size(), static_cast<std::size_t>(in.nclass));
  need("exchange", in.exchange.size(), n * n);
  for (int p : in.site_to_pattern)
    if (p < 0 || p >= in.npatt) fail(1, "evaluate_mixture: site_to_pattern entry %i is not a pattern\n", p);

  MixtureResult result;
  result.pattern_lnl.assign(static_cast<std::size_t>(in.npatt), 0.0);
  result.gradient.assign(gradient_size(in.ntaxa, in.nclass), 0.0);
  result.lnl = fmix_garp_lnld(in.nchar, in.ntaxa, in.npatt, in.patterns.data(), in.pattern_count.data(),
                              in.utreec.data(), in.alpha, in.nclass, in.nodefreqs.data(), in.weights.data(),
                              in.exchange.data(), in.ncatG, result.gradient.data(), mode,
                              result.pattern_lnl.data());
  result.site_lnl.reserve(in.site_to_pattern.size());
  for (int p : in.site_to_pattern) result.site_lnl.push_back(result.pattern_lnl[static_cast<std::size_t>(p)]);
  return result;
}

}  // namespace lnl
