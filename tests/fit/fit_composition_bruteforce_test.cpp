// Fitted compositions against a brute-force maximisation over the
// log-ratios on three and four real sequences (cyclic golden-section
// searches: tens of thousands of evaluations, slow under the sanitizers),
// and the vectors the fit leaves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "fit/fit.hpp"
#include "fit_problems.hpp"
#include "likelihood/composition_gradient.hpp"
#include "support/error.hpp"

namespace {

using lnl::Evaluator;
using lnl::FitComposition;
using lnl::FitFixed;
using lnl::FitOptions;
using lnl::FitResult;
using lnl::kLogRatios;
using lnl::test::Problem;

FitOptions composition_options(const Problem& p, std::vector<FitComposition> groups, FitFixed fixed = {}) {
  FitOptions o;
  o.fixed = fixed;
  o.compositions = std::move(groups);
  o.pattern_count = p.counts;
  return o;
}

// Sets every group's vector from its log-ratios (19 per group, in order).
void set_groups(Evaluator& ev, const std::vector<FitComposition>& groups, const std::vector<double>& theta) {
  for (std::size_t i = 0; i < groups.size(); ++i) {
    std::vector<double> f(20);
    lnl::freqs_from_log_ratios(theta.data() + i * kLogRatios, f.data());
    for (int v : groups[i].nodes) ev.set_node_freq(groups[i].cls, v, f);
  }
}

// The maximum of S over the groups' log-ratios by cyclic golden-section
// searches over [-kMaxLogRatio, kMaxLogRatio], one log-ratio at a time,
// until a sweep gains less than 1e-10; starts at theta.
double brute_force(Evaluator& ev, const std::vector<FitComposition>& groups, std::vector<double>& theta) {
  const auto S = [&](const std::vector<double>& t) {
    set_groups(ev, groups, t);
    return lnl::fit_objective(ev, lnl::kLikelihoodOnly);
  };
  double best = S(theta);
  const double g = (std::sqrt(5.0) - 1.0) / 2.0;
  for (int sweep = 0; sweep < 5000; ++sweep) {
    const double before = best;
    for (std::size_t i = 0; i < theta.size(); ++i) {
      std::vector<double> t = theta;
      const auto at = [&](double v) {
        t[i] = v;
        return S(t);
      };
      // A bracket around the current value first, the whole range if the
      // maximum is not inside it.
      double a = theta[i] - 1.0, b = theta[i] + 1.0;
      if (at(a) > best || at(b) > best) a = -lnl::kMaxLogRatio, b = lnl::kMaxLogRatio;
      a = std::max(a, -lnl::kMaxLogRatio), b = std::min(b, lnl::kMaxLogRatio);
      double c = b - g * (b - a), d = a + g * (b - a);
      double fc = at(c), fd = at(d);
      while (b - a > 1e-9) {
        if (fc > fd) {
          b = d, d = c, fd = fc, c = b - g * (b - a), fc = at(c);
        } else {
          a = c, c = d, fc = fd, d = a + g * (b - a), fd = at(d);
        }
      }
      const double v = fc > fd ? c : d;
      if (at(v) > best) {
        theta[i] = v;
        best = S(theta);
      }
    }
    if (best - before < 1e-10) break;
  }
  set_groups(ev, groups, theta);
  return best;
}

// The start log-ratios of a fit: the mean of each group's normalised vectors.
std::vector<double> start_theta(const Evaluator& ev, const std::vector<FitComposition>& groups) {
  std::vector<double> theta;
  const std::size_t nnode = 2 * static_cast<std::size_t>(ev.ntaxa()) - 1;
  for (const FitComposition& g : groups) {
    std::vector<double> mean(20, 0.0), t(kLogRatios);
    for (int v : g.nodes) {
      const double* f = ev.node_freqs().data() + (g.cls * nnode + v) * 20;
      double sum = 0.0;
      for (int a = 0; a < 20; ++a) sum += f[a];
      for (int a = 0; a < 20; ++a) mean[a] += f[a] / sum / static_cast<double>(g.nodes.size());
    }
    lnl::log_ratios_from_freqs(mean.data(), t.data());
    theta.insert(theta.end(), t.begin(), t.end());
  }
  return theta;
}

struct BruteCase {
  const char* name;
  Problem (*make)(int);
  std::vector<FitComposition> groups;
};

void PrintTo(const BruteCase& c, std::ostream* os) { *os << c.name; }

class CompositionFitSmall : public ::testing::TestWithParam<BruteCase> {};

// The branch lengths, alpha and weights held, the fitted vectors are the
// brute-force maximum over the log-ratios, and the fit leaves them in the
// evaluator and in its result.
TEST_P(CompositionFitSmall, EqualsTheBruteForceMaximum) {
  const BruteCase& c = GetParam();
  const Problem p = c.make(2);
  FitFixed held;
  held.branches = held.alpha = held.weights = true;
  Evaluator ev = p.evaluator();
  const FitResult r = lnl::fit_mixture(ev, composition_options(p, c.groups, held));
  EXPECT_TRUE(r.converged) << r.stop;
  EXPECT_EQ(r.free_parameters, kLogRatios * static_cast<int>(c.groups.size()));

  Evaluator bf = p.evaluator();
  std::vector<double> theta = start_theta(bf, c.groups);
  const double best = brute_force(bf, c.groups, theta);
  std::printf("%s: fit %.10f after %d iterations, brute force %.10f\n", c.name, r.lnl, r.iterations, best);
  EXPECT_NEAR(r.lnl, best, 1e-6);
  ASSERT_EQ(r.compositions.size(), c.groups.size());
  const std::size_t nnode = 2 * static_cast<std::size_t>(p.ntaxa) - 1;
  for (std::size_t i = 0; i < c.groups.size(); ++i) {
    std::vector<double> f(20);
    lnl::freqs_from_log_ratios(theta.data() + i * kLogRatios, f.data());
    for (int a = 0; a < 20; ++a) EXPECT_NEAR(r.compositions[i][a], f[a], 2e-3 * f[a] + 1e-6) << "group " << i << " " << a;
    for (int v : c.groups[i].nodes)
      for (int a = 0; a < 20; ++a) {
        const std::size_t e = (c.groups[i].cls * nnode + v) * 20 + a;
        EXPECT_EQ(r.nodefreqs[e], r.compositions[i][a]);
        EXPECT_EQ(ev.node_freqs()[e], r.compositions[i][a]);
      }
  }
  // Every vector outside the groups stays as read.
  std::vector<char> grouped(p.freqs.size() / 20, 0);
  for (const FitComposition& g : c.groups)
    for (int v : g.nodes) grouped[g.cls * nnode + v] = 1;
  for (std::size_t e = 0; e < p.freqs.size(); ++e)
    if (grouped[e / 20] == 0) {
      EXPECT_EQ(r.nodefreqs[e], p.freqs[e]) << e;
    }
}

INSTANTIATE_TEST_SUITE_P(
    LuxcTaxa, CompositionFitSmall,
    ::testing::Values(
        // 3 taxa: the clade {0, 1, 3} of class 1, and the root alone.
        BruteCase{"three_taxa_clade_and_root", lnl::test::three_taxa, {{1, {0, 1, 3}}, {1, {4}}}},
        // 4 taxa: class 1's clade {2, 3, 5} and its background with the
        // root tied to it.
        BruteCase{"four_taxa_clade_background", lnl::test::four_taxa, {{1, {2, 3, 5}}, {1, {0, 1, 4, 6}}}}),
    [](const ::testing::TestParamInfo<BruteCase>& info) { return std::string(info.param.name); });

}  // namespace
