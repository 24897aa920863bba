// The fast evaluation of the mixture log-likelihood, one call.
#include "likelihood/mixture_fast.hpp"

#include <cstring>
#include <vector>

#include "engine/fast/engine.hpp"
#include "engine/mixture_combine.hpp"
#include "likelihood/engine_options.hpp"
#include "likelihood/mixture.hpp"
#include "likelihood/mixture_checks.hpp"

namespace lnl {

bool fast_avx2_supported() { return fast::avx2_supported(); }
bool fast_avx512_supported() { return fast::avx512_supported(); }

// An automatic kernel leaves the switch through its break and reaches the final return, as would a
// value outside the enumerators. With no default case, compilers can warn when a new enumerator is
// not handled here.
fast::Isa isa_of(FastKernel kernel) {
  switch (kernel) {
    case FastKernel::portable:
      return fast::Isa::scalar;
    case FastKernel::avx2:
      return fast::Isa::avx2;
    case FastKernel::avx512:
      return fast::Isa::avx512;
    case FastKernel::automatic:
      break;
  }
  return fast::Isa::automatic;
}

namespace {

// The evaluation of patterns given as ints or, with `codes`, as bytes.
double evaluate_fast(int nchar, int ntaxa, int npatt, const int* patterns, const std::uint8_t* codes,
                     const int* pattern_count, const double* utreec, double alpha, int nclass, double* nodefreqs,
                     const double* weights, const double* exchange, int ncatG, double* gradient, int mode,
                     double* pattern_lnl, const FastOptions& options) {
  // The order of the tests matters: a tree of fewer than two taxa never reaches the table test,
  // and the root row is looked at only once the table has passed. Byte codes skip the state test
  // because an unsigned byte cannot be negative. With no patterns, the root row does not influence
  // the choice.
  if (ntaxa < 2 || !fast::table_supported(ntaxa, utreec) ||
      (codes == nullptr && !fast::states_supported(ntaxa, npatt, patterns)) ||
      (npatt > 0 && !root_row_supported(ntaxa, utreec))) {
    // Tables outside the usual form and negative codes are the plain
    // evaluation's; so is the root check, which it makes after normalising
    // every vector.
    std::vector<int> widened;
    // The plain evaluation takes ints, so byte codes are copied into a temporary that lives until
    // the call returns. Three taxa and five patterns give 15 ints; a negative count is taken as 0,
    // which keeps the pointer range valid.
    if (codes != nullptr) {
      widened.assign(codes, codes + static_cast<std::size_t>(ntaxa > 0 ? ntaxa : 0) * (npatt > 0 ? npatt : 0));
      patterns = widened.data();
    }
    return fmix_garp_lnld(nchar, ntaxa, npatt, patterns, pattern_count, utreec, alpha, nclass, nodefreqs, weights,
                          exchange, ncatG, gradient, mode, pattern_lnl);
  }
  // Both checks come before the vectors are sized by ncatG and before the gradient is cleared, so
  // a refusal here leaves the gradient as the caller passed it.
  check_mixture_arguments(nchar, ntaxa, nclass, ncatG);
  check_gamma_shape(alpha);
  const int gmode = gradient_mode(mode);
  std::vector<double> probs(ncatG), rates(ncatG), drates(ncatG);
  mixture_gamma_categories(alpha, ncatG, probs.data(), rates.data());
  // In modes 0 and 1 drates keeps the zeros it was constructed with; the engine is handed the
  // pointer either way.
  if (gmode >= 2) mixture_rate_derivatives(alpha, ncatG, rates.data(), drates.data());
  // The counts are added as integers, so rounding can enter only in this one conversion.
  const double N = static_cast<double>(total_sites(npatt, pattern_count));
  // Has to precede evaluate, which receives the same array; clearing later would wipe its results.
  clear_gradient(gmode, ntaxa, nclass, gradient);

  fast::EngineProblem pb;
  pb.nchar = nchar;
  pb.ntaxa = ntaxa;
  pb.npatt = npatt;
  pb.patterns = patterns;
  pb.codes = codes;
  pb.pattern_count = pattern_count;
  pb.utreec = utreec;
  pb.nclass = nclass;
  pb.nodefreqs = nodefreqs;
  pb.weights = weights;
  pb.exchange = exchange;
  pb.ncatG = ncatG;
  // probs and rates are declared before the engine and so destroyed after it, which keeps these
  // pointers valid for its whole life.
  pb.probs = probs.data();
  pb.rates = rates.data();
  fast::EngineOptions eo;
  eo.threads = options.threads;
  eo.block_patterns = options.block_patterns;
  eo.span_memory = options.span_memory;
  eo.subtree_tips = options.subtree_tips;
  eo.isa = isa_of(options.kernel);
  eo.keep = false;  // one evaluation
  eo.gradient = gmode > 0;
  eo.progress = options.progress;
  fast::Engine engine(pb, eo);
  engine.evaluate(gmode, 0, npatt, drates.data(), pattern_lnl, gradient);

  // The normalised vectors, as the plain evaluation leaves them.
  const int nnode = 2 * ntaxa - 1;
  // Copied back only after evaluate, because pb.nodefreqs points at this same array. The loop
  // stops before the last node, the root, whose entries stay as given. With 3 taxa and 20 states,
  // node 2 of class 1 starts at (1 * 5 + 2) * 20 = 140.
  for (int c = 0; c < nclass; ++c)
    for (int v = 0; v < nnode - 1; ++v)
      std::memcpy(nodefreqs + (static_cast<std::size_t>(c) * nnode + v) * nchar, engine.normalised_freq(c, v),
                  sizeof(double) * nchar);

  // Added in pattern order on the calling thread, so the rounding of S does not vary with the
  // number of threads.
  double S = 0.0;
  for (int i = 0; i < npatt; ++i) S = add_pattern_term(S, pattern_lnl[i], static_cast<double>(pattern_count[i]));
  // Only mode 3 passes on the gradient, from slot nnode (5 for 3 taxa); otherwise the pointer may
  // be null and no offset is added to it.
  return finish_lnl(S, N, nclass, weights, gmode == 3 ? gradient + nnode : nullptr);
}

}  // namespace

double fmix_garp_lnld_fast(int nchar, int ntaxa, int npatt, const int* patterns, const int* pattern_count,
                           const double* utreec, double alpha, int nclass, double* nodefreqs, const double* weights,
                           const double* exchange, int ncatG, double* gradient, int mode, double* pattern_lnl,
                           const FastOptions& options) {
  return evaluate_fast(nchar, ntaxa, npatt, patterns, nullptr, pattern_count, utreec, alpha, nclass, nodefreqs,
                       weights, exchange, ncatG, gradient, mode, pattern_lnl, options);
}

double fmix_garp_lnld_fast_codes(int nchar, int ntaxa, int npatt, const std::uint8_t* patterns,
                                 const int* pattern_count, const double* utreec, double alpha, int nclass,
                                 double* nodefreqs, const double* weights, const double* exchange, int ncatG,
                                 double* gradient, int mode, double* pattern_lnl, const FastOptions& options) {
  return evaluate_fast(nchar, ntaxa, npatt, nullptr, patterns, pattern_count, utreec, alpha, nclass, nodefreqs,
                       weights, exchange, ncatG, gradient, mode, pattern_lnl, options);
}

}  // namespace lnl
