// The fit against a brute-force maximisation by cyclic golden-section
// searches on trees of three and four real sequences (slow under the
// sanitizers: about ten thousand evaluations each).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "fit/fit.hpp"
#include "fit_problems.hpp"

namespace {

using lnl::Evaluator;
using lnl::FitFixed;
using lnl::FitOptions;
using lnl::FitResult;
using lnl::test::parameters;
using lnl::test::Problem;
using lnl::test::projected_gradient_at;
using lnl::test::set_parameters;

// The maximum of S by cyclic golden-section searches, one parameter at a
// time over a fixed interval, until a sweep gains less than 1e-11.  The
// weights are searched on the simplex (w, 1 - w) of two classes, where the
// maximum over w >= 0 lies (S carries N (1 - sum w)).
double brute_force(Evaluator& ev, const FitFixed& fixed, std::vector<double>& x) {
  x = parameters(ev, fixed);
  const std::size_t nb = fixed.branches ? 0 : ev.branch_lengths().size();
  const bool simplex = !fixed.weights && ev.nclass() == 2;
  if (simplex) x.pop_back();  // the last weight is 1 - the first
  const auto full = [&](const std::vector<double>& p) {
    std::vector<double> q = p;
    if (simplex) q.push_back(1.0 - q.back());
    return q;
  };
  const auto S = [&](const std::vector<double>& p) {
    set_parameters(ev, fixed, full(p));
    return lnl::fit_objective(ev, lnl::kLikelihoodOnly);
  };
  double best = S(x);
  const double g = (std::sqrt(5.0) - 1.0) / 2.0;
  for (int sweep = 0; sweep < 2000; ++sweep) {
    const double before = best;
    for (std::size_t i = 0; i < x.size(); ++i) {
      double lo = 0.0, hi = simplex ? 1.0 : 3.0;  // weights, then branch lengths
      if (i < nb) lo = lnl::kMinBranchLength, hi = 3.0;
      if (!fixed.alpha && i == nb) lo = lnl::kMinAlpha, hi = 50.0;
      std::vector<double> p = x;
      const auto at = [&](double v) {
        p[i] = v;
        return S(p);
      };
      double a = lo, b = hi, c = b - g * (b - a), d = a + g * (b - a);
      double fc = at(c), fd = at(d);
      while (b - a > 1e-11) {
        if (fc > fd) {
          b = d, d = c, fd = fc, c = b - g * (b - a), fc = at(c);
        } else {
          a = c, c = d, fc = fd, d = a + g * (b - a), fd = at(d);
        }
      }
      const double v = fc > fd ? c : d;
      if (at(v) > best) {
        x[i] = v;
        best = S(x);
      }
    }
    if (best - before < 1e-11) break;
  }
  x = full(x);
  set_parameters(ev, fixed, x);
  return best;
}

struct SmallCase {
  const char* name;
  Problem (*make)(int);
  int nclass;
};

class FitSmall : public ::testing::TestWithParam<SmallCase> {};

// The fitted point is the brute-force maximum, and the stopping test holds there.
TEST_P(FitSmall, EqualsTheBruteForceMaximum) {
  const SmallCase& c = GetParam();
  const Problem p = c.make(c.nclass);
  const FitFixed all_free;
  Evaluator ev = p.evaluator();
  const FitResult r = lnl::fit_mixture(ev, FitOptions{});
  EXPECT_TRUE(r.converged) << r.stop;
  EXPECT_LE(projected_gradient_at(ev, all_free), lnl::kStopGradient);
  double sum = 0.0;
  for (double w : r.weights) sum += w;
  EXPECT_NEAR(sum, 1.0, 1e-15);

  Evaluator bf = p.evaluator();
  std::vector<double> x;
  const double best = brute_force(bf, all_free, x);
  std::printf("%s: fit %.10f after %d iterations, brute force %.10f\n", c.name, r.lnl, r.iterations, best);
  EXPECT_NEAR(r.lnl, best, 1e-6);
  std::vector<double> fitted = parameters(ev, all_free);
  ASSERT_EQ(fitted.size(), x.size());
  if (c.nclass == 1) {
    // Stationary: only the sum of the root's two branches (nodes 2 and 3) counts.
    fitted[2] += fitted[3], x[2] += x[3];
    fitted[3] = x[3] = 0.0;
  }
  for (std::size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(fitted[i], x[i], 2e-3 * std::max(1.0, x[i])) << "parameter " << i;
}

INSTANTIATE_TEST_SUITE_P(LuxcTaxa, FitSmall,
                         ::testing::Values(SmallCase{"three_taxa_one_class", lnl::test::three_taxa, 1},
                                           SmallCase{"three_taxa_clade", lnl::test::three_taxa, 2},
                                           SmallCase{"four_taxa_clade", lnl::test::four_taxa, 2}),
                         [](const ::testing::TestParamInfo<SmallCase>& info) { return std::string(info.param.name); });

}  // namespace
