// The fast mixture evaluation against the plain one, bit for bit, on a table
// of problems replayed through every kernel, several thread counts and block
// sizes, in every mode; its refusals against the plain evaluation's.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "fast/fast_fixture.hpp"
#include "fast/fast_problems.hpp"

namespace lnl {
namespace {

using test::Case;
using test::Problem;
using test::one_vector_everywhere;
using test::problems;

TEST(FastEngine, EqualsThePlainEvaluationBitForBit) {
  for (const Case& c : problems()) {
    SCOPED_TRACE(c.what);
    test::expect_fast_equals_reference(c.problem, 0, c.what);
  }
}

TEST(FastEngine, GradientModesEqualThePlainEvaluationBitForBit) {
  // Modes 1, 3 and 5 (read as 2); the slots a mode does not fill keep their
  // sentinels.  The gradient does not use the pruning kernels or blocks:
  // two thread counts suffice, and the likelihood pass that feeds it in
  // spans of a few patterns.
  const std::vector<test::Split> splits = {{1, 0}, {3, 0, 7}, {2, 0, 0, 12000}};
  std::vector<FastOptions> settings = test::engine_settings(splits);
  settings.resize(splits.size());  // the portable ones: the kernel does not matter here
  for (const Case& c : problems()) {
    SCOPED_TRACE(c.what);
    for (int mode : {1, 3, 5}) test::expect_fast_equals_reference(c.problem, mode, c.what, settings);
    if (HasFailure()) return;
  }
}

TEST(FastEngine, DeepTreeIsReallyRescaled) {
  // The comparison above covers rescaling only if it happens: the
  // likelihoods of the deep caterpillar lie far below the double range.
  for (const Case& c : problems()) {
    if (c.what != "deep caterpillar (rescaling)") continue;
    const test::Outcome r = test::run_engine(c.problem, 0, nullptr);
    for (int i = 0; i < c.problem.npatt; ++i) EXPECT_LT(r.pattern_lnl[i], -708.0) << i;
    return;
  }
  FAIL() << "no deep problem";
}

TEST(FastEngine, RandomProblems) {
  // Random sizes, shapes and inputs; fewer settings per problem.
  std::mt19937 rng(2024);
  const std::vector<FastOptions> settings = test::engine_settings({{1, 0}, {3, 3}, {2, 0, 0, 20000}});
  for (int trial = 0; trial < 24; ++trial) {
    const int nt = std::uniform_int_distribution<int>(2, 45)(rng);
    const int np = std::uniform_int_distribution<int>(1, 120)(rng);
    const int nc = std::uniform_int_distribution<int>(1, 4)(rng);
    const double missing = std::uniform_real_distribution<double>(0.0, 0.5)(rng);
    Problem p = test::make_problem(nt, np, nc, 1000 + trial, missing, trial % 3 == 0 ? 1.0 : 0.0);
    p.alpha = std::uniform_real_distribution<double>(0.1, 3.0)(rng);
    if (trial % 4 == 1) p.tree = test::caterpillar(nt, 0.3);
    if (trial % 5 == 2) one_vector_everywhere(p);
    const std::string what = "trial " + std::to_string(trial) + " (" + std::to_string(nt) + " taxa, " +
                             std::to_string(np) + " patterns, " + std::to_string(nc) + " classes)";
    test::expect_fast_equals_reference(p, 0, what, settings);
    if (HasFailure()) return;
  }
}

TEST(FastEngine, UnusualTablesGiveThePlainResults) {
  // A table outside the usual form is left to the plain evaluation; the
  // results are whatever it gives.
  Problem p = test::make_problem(4, 10, 2, 30, 0.1);
  p.tree = {0, 1, 0.1, 0.2, 2, 0, 0.3, 0.1, 4, 5, 0.2, 0.05};  // tip 0 twice, tip 3 never
  test::expect_fast_equals_reference(p, 0, "a tip listed twice", test::engine_settings({{2, 0}}));
}

TEST(FastEngine, RefusesLikeThePlainEvaluation) {
  const Problem base = test::make_problem(4, 3, 2, 31, 0.1);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Refusal {
    const char* what;
    int nchar, ntaxa, nclass, ncatG;
    double alpha;
  };
  const std::vector<Refusal> refusals = {
      {"no class", 20, 4, 0, 4, 0.7},       {"one category", 20, 4, 2, 1, 0.7},
      {"one taxon", 20, 1, 2, 4, 0.7},      {"no states", 0, 4, 2, 4, 0.7},
      {"too many states", 21, 4, 2, 4, 0.7}, {"alpha zero", 20, 4, 2, 4, 0.0},
      {"alpha negative", 20, 4, 2, 4, -0.5}, {"alpha NaN", 20, 4, 2, 4, nan},
      {"alpha -1", 20, 4, 2, 4, -1.0},       {"alpha -2", 20, 4, 2, 4, -2.0},
      {"alpha 1e-5", 20, 4, 2, 4, 1e-5},
  };
  for (const Refusal& r : refusals) {
    Problem p = base;
    p.n = r.nchar;
    p.ntaxa = r.ntaxa;
    p.nclass = r.nclass;
    p.ncatG = r.ncatG;
    p.alpha = r.alpha;
    for (int mode : {0, 3}) {
      const test::Outcome want = test::run_engine(p, mode, nullptr);
      EXPECT_TRUE(want.threw) << r.what;
      for (const FastOptions& o : test::engine_settings({{1, 0}, {3, 0}}))
        test::expect_same(want, test::run_engine(p, mode, &o), r.what);
    }
  }

  // The root check: the second child of the root row must be node 2 ntaxa - 3.
  Problem p = base;
  p.tree = {0, 1, 0.1, 0.2, 3, 4, 0.3, 0.1, 5, 2, 0.05, 0.2};
  for (int mode : {0, 1, 3})
    test::expect_fast_equals_reference(p, mode, "root row (5, 2)", test::engine_settings({{1, 0}, {3, 0}}));
  const test::Outcome r = test::run_engine(p, 0, nullptr);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.message, "utreec[1,p]=2p-3 needed for rooted routine\n");
  // Without patterns there is no root check.
  p.npatt = 0;
  for (int mode : {0, 3})
    test::expect_fast_equals_reference(p, mode, "root row (5, 2), no patterns", test::engine_settings({{1, 0}, {3, 0}}));
}

}  // namespace
}  // namespace lnl
