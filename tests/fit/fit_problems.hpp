// Small fit problems on a few taxa of the bundled LuxC alignment, and the
// helpers the fit tests share.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "fit/fit.hpp"
#include "formats/alignment.hpp"
#include "formats/patterns.hpp"
#include "likelihood/evaluator.hpp"
#include "models/exchangeability.hpp"
#include "support/test_support.hpp"

namespace lnl::test {


using lnl::Evaluator;
using lnl::EvaluatorModel;
using lnl::FitFixed;

// A problem on a few taxa of the LuxC alignment: the data as patterns, a
// rooted table, node frequencies and weights, owning every array.
struct Problem {
  int ntaxa = 0, npatt = 0, nclass = 1;
  double alpha = 1.0;
  std::vector<int> patterns, counts;
  std::vector<double> tree, freqs, weights, exchange;

  EvaluatorModel model() const {
    EvaluatorModel m;
    m.ntaxa = ntaxa;
    m.npatt = npatt;
    m.patterns = patterns;
    m.pattern_count = counts;
    m.utreec = tree;
    m.nclass = nclass;
    m.exchange = exchange;
    m.nodefreqs = freqs;
    m.weights = weights;
    m.alpha = alpha;
    return m;
  }
  Evaluator evaluator(int threads = 1) const {
    lnl::EvaluatorOptions o;
    o.threads = threads;
    return Evaluator(model(), o);
  }
};

// The composition of the given taxa of an alignment, one added to every count.
inline std::vector<double> composition(const lnl::Alignment& a, const std::vector<int>& taxa) {
  std::vector<double> c(20, 1.0);
  for (int t : taxa)
    for (int s = 0; s < a.nsite; ++s) {
      const int x = a.states[static_cast<std::size_t>(t) * a.nsite + s];
      if (x < 20) c[static_cast<std::size_t>(x)] += 1.0;
    }
  double sum = 0.0;
  for (double v : c) sum += v;
  for (double& v : c) v /= sum;
  return c;
}

// Taxa `taxa` of examples/luxc.phy on `tree`; class 0 has the composition of
// all of them at every node; with two classes, class 1 gives the nodes in
// `clade` the composition of the tips in `clade` and every other node that
// of the other tips.
inline Problem luxc_problem(const std::vector<int>& taxa, const std::vector<double>& tree, int nclass,
                     const std::vector<int>& clade = {}) {
  std::FILE* f = std::fopen((lnl::test::source_dir() + "/examples/luxc.phy").c_str(), "r");
  EXPECT_NE(f, nullptr);
  const lnl::Alignment full = lnl::read_seq(f);
  std::fclose(f);
  lnl::Alignment a;
  a.ntaxa = static_cast<int>(taxa.size());
  a.nsite = full.nsite;
  for (int t : taxa)
    a.states.insert(a.states.end(), full.states.begin() + static_cast<std::ptrdiff_t>(t) * full.nsite,
                    full.states.begin() + static_cast<std::ptrdiff_t>(t + 1) * full.nsite);
  Problem p;
  p.ntaxa = a.ntaxa;
  p.nclass = nclass;
  p.counts.assign(static_cast<std::size_t>(a.nsite), 0);
  std::vector<int> where(static_cast<std::size_t>(a.nsite));
  std::vector<int> states = a.states;
  p.npatt = lnl::patt_freq_locs(a.ntaxa, a.nsite, states.data(), p.counts.data(), where.data());
  p.patterns.assign(states.begin(), states.begin() + static_cast<std::ptrdiff_t>(p.ntaxa) * p.npatt);
  p.counts.resize(static_cast<std::size_t>(p.npatt));
  p.tree = tree;
  p.exchange.assign(400, 0.0);
  lnl::LG_exchangeability(p.exchange.data());
  std::vector<int> local(taxa.size());
  for (std::size_t i = 0; i < taxa.size(); ++i) local[i] = static_cast<int>(i);
  const std::vector<double> all = composition(a, local);
  const int nnode = 2 * p.ntaxa - 1;
  for (int v = 0; v < nnode; ++v) p.freqs.insert(p.freqs.end(), all.begin(), all.end());
  if (nclass == 2) {
    std::vector<int> in_tips, out_tips;
    for (int t = 0; t < p.ntaxa; ++t)
      (std::find(clade.begin(), clade.end(), t) != clade.end() ? in_tips : out_tips).push_back(t);
    const std::vector<double> in = composition(a, in_tips), out = composition(a, out_tips);
    for (int v = 0; v < nnode; ++v) {
      const bool inside = std::find(clade.begin(), clade.end(), v) != clade.end();
      p.freqs.insert(p.freqs.end(), (inside ? in : out).begin(), (inside ? in : out).end());
    }
    p.weights = {0.5, 0.5};
  } else {
    p.weights = {1.0};
  }
  return p;
}

// 3 taxa: ((LUXCVIB, Q93CP6P), Q8G6W7B); the clade is node 3 and its tips.
inline Problem three_taxa(int nclass) {
  return luxc_problem({4, 5, 12}, {0, 1, 0.2, 0.3, 2, 3, 0.8, 0.1}, nclass, {0, 1, 3});
}

// 4 taxa: ((Q9KV99V, Q2WLE3C), (LUXCVIB, Q93CP6P)); the clade is node 5 and its tips.
inline Problem four_taxa(int nclass) {
  return luxc_problem({0, 1, 4, 5}, {0, 1, 0.5, 0.6, 2, 3, 0.1, 0.2, 4, 5, 0.3, 0.3}, nclass, {2, 3, 5});
}

// The free parameters in the fit's order (branches by node, alpha, weights).
inline std::vector<double> parameters(const Evaluator& ev, const FitFixed& fixed) {
  std::vector<double> x;
  if (!fixed.branches) x.insert(x.end(), ev.branch_lengths().begin(), ev.branch_lengths().end());
  if (!fixed.alpha) x.push_back(ev.alpha());
  if (!fixed.weights) x.insert(x.end(), ev.weights().begin(), ev.weights().end());
  return x;
}

inline void set_parameters(Evaluator& ev, const FitFixed& fixed, const std::vector<double>& x) {
  std::size_t at = 0;
  if (!fixed.branches) {
    const std::size_t nb = ev.branch_lengths().size();
    ev.set_branch_lengths(std::vector<double>(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(nb)));
    at += nb;
  }
  if (!fixed.alpha) ev.set_alpha(x[at++]);
  if (!fixed.weights) ev.set_weights(std::vector<double>(x.begin() + static_cast<std::ptrdiff_t>(at), x.end()));
}

// The largest scaled projected gradient component of the free parameters at the
// evaluator's point, as the fit's stopping test measures it.
inline double projected_gradient_at(Evaluator& ev, const FitFixed& fixed) {
  std::vector<double> g(lnl::gradient_size(ev.ntaxa(), ev.nclass()));
  lnl::fit_gradient(ev, fixed, g);
  double largest = 0.0;
  const int T = ev.ntaxa();
  const auto project = [&](double x, double gx, double lo, double hi) {
    largest = std::max(largest, std::fabs(std::clamp(x + gx, lo, hi) - x) * std::max(x, lnl::kGradientScaleFloor));
  };
  if (!fixed.branches)
    for (int v = 0; v < 2 * T - 2; ++v)
      project(ev.branch_lengths()[v], g[lnl::branch_slot(v)], lnl::kMinBranchLength, lnl::kMaxBranchLength);
  if (!fixed.alpha) project(ev.alpha(), g[lnl::alpha_slot(T)], lnl::kMinAlpha, lnl::kMaxAlpha);
  if (!fixed.weights)
    for (int c = 0; c < ev.nclass(); ++c) project(ev.weights()[c], g[lnl::weight_slot(T, c)], 0.0, HUGE_VAL);
  return largest;
}

}  // namespace lnl::test
