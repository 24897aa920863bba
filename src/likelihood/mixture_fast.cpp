// The fast evaluation of the mixture log-likelihood.
#include "likelihood/mixture_fast.hpp"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "engine/fast/fast_engine.hpp"
#include "engine/transition.hpp"
#include "likelihood/mixture.hpp"
#include "likelihood/mixture_checks.hpp"
#include "models/rate_matrix.hpp"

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
  // Classes of weight 0 are left out of the evaluation (they would be left
  // out of its sums); the weight derivatives need every class, and a mode
  // that asks for them with such a class goes to the plain evaluation.
  const std::vector<char> counted = counted_classes(nclass, weights);
  std::vector<int> kept;
  for (int c = 0; c < nclass; ++c)
    if (counted[c]) kept.push_back(c);
  const bool all_kept = static_cast<int>(kept.size()) == nclass;
  if (!all_kept && gmode == 3) {
    return fmix_garp_lnld(nchar, ntaxa, npatt, patterns, pattern_count, utreec, alpha, nclass, nodefreqs, weights,
                          exchange, ncatG, gradient, mode, pattern_lnl);
  }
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
  const std::size_t per_class = static_cast<std::size_t>(2 * ntaxa - 1) * nchar;
  std::vector<double> kept_freqs, kept_weights;
  if (all_kept) {
    pb.nclass = nclass;
    pb.nodefreqs = nodefreqs;
    pb.weights = weights;
  } else {
    for (int c : kept) {
      kept_freqs.insert(kept_freqs.end(), nodefreqs + c * per_class, nodefreqs + (c + 1) * per_class);
      kept_weights.push_back(weights[c]);
    }
    pb.nclass = static_cast<int>(kept.size());
    pb.nodefreqs = kept_freqs.data();
    pb.weights = kept_weights.data();
    // The vectors of the classes left out are normalised as the evaluation
    // would have done, the others come back from it.
    double work[kMaxStates * kMaxStates], W[kMaxStates * kMaxStates], Lam[kMaxStates];
    for (int c = 0; c < nclass; ++c) {
      if (counted[c]) continue;
      for (int v = 0; v < 2 * ntaxa - 2; ++v) GetWLam(nchar, exchange, nodefreqs + c * per_class + v * nchar, work, W, Lam);
    }
  }
  pb.exchange = exchange;
  pb.ncatG = ncatG;
  pb.probs = probs.data();
  pb.rates = rates.data();
  fast::EngineOptions eo;
  eo.threads = options.threads;
  eo.block_patterns = options.block_patterns;
  eo.chunk_patterns = options.chunk_patterns;
  eo.isa = isa_of(options.kernel);
  auto copy_back = [&] {
    for (std::size_t k = 0; k < kept.size() && !all_kept; ++k)
      std::copy(kept_freqs.begin() + k * per_class, kept_freqs.begin() + (k + 1) * per_class,
                nodefreqs + kept[k] * per_class);
  };
  try {
    if (gmode > 0) {
      fast::mixture_gradient(pb, eo, gmode, drates.data(), pattern_lnl, gradient);
    } else {
      fast::mixture_pattern_lnl(pb, eo, pattern_lnl);
    }
  } catch (...) {
    copy_back();
    throw;
  }
  copy_back();
  check_pattern_lnl(nchar, ntaxa, npatt, patterns, utreec, nclass, nodefreqs, weights, exchange, ncatG, rates.data(),
                    pattern_lnl);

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
