// The gradient modes: branch and shape derivatives against finite
// differences of S, weight derivatives against the single-class
// likelihoods, the slots each mode fills, and S unchanged across modes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "likelihood/mixture_fixture.hpp"

namespace lnl {
namespace {

using test::Problem;

// Central difference with one Richardson step, in a parameter set by `set`.
template <typename Set>
double derivative(const Problem& p, double x, double h, Set set) {
  auto S = [&](double value) {
    Problem q = p;
    set(q, value);
    return q.eval(0).S;
  };
  const double d1 = S(x + h) - S(x - h);
  const double d2 = S(x + 2 * h) - S(x - 2 * h);
  return (8 * d1 - d2) / (12 * h);
}

// Where branch v's length sits in the table.
double& branch_length(Problem& p, int v) {
  for (int r = 0; r < p.ntaxa - 1; ++r)
    for (int side = 0; side < 2; ++side)
      if (static_cast<int>(p.tree[4 * r + side]) == v) return p.tree[4 * r + 2 + side];
  throw std::logic_error("no such branch");
}

void expect_branch_gradient(const Problem& p, const std::vector<int>& branches, const char* what) {
  const Problem::Result r = p.eval(1);
  for (int v : branches) {
    Problem copy = p;
    const double b = branch_length(copy, v);
    const double fd = derivative(p, b, 1e-4, [v](Problem& q, double x) { branch_length(q, v) = x; });
    EXPECT_NEAR(r.gradient[v], fd, 1e-6 * std::max(1.0, std::fabs(fd))) << what << " branch " << v;
  }
}

std::vector<int> all_branches(int ntaxa) {
  std::vector<int> v;
  for (int b = 0; b < 2 * ntaxa - 2; ++b) v.push_back(b);
  return v;
}

TEST(Gradient, BranchDerivativesMatchFiniteDifferences) {
  // Non-homogeneous vectors, three classes, missing data; tip 0 missing in
  // every pattern of the first problem (its derivative is then 0).
  Problem small = test::make_problem(4, 12, 3, 21, 0.2, 0.9, 0.05, 0.8);
  for (int i = 0; i < small.npatt; ++i) small.patterns[i] = 22;
  expect_branch_gradient(small, all_branches(small.ntaxa), "4 taxa");
  EXPECT_EQ(small.eval(1).gradient[0], 0.0);
  const Problem medium = test::make_problem(16, 30, 3, 22, 0.2, 0.0, 0.03, 0.5);
  expect_branch_gradient(medium, all_branches(medium.ntaxa), "16 taxa");
}

TEST(Gradient, BranchDerivativesSurviveForcedRescaling) {
  // 600 tips on a caterpillar: every pattern's likelihood is far below the
  // double range, so the vectors must have been rescaled on the way.
  Problem deep = test::make_problem(600, 3, 1, 23, 0.1);
  deep.tree = test::caterpillar(600, 1.2);
  const Problem::Result r = deep.eval(0);
  for (int i = 0; i < deep.npatt; ++i) ASSERT_LT(r.pattern_lnl[i], -800.0);
  expect_branch_gradient(deep, {0, 1, 599, 800, 1196, 1197}, "600 taxa");
}

// The shape derivative differentiates the category rates by a forward
// difference with step 1e-6.  Against a forward difference of S with the
// same step it must agree closely (this checks the chain rule through the
// branch times).  Against the true derivative (a central difference of S,
// stable over steps 1e-5 .. 1e-3 of alpha) it is limited by the rates
// themselves: the incomplete gamma ratio behind them stops at a tolerance of
// 1e-10, which divided by the step 1e-6 leaves errors of a few 1e-4 relative.
TEST(Gradient, AlphaDerivativeMatchesFiniteDifferenceToTheRateStep) {
  Problem p = test::make_problem(8, 25, 2, 24, 0.1);
  for (double alpha : {0.05, 0.2, 0.7, 1.0, 3.0, 20.0}) {
    p.alpha = alpha;
    const double g = p.eval(2).gradient[2 * p.ntaxa - 2];
    auto S = [&](double a) {
      Problem q = p;
      q.alpha = a;
      return q.eval(0).S;
    };
    const double forward = (S(alpha + 1e-6) - S(alpha)) / 1e-6;
    EXPECT_NEAR(g, forward, 5e-6 * std::fabs(forward)) << alpha;
    const double central = derivative(p, alpha, 1e-3 * alpha, [](Problem& q, double x) { q.alpha = x; });
    EXPECT_NEAR(g, central, 1e-3 * std::fabs(central)) << alpha;
  }
}

TEST(Gradient, WeightDerivativesFromSingleClassLikelihoods) {
  Problem p = test::make_problem(9, 30, 3, 25, 0.1);
  p.weights = {0.5, 0.2, 0.4};  // need not sum to 1
  const Problem::Result r = p.eval(3);
  std::vector<Problem::Result> single;
  for (int c = 0; c < p.nclass; ++c) single.push_back(p.single_class(c).eval(0));
  const double N = static_cast<double>(p.total());
  for (int c = 0; c < p.nclass; ++c) {
    long double sum = 0;
    for (int i = 0; i < p.npatt; ++i)
      sum += p.counts[i] * std::exp(static_cast<long double>(single[c].pattern_lnl[i]) - r.pattern_lnl[i]);
    const double expected = static_cast<double>(sum - N);
    EXPECT_NEAR(r.gradient[2 * p.ntaxa - 1 + c], expected, 1e-11 * std::max(1.0, std::fabs(expected))) << c;
  }
  // One class of weight 1: sum_i n_i - N = 0.
  const Problem::Result one = p.single_class(1).eval(3);
  EXPECT_NEAR(one.gradient[2 * p.ntaxa - 1], 0.0, 1e-10);
}

TEST(Gradient, ModesFillTheirSlotsAndLeaveSAlone) {
  const Problem p = test::make_problem(6, 15, 2, 26, 0.2);
  const int nb = 2 * p.ntaxa - 2, size = nb + 1 + p.nclass;
  const Problem::Result r0 = p.eval(0), r1 = p.eval(1), r2 = p.eval(2), r3 = p.eval(3), r4 = p.eval(4),
                        rn = p.eval(-2);
  for (const Problem::Result* r : {&r1, &r2, &r3, &r4, &rn}) {
    EXPECT_EQ(0, std::memcmp(&r->S, &r0.S, sizeof(double)));
    EXPECT_EQ(0, std::memcmp(r->pattern_lnl.data(), r0.pattern_lnl.data(), r0.pattern_lnl.size() * sizeof(double)));
  }
  for (int s = 0; s < size + 2; ++s) {
    EXPECT_EQ(r0.gradient[s], -777.0);
    EXPECT_EQ(rn.gradient[s], -777.0);
    EXPECT_EQ(r1.gradient[s] == -777.0, s >= nb) << s;
    EXPECT_EQ(r2.gradient[s] == -777.0, s > nb) << s;
    EXPECT_EQ(r3.gradient[s] == -777.0, s >= size) << s;
  }
  EXPECT_EQ(0, std::memcmp(r4.gradient.data(), r2.gradient.data(), r2.gradient.size() * sizeof(double)));
  EXPECT_EQ(0, std::memcmp(r1.gradient.data(), r3.gradient.data(), nb * sizeof(double)));
  EXPECT_EQ(r2.gradient[nb], r3.gradient[nb]);
  // Each call starts from zero: stale values in the slots do not leak in.
  const Problem::Result again = p.eval(3, std::vector<double>(size + 2, 1e300));
  EXPECT_EQ(0, std::memcmp(again.gradient.data(), r3.gradient.data(), size * sizeof(double)));
}

}  // namespace
}  // namespace lnl
