// The fast evaluation of the mixture log-likelihood.
#include "likelihood/mixture_fast.hpp"

#include <cmath>
#include <string>
#include <vector>

#include "engine/fast/fast_engine.hpp"
#include "engine/transition.hpp"
#include "likelihood/mixture.hpp"
#include "models/gamma.hpp"
#include "support/error.hpp"

namespace lnl {

namespace {

// The argument checks of fmix_garp_lnld, with its messages.
void check_arguments(int nchar, int ntaxa, int nclass, int ncatG) {
  if (nclass < 1) fail(1, "fmix_garp_lnld: the number of classes must be at least 1 (nclass=%i)\n", nclass);
  if (ncatG < 2) fail(1, "fmix_garp_lnld: the number of gamma categories must be at least 2 (ncatG=%i)\n", ncatG);
  if (ntaxa < 2) fail(1, "fmix_garp_lnld: the tree needs at least 2 taxa (ntaxa=%i)\n", ntaxa);
  if (nchar < 1 || nchar > kMaxStates)
    fail(1, "fmix_garp_lnld: the number of states must be from 1 to %i (nchar=%i)\n", kMaxStates, nchar);
}

void check_alpha(double alpha) {
  // alpha <= -1 is left to the gamma routines (their ln Gamma(alpha + 1) exit).
  if (std::isnan(alpha) || (alpha > -1.0 && alpha <= 0.0)) {
    const std::string msg = strprintf("gamma shape alpha must be positive (alpha=%g)", alpha);
    error2(msg.c_str());
  }
}

// The discrete gamma categories of shape alpha (rate alpha, so mean 1),
// refused when they are not a usable set of rates.
void gamma_categories(double alpha, int ncatG, double* probs, double* rates) {
  DiscreteGamma(probs, rates, ncatG, alpha, alpha);
  bool ok = std::isfinite(rates[0]) && rates[0] >= 0.0;
  for (int k = 1; k < ncatG && ok; ++k) ok = std::isfinite(rates[k]) && rates[k] > rates[k - 1];
  if (!ok) {
    const std::string msg =
        strprintf("gamma shape alpha=%g gives rate categories that are not finite and increasing", alpha);
    error2(msg.c_str());
  }
}

fast::Isa isa_of(FastKernel kernel) {
  switch (kernel) {
    case FastKernel::portable:
      return fast::Isa::scalar;
    case FastKernel::avx2:
      return fast::Isa::avx2;
    case FastKernel::automatic:
      break;
  }
  return fast::Isa::automatic;
}

}  // namespace

bool fast_avx2_supported() { return fast::avx2_supported(); }

double fmix_garp_lnld_fast(int nchar, int ntaxa, int npatt, const int* patterns, const int* pattern_count,
                           const double* utreec, double alpha, int nclass, double* nodefreqs, const double* weights,
                           const double* exchange, int ncatG, double* gradient, int mode, double* pattern_lnl,
                           const FastOptions& options) {
  if (mode > 0 || ntaxa < 2 || !fast::table_supported(ntaxa, utreec) ||
      !fast::states_supported(ntaxa, npatt, patterns)) {
    return fmix_garp_lnld(nchar, ntaxa, npatt, patterns, pattern_count, utreec, alpha, nclass, nodefreqs, weights,
                          exchange, ncatG, gradient, mode, pattern_lnl);
  }
  check_arguments(nchar, ntaxa, nclass, ncatG);
  check_alpha(alpha);
  std::vector<double> probs(ncatG), rates(ncatG);
  gamma_categories(alpha, ncatG, probs.data(), rates.data());

  long long total = 0;
  for (int i = 0; i < npatt; ++i) total += pattern_count[i];
  const double N = static_cast<double>(total);

  fast::MixtureProblem pb;
  pb.nchar = nchar;
  pb.ntaxa = ntaxa;
  pb.npatt = npatt;
  pb.patterns = patterns;
  pb.utreec = utreec;
  pb.nclass = nclass;
  pb.nodefreqs = nodefreqs;
  pb.weights = weights;
  pb.exchange = exchange;
  pb.ncatG = ncatG;
  pb.probs = probs.data();
  pb.rates = rates.data();
  fast::EngineOptions eo;
  eo.threads = options.threads;
  eo.block_patterns = options.block_patterns;
  eo.isa = isa_of(options.kernel);
  fast::mixture_pattern_lnl(pb, eo, pattern_lnl);

  // The sum in pattern order, then the weight term, as the plain evaluation.
  double S = 0.0;
  for (int i = 0; i < npatt; ++i) S = pattern_lnl[i] * static_cast<double>(pattern_count[i]) + S;
  S = S + N;
  for (int c = 0; c < nclass; ++c) S = S - weights[c] * N;
  return S;
}

}  // namespace lnl
