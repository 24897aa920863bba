// Fitted compositions: several starts reaching one S with every other
// parameter free, the number of free parameters, and the refusals (the
// brute-force comparison is in fit_composition_bruteforce_test.cpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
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

// A one-class non-stationary model, the clade's and the background's
// compositions fitted with every branch and alpha: from the empirical
// vectors and from uniform ones, at other branch lengths, the same S.  (A
// mixture whose classes' compositions are all free has several optima, as
// any mixture does: its classes can trade roles.)
TEST(CompositionFit, TwoStartsReachTheSameLogLikelihood) {
  const Problem p = lnl::test::four_taxa(1);
  const std::vector<FitComposition> groups = {{0, {2, 3, 5}}, {0, {0, 1, 4, 6}}};
  std::vector<double> found;
  for (bool uniform : {false, true}) {
    Problem q = p;
    if (uniform) {
      std::fill(q.freqs.begin(), q.freqs.end(), 0.05);
      for (int r = 0; r < q.ntaxa - 1; ++r) q.tree[4 * r + 2] *= 3.0, q.tree[4 * r + 3] *= 0.5;
      q.alpha = 5.0;
    }
    Evaluator ev = q.evaluator();
    const FitResult r = lnl::fit_mixture(ev, composition_options(q, groups));
    EXPECT_TRUE(r.converged) << r.stop;
    EXPECT_EQ(r.free_parameters, 6 + 1 + 2 * kLogRatios);
    std::printf("start %s: %.10f after %d iterations\n", uniform ? "uniform" : "empirical", r.lnl, r.iterations);
    found.push_back(r.lnl);
  }
  EXPECT_NEAR(found[1], found[0], 1e-6);
}

TEST(CompositionFit, RefusesGroupsTheTreeCannotTake) {
  const Problem p = lnl::test::three_taxa(2);
  struct Case {
    std::vector<FitComposition> groups;
    const char* message;
  };
  const Case cases[] = {
      {{{2, {0}}}, "lnlfit: class 2 does not exist (nclass=2)\n"},
      {{{0, {5}}}, "lnlfit: node 5 does not exist\n"},
      {{{0, {}}}, "lnlfit: a fitted composition has no node\n"},
      {{{1, {0, 3}}, {1, {3, 4}}}, "lnlfit: node 3 is in two fitted compositions of class 1\n"},
  };
  for (const Case& c : cases) {
    Evaluator ev = p.evaluator();
    try {
      lnl::fit_mixture(ev, composition_options(p, c.groups));
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const lnl::Error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
      EXPECT_EQ(e.status(), 1);
    }
  }
  // The same node in two classes is two vectors.
  Evaluator ev = p.evaluator();
  FitFixed held;
  held.branches = held.alpha = held.weights = true;
  EXPECT_NO_THROW(lnl::fit_mixture(ev, composition_options(p, {{0, {0, 1}}, {1, {0, 1}}}, held)));
}

}  // namespace
