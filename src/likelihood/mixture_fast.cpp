// The fast evaluation of the mixture log-likelihood.
#include "likelihood/mixture_fast.hpp"

#include <vector>

#include "engine/fast/fast_engine.hpp"
#include "engine/transition.hpp"
#include "likelihood/mixture.hpp"
#include "likelihood/mixture_checks.hpp"

namespace lnl {

namespace {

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
  if (ntaxa < 2 || !fast::table_supported(ntaxa, utreec) || !fast::states_supported(ntaxa, npatt, patterns)) {
    return fmix_garp_lnld(nchar, ntaxa, npatt, patterns, pattern_count, utreec, alpha, nclass, nodefreqs, weights,
                          exchange, ncatG, gradient, mode, pattern_lnl);
  }
  check_mixture_arguments(nchar, ntaxa, nclass, ncatG);
  check_gamma_shape(alpha);
  const int gmode = gradient_mode(mode);
  std::vector<double> probs(ncatG), rates(ncatG), drates(ncatG);
  mixture_gamma_categories(alpha, ncatG, probs.data(), rates.data());
  if (gmode >= 2) mixture_rate_derivatives(alpha, ncatG, rates.data(), drates.data());
  const double N = static_cast<double>(total_sites(npatt, pattern_count));
  clear_gradient(gmode, ntaxa, nclass, gradient);

  fast::MixtureProblem pb;
  pb.nchar = nchar;
  pb.ntaxa = ntaxa;
  pb.npatt = npatt;
  pb.patterns = patterns;
  pb.pattern_count = pattern_count;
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
  eo.chunk_patterns = options.chunk_patterns;
  eo.isa = isa_of(options.kernel);
  if (gmode > 0) {
    fast::mixture_gradient(pb, eo, gmode, drates.data(), pattern_lnl, gradient);
  } else {
    fast::mixture_pattern_lnl(pb, eo, pattern_lnl);
  }

  // The sum in pattern order, then the weight term, as the plain evaluation.
  double S = 0.0;
  for (int i = 0; i < npatt; ++i) S = pattern_lnl[i] * static_cast<double>(pattern_count[i]) + S;
  S = S + N;
  for (int c = 0; c < nclass; ++c) {
    S = S - weights[c] * N;
    if (gmode == 3) gradient[2 * ntaxa - 1 + c] = gradient[2 * ntaxa - 1 + c] - N;
  }
  return S;
}

}  // namespace lnl
