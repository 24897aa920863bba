// A mixture problem with everything fmix_garp_lnld needs, evaluated on a
// fresh copy of its node frequencies each time (the function normalises them
// in place), so that repeated evaluations see identical inputs.
#pragma once

#include <random>
#include <vector>

#include "engine/reference_model.hpp"
#include "likelihood/evaluator.hpp"
#include "likelihood/mixture.hpp"
#include "models/exchangeability.hpp"
#include "models/gamma.hpp"

namespace lnl::test {

struct Problem {
  int n = 20, ntaxa = 0, npatt = 0, nclass = 1, ncatG = 4;
  double alpha = 0.7;
  std::vector<int> patterns, counts;
  std::vector<double> tree, freqs, weights, exchange;

  struct Result {
    double S = 0;
    std::vector<double> pattern_lnl, gradient;
  };

  // gradient: what the slots hold before the call (default NaN sentinels).
  Result eval(int mode, std::vector<double> gradient = {}) const {
    Result r;
    r.pattern_lnl.assign(npatt + 1, -12345.0);
    r.gradient = gradient.empty() ? std::vector<double>(nclass + 2 * ntaxa - 1 + 2, -777.0) : gradient;
    std::vector<double> f = freqs;
    r.S = fmix_garp_lnld(n, ntaxa, npatt, patterns.data(), counts.data(), tree.data(), alpha, nclass, f.data(),
                         weights.data(), exchange.data(), ncatG, r.gradient.data(), mode, r.pattern_lnl.data());
    return r;
  }

  long long total() const {
    long long N = 0;
    for (int c : counts) N += c;
    return N;
  }

  // The problem restricted to class c alone, with weight 1.
  Problem single_class(int c) const {
    Problem p = *this;
    p.nclass = 1;
    const std::size_t per = static_cast<std::size_t>(2 * ntaxa - 1) * n;
    p.freqs.assign(freqs.begin() + c * per, freqs.begin() + (c + 1) * per);
    p.weights = {1.0};
    return p;
  }
};

inline Problem make_problem(int ntaxa, int npatt, int nclass, unsigned seed, double missing = 0.2,
                            double rootsum = 0.0, double minlen = 0.02, double maxlen = 0.6) {
  std::mt19937 rng(seed);
  Problem p;
  p.ntaxa = ntaxa;
  p.npatt = npatt;
  p.nclass = nclass;
  p.exchange.resize(400);
  LG_exchangeability(p.exchange.data());
  p.tree = random_tree(ntaxa, rng, minlen, maxlen);
  p.freqs = random_freqs(p.n, ntaxa, nclass, rng, rootsum);
  p.patterns = random_patterns(p.n, ntaxa, npatt, rng, missing);
  std::uniform_int_distribution<int> cnt(1, 5);
  for (int i = 0; i < npatt; ++i) p.counts.push_back(cnt(rng));
  std::uniform_real_distribution<double> w(0.5, 2.0);
  double sum = 0;
  for (int c = 0; c < nclass; ++c) {
    p.weights.push_back(w(rng));
    sum += p.weights.back();
  }
  for (auto& x : p.weights) x /= sum;
  return p;
}

// The discrete gamma category rates the evaluation uses for shape alpha.
inline std::vector<double> category_rates(double alpha, int K) {
  std::vector<double> probs(K), rates(K);
  DiscreteGamma(probs.data(), rates.data(), K, alpha, alpha);
  return rates;
}

// The problem as an evaluator's model (views of the problem's arrays).
inline EvaluatorModel model_of(const Problem& p) {
  EvaluatorModel m;
  m.nchar = p.n;
  m.ntaxa = p.ntaxa;
  m.npatt = p.npatt;
  m.patterns = p.patterns;
  m.pattern_count = p.counts;
  m.utreec = p.tree;
  m.nclass = p.nclass;
  m.ncatG = p.ncatG;
  m.exchange = p.exchange;
  m.nodefreqs = p.freqs;
  m.weights = p.weights;
  m.alpha = p.alpha;
  return m;
}

}  // namespace lnl::test
