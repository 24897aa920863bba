// The mixture log-likelihood and its gradient.
#include "likelihood/mixture.hpp"

#include <cmath>
#include <string>

#include "engine/evaluation_checks.hpp"
#include "engine/mixture_combine.hpp"
#include "engine/pruning.hpp"
#include "engine/transition.hpp"
#include "likelihood/evaluator.hpp"
#include "likelihood/mixture_checks.hpp"
#include "models/gamma.hpp"
#include "support/error.hpp"

namespace lnl {

// Transition matrices are built once for every class, node and category; each pattern is then
// pruned per class and category, the categories are averaged into a class value and the classes
// into ln L_i. Likelihoods travel as a scaled value plus a log scale until the final logarithm. S
// and the gradient accumulate in pattern order, which fixes the rounding and so the exact bits.
double fmix_garp_lnld(int nchar, int ntaxa, int npatt, const int* patterns, const int* pattern_count,
                      const double* utreec, double alpha, int nclass, double* nodefreqs, const double* weights,
                      const double* exchange, int ncatG, double* gradient, int mode, double* pattern_lnl) {
  check_mixture_arguments(nchar, ntaxa, nclass, ncatG);
  check_gamma_shape(alpha);
  // Folds the caller's mode into 0 to 3, so the tests below need no case for negative or larger
  // values.
  const int gmode = gradient_mode(mode);
  const int n = nchar;
  const int K = ncatG;
  const int nbranch = 2 * ntaxa - 2;
  const int nnode = 2 * ntaxa - 1;
  const int nslot = nbranch + 1;  // per class: every branch, then alpha

  // Category probabilities and rates; in the alpha modes the rate
  // derivatives follow the rates in the same array.
  std::vector<double> probs(K), rates(2 * static_cast<std::size_t>(K));
  mixture_gamma_categories(alpha, K, probs.data(), rates.data());
  double* drates = rates.data() + K;
  // Fills the second half of rates, so it needs the first half already computed. In modes 0 and 1
  // drates stays at zero.
  if (gmode >= 2) mixture_rate_derivatives(alpha, K, rates.data(), drates);

  const double N = static_cast<double>(total_sites(npatt, pattern_count));

  clear_gradient(gmode, ntaxa, nclass, gradient);

  const std::size_t block = transition_block_size(n, ntaxa, nclass, K);
  std::vector<double> P(block);
  std::vector<double> dP(gmode > 0 ? block : 0);
  // Must come before the pattern loop: it normalises the non-root vectors in place, while the root
  // vectors read below keep the values the caller gave.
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
  // Tested once here but refused only inside the loop, so a call with no patterns never raises
  // this error.
  const bool root_ok = root_row_supported(ntaxa, utreec);
  double S = 0.0;
  for (int i = 0; i < npatt; ++i) {
    // Patterns are stored taxon by taxon, so one site's column is gathered with stride npatt: with
    // npatt = 100, taxon 2 of pattern 5 is at 205.
    for (int j = 0; j < ntaxa; ++j) states[j] = patterns[static_cast<std::size_t>(j) * npatt + i];
    for (int c = 0; c < nclass; ++c) {
      if (!root_ok) refuse_root_row();
      // The root is the last node of its class block. With 3 taxa and 20 states, class 1 has its
      // root vector at (1 * 5 + 4) * 20 = 180.
      const double* rootfreq = nodefreqs + (static_cast<std::size_t>(c) * nnode + nnode - 1) * n;
      for (int k = 0; k < K; ++k) {
        const std::size_t run = transition_run_offset(n, ntaxa, K, c, k);
        double* d = gmode > 0 ? bderiv.data() + static_cast<std::size_t>(k) * nbranch : nullptr;
        double* e = gmode > 0 ? bscale.data() + static_cast<std::size_t>(k) * nbranch : nullptr;
        // s[k] is the category's likelihood with its scale factor taken out, and u[k] is the log
        // of that factor; the two are only meaningful together.
        s[k] = lik_deriv_site_1rate(n, ntaxa, states.data(), rootfreq, utreec, P.data() + run,
                                    gmode > 0 ? dP.data() + run : nullptr, d, e, &u[k], gmode, work);
      }
      // Categories can carry different log scales, so they are brought together with their
      // probabilities into one scaled value and one log scale for the class.
      combine_scaled(
          K, [&](int k) { return u[k]; }, [&](int k) { return s[k]; }, [&](int k) { return probs[k]; },
          class_scaled_lik[c], class_log_scale[c]);
      if (gmode > 0) {
        // Reuses the branch derivatives of every category. The alpha slot, filled from mode 2 on,
        // follows from them by the chain rule, which is why the rates, their derivatives and the
        // branch lengths are passed too.
        combine_class_derivatives(
            K, nbranch, gmode >= 2, probs.data(), rates.data(), drates,
            [&](int k, int v) { return bderiv[static_cast<std::size_t>(k) * nbranch + v]; },
            [&](int k, int v) { return bscale[static_cast<std::size_t>(k) * nbranch + v]; },
            [&](int r, int side) { return static_cast<int>(utreec[4 * r + side]); },
            [&](int r, int side) { return utreec[4 * r + 2 + side]; },
            deriv_max.data() + static_cast<std::size_t>(c) * nslot, deriv_sum.data() + static_cast<std::size_t>(c) * nslot);
      }
    }
    double h, g;
    combine_classes(
        nclass, counted.data(), [&](int c) { return class_log_scale[c]; },
        [&](int c) { return class_scaled_lik[c]; }, [&](int c) { return weights[c]; }, h, g);
    // Adding the scale after the logarithm avoids underflow: h = 0.5 with g = -1000 gives about
    // -1000.69, whereas exp(-1000) is already 0 in a double.
    const double lnl = std::log(h) + g;
    pattern_lnl[i] = lnl;
    const double ni = static_cast<double>(pattern_count[i]);
    S = add_pattern_term(S, lnl, ni);

    if (gmode > 0) {
      // With 3 taxa this is 4 slots in mode 1 and 5 otherwise; the stride nslot stays 5 in either
      // case.
      const int R = gmode == 1 ? nbranch : nbranch + 1;
      RepeatedExp repeated_exp;
      // Runs after the classes are combined because each term is divided by the pattern's full
      // likelihood, through lnl.
      for (int slot = 0; slot < R; ++slot) {
        double T = 0.0;
        for (int c = 0; c < nclass; ++c)
          T = add_class_gradient_term(T, counted[c] != 0, deriv_sum[static_cast<std::size_t>(c) * nslot + slot],
                                      deriv_max[static_cast<std::size_t>(c) * nslot + slot], weights[c], lnl,
                                      repeated_exp);
        gradient[slot] = add_pattern_term(gradient[slot], T, ni);
      }
      // Weight slots start at nnode, right after alpha. No counted flag is passed, so a class of
      // weight 0 still gets its derivative.
      if (gmode == 3) {
        for (int c = 0; c < nclass; ++c)
          gradient[nnode + c] = add_weight_term(gradient[nnode + c], class_scaled_lik[c], class_log_scale[c], lnl, ni);
      }
    }
  }
  // Runs after the loop, so pattern_lnl and the gradient slots have already been overwritten when
  // a pattern is refused.
  check_pattern_lnl(n, ntaxa, npatt, patterns, utreec, nclass, nodefreqs, weights, exchange, K, rates.data(),
                    pattern_lnl);
  // Adds the N terms of the weight constraint to S and, in mode 3 only, to the weight slots.
  return finish_lnl(S, N, nclass, weights, gmode == 3 ? gradient + nnode : nullptr);
}

MixtureResult evaluate_mixture(const MixtureInputs& in, int mode) {
  check_mixture_arguments(in.nchar, in.ntaxa, in.nclass, in.ncatG);
  if (in.npatt < 0) fail(1, "evaluate_mixture: npatt must not be negative (npatt=%i)\n", in.npatt);
  // Checked before any evaluation, since these entries index pattern_lnl directly at the end.
  for (int p : in.site_to_pattern)
    if (p < 0 || p >= in.npatt) fail(1, "evaluate_mixture: site_to_pattern entry %i is not a pattern\n", p);
  // The model holds views only; the evaluator's constructor makes the copies, so the caller's
  // arrays stay unchanged.
  EvaluatorModel m;
  m.nchar = in.nchar;
  m.ntaxa = in.ntaxa;
  m.npatt = in.npatt;
  m.patterns = in.patterns;
  m.pattern_count = in.pattern_count;
  m.utreec = in.utreec;
  m.nclass = in.nclass;
  m.ncatG = in.ncatG;
  m.exchange = in.exchange;
  m.nodefreqs = in.nodefreqs;
  m.weights = in.weights;
  m.alpha = in.alpha;
  Evaluator evaluator(m);
  // The reference points into the local evaluator, so its vectors are copied into the result
  // before returning.
  const Evaluation& e = evaluator.evaluate(mode);
  MixtureResult result;
  result.lnl = e.lnl;
  result.pattern_lnl = e.pattern_lnl;
  result.gradient = e.gradient;
  result.site_lnl.reserve(in.site_to_pattern.size());
  // A map of {0, 2, 0} yields the values of patterns 0, 2 and 0, one per site.
  for (int p : in.site_to_pattern) result.site_lnl.push_back(result.pattern_lnl[static_cast<std::size_t>(p)]);
  return result;
}

}  // namespace lnl
