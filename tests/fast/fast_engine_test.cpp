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

namespace lnl {
namespace {

using test::Problem;

// Gives class c the vectors of class `from` at the nodes in `nodes`.
void share_vectors(Problem& p, int c, int from, const std::vector<int>& nodes) {
  const std::size_t per = static_cast<std::size_t>(2 * p.ntaxa - 1) * p.n;
  for (int v : nodes)
    for (int k = 0; k < p.n; ++k) p.freqs[c * per + v * p.n + k] = p.freqs[from * per + v * p.n + k];
}

// Every vector of every node and class the same (a homogeneous model).
void one_vector_everywhere(Problem& p) {
  for (std::size_t i = 0; i < p.freqs.size(); ++i) p.freqs[i] = p.freqs[i % p.n];
}

struct Case {
  std::string what;
  Problem problem;
};

std::vector<Case> problems() {
  std::vector<Case> cases;
  auto add = [&](std::string what, Problem p) { cases.push_back({std::move(what), std::move(p)}); };

  add("2 taxa", test::make_problem(2, 30, 1, 1, 0.2));
  add("2 taxa, 3 classes", test::make_problem(2, 25, 3, 2, 0.3, 0.8));
  add("3 taxa, 2 classes", test::make_problem(3, 40, 2, 3, 0.2));
  {
    Problem p = test::make_problem(12, 150, 3, 4, 0.2, 0.7);
    p.weights = {0.5, 0.35, 0.25};  // unequal, summing to 1.1
    add("12 taxa, 3 unequal classes, root sums 0.7", p);
  }
  {
    Problem p = test::make_problem(40, 60, 2, 5, 0.15);
    p.tree = test::caterpillar(40, 0.2);
    add("caterpillar 40", p);
  }
  {
    Problem p = test::make_problem(32, 60, 2, 6, 0.15);
    p.tree = test::balanced_tree(32, 0.15);
    add("balanced 32", p);
  }
  {
    Problem p = test::make_problem(27, 70, 1, 7, 0.1);
    p.tree = test::balanced_tree(27, 0.3);
    add("balanced 27 (odd levels)", p);
  }
  {
    Problem p = test::make_problem(15, 80, 3, 8, 0.1);
    one_vector_everywhere(p);
    add("one vector at every node and class", p);
  }
  {
    // Classes that agree with class 0 at some nodes; class 2 equal to class 0.
    Problem p = test::make_problem(10, 50, 3, 9, 0.2);
    share_vectors(p, 1, 0, {0, 3, 4, 11, 17});
    std::vector<int> all;
    for (int v = 0; v < 2 * p.ntaxa - 1; ++v) all.push_back(v);
    share_vectors(p, 2, 0, all);
    // Two nodes of class 1 with the same vector.
    share_vectors(p, 1, 1, {});
    for (int k = 0; k < p.n; ++k) p.freqs[(2 * p.ntaxa - 1 + 5) * p.n + k] = p.freqs[(2 * p.ntaxa - 1 + 6) * p.n + k];
    add("vectors shared across nodes and classes", p);
  }
  {
    // Few distinct states: sub-patterns repeat; duplicated patterns too.
    Problem p = test::make_problem(20, 200, 2, 10, 0.1);
    std::mt19937 rng(77);
    std::uniform_int_distribution<int> st(0, 2);
    for (auto& x : p.patterns)
      if (x < 20) x = st(rng);
    for (int j = 0; j < p.ntaxa; ++j)
      for (int i = 100; i < 200; ++i) p.patterns[j * p.npatt + i] = p.patterns[j * p.npatt + i - 100];
    add("repeated sub-patterns and duplicate patterns", p);
  }
  {
    Problem p = test::make_problem(9, 30, 2, 11, 0.0);
    for (int j = 0; j < p.ntaxa; ++j)
      for (int i = 0; i < 10; ++i) p.patterns[j * p.npatt + i] = (i + j) % 2 == 0 ? 21 : 100;
    for (int j = 0; j < 5; ++j) p.patterns[j * p.npatt + 20] = 23;  // half the tips unknown
    add("missing-data patterns", p);
  }
  {
    // Long branches on a deep caterpillar: vectors fall below 1e-150.
    Problem p = test::make_problem(300, 6, 2, 12, 0.05);
    p.tree = test::caterpillar(300, 1.5);
    add("deep caterpillar (rescaling)", p);
  }
  {
    Problem p = test::make_problem(14, 40, 2, 13, 0.2);
    p.alpha = 0.05;  // slowest category almost the identity, entries below 0
    add("alpha 0.05", p);
    p.alpha = 40.0;
    add("alpha 40", p);
  }
  {
    Problem p = test::make_problem(8, 40, 2, 14, 0.2);
    p.tree[2] = 0.0;
    p.tree[7] = 0.0;
    const std::size_t root = static_cast<std::size_t>(2 * p.ntaxa - 2) * p.n;
    p.freqs[root + 3] = 0.0;  // a root frequency of zero
    add("zero branch lengths, zero root frequency", p);
    for (std::size_t k = 0; k < 20; ++k) p.freqs[root + k] = 0.0;
    add("class 0 impossible at the root", p);
  }
  {
    // The internal rows first pair tips, then join the pairs: many node
    // vectors alive at once.
    const int nt = 16;
    Problem p = test::make_problem(nt, 40, 2, 15, 0.2);
    p.tree = test::balanced_tree(nt, 0.25);
    add("balanced 16", p);
  }
  {
    Problem p = test::make_problem(6, 4, 2, 16, 0.2);
    p.npatt = 0;
    p.patterns.clear();
    p.counts.clear();
    add("no patterns", p);
  }
  for (int n : {4, 7}) {
    Problem p = test::make_problem(11, 60, 2, 20 + n, 0.2);
    std::mt19937 rng(300 + n);
    p.n = n;
    p.exchange = test::random_exchange(n, rng);
    p.freqs = test::random_freqs(n, p.ntaxa, p.nclass, rng);
    p.patterns = test::random_patterns(n, p.ntaxa, p.npatt, rng, 0.2);
    for (int j = 0; j < p.ntaxa; ++j) p.patterns[j * p.npatt + 3] = n;  // the first code past the states
    add(std::to_string(n) + " states", p);
  }
  {
    Problem p = test::make_problem(10, 50, 2, 17, 0.2);
    p.ncatG = 7;
    add("7 categories", p);
  }
  return cases;
}

TEST(FastEngine, EqualsThePlainEvaluationBitForBit) {
  for (const Case& c : problems()) {
    SCOPED_TRACE(c.what);
    test::expect_fast_equals_reference(c.problem, 0, c.what);
  }
}

TEST(FastEngine, GradientModesEqualThePlainEvaluationBitForBit) {
  // Modes 1, 3 and 5 (read as 2); the slots a mode does not fill keep their
  // sentinels.  The gradient does not use the pruning kernels or blocks:
  // two thread counts suffice.
  std::vector<FastOptions> settings = test::engine_settings({{1, 0}, {3, 0, 7}});
  settings.resize(2);  // the portable ones: the kernel does not matter here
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
  const std::vector<FastOptions> settings = test::engine_settings({{1, 0}, {3, 3}});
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
