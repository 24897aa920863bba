// The fit: several starting points reach one S, the stopping test holds at
// every fitted point, held groups stay as given, the block sums of the
// objective, thread-count invariance and the iteration cap.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "driver/driver.hpp"
#include "fit/fit.hpp"
#include "formats/alignment.hpp"
#include "formats/patterns.hpp"
#include "likelihood/evaluator.hpp"
#include "models/exchangeability.hpp"
#include <nlopt.h>

#include "fit_problems.hpp"
#include "support/error.hpp"

namespace {

using lnl::Evaluator;
using lnl::FitFixed;
using lnl::FitOptions;
using lnl::FitResult;
using lnl::test::four_taxa;
using lnl::test::luxc_problem;
using lnl::test::Problem;
using lnl::test::projected_gradient_at;
using lnl::test::three_taxa;

struct SmallCase {
  const char* name;
  Problem (*make)(int);
  int nclass;
};

class FitStarts : public ::testing::TestWithParam<SmallCase> {};

// Starts far from the optimum in every direction reach the same S.
TEST_P(FitStarts, SeveralStartsReachTheSameLogLikelihood) {
  const SmallCase& c = GetParam();
  const Problem p = c.make(c.nclass);
  std::vector<double> found;
  for (const auto& [scale, alpha, w0] : {std::tuple{1.0, 1.0, 0.5}, {0.1, 0.2, 0.9}, {4.0, 8.0, 0.05}}) {
    Problem q = p;
    for (int r = 0; r < q.ntaxa - 1; ++r) q.tree[4 * r + 2] *= scale, q.tree[4 * r + 3] *= scale;
    q.alpha = alpha;
    if (q.nclass == 2) q.weights = {w0, 1.0 - w0};
    Evaluator ev = q.evaluator();
    const FitResult r = lnl::fit_mixture(ev, FitOptions{});
    EXPECT_TRUE(r.converged) << r.stop;
    found.push_back(r.lnl);
  }
  for (double S : found) EXPECT_NEAR(S, found[0], 1e-6);
}

INSTANTIATE_TEST_SUITE_P(LuxcTaxa, FitStarts,
                         ::testing::Values(SmallCase{"three_taxa_one_class", three_taxa, 1},
                                           SmallCase{"three_taxa_clade", three_taxa, 2},
                                           SmallCase{"four_taxa_clade", four_taxa, 2}),
                         [](const ::testing::TestParamInfo<SmallCase>& info) { return std::string(info.param.name); });

// The full LuxC example: several starts, and the stopping test at the fit.
TEST(FitLuxc, SeveralStartsReachTheSameLogLikelihood) {
  std::vector<int> all(13);
  for (int t = 0; t < 13; ++t) all[static_cast<std::size_t>(t)] = t;
  // The tree of examples/luxc.tree as its table (treeconv numbering).
  const std::vector<double> tree = {6,  7,  0.0574919440, 0.1949523504, 8,  13, 0.1500672459, 0.0881347487,
                                    5,  14, 0.1803373988, 0.2035163618, 10, 11, 0.2710700275, 0.3105408495,
                                    4,  15, 0.1436112940, 0.1847895008, 9,  16, 0.2983844071, 0.2515996740,
                                    3,  17, 1.2669390647, 0.6971710403, 12, 18, 1.3000002487, 1.4715481671,
                                    2,  19, 1.4416660128, 0.6073792443, 20, 21, 0.2823035322, 0.2191367786,
                                    0,  1,  0.8666521230, 0.9866932775, 22, 23, 0.2744541451, 0.2744541451};
  const Problem p = luxc_problem(all, tree, 2, {4, 5, 6, 7, 8, 13, 14, 15, 17});
  std::vector<double> found;
  for (const auto& [scale, alpha, w0] : {std::tuple{1.0, 2.236, 0.6}, {0.2, 0.3, 0.95}, {3.0, 20.0, 0.02}}) {
    Problem q = p;
    for (int r = 0; r < q.ntaxa - 1; ++r) q.tree[4 * r + 2] *= scale, q.tree[4 * r + 3] *= scale;
    q.alpha = alpha;
    q.weights = {w0, 1.0 - w0};
    Evaluator ev = q.evaluator(2);
    const FitResult r = lnl::fit_mixture(ev, FitOptions{});
    EXPECT_TRUE(r.converged) << r.stop;
    EXPECT_LE(projected_gradient_at(ev, FitFixed{}), lnl::kStopGradient);
    // The weights printed are the ones lnlprof -w evaluates: dividing them
    // by their sum, as it does, changes no bit.
    double sum = 0.0;
    for (double w : r.weights) sum = sum + w;
    for (double w : r.weights) EXPECT_EQ(w / sum, w);
    found.push_back(r.lnl);
  }
  std::printf("LuxC fits: %.8f %.8f %.8f\n", found[0], found[1], found[2]);
  for (double S : found) EXPECT_NEAR(S, found[0], 1e-6);
}

// A held group keeps its values bit for bit; the others move.
TEST(FitHeld, EveryHeldGroupStaysAsGiven) {
  const Problem p = four_taxa(2);
  struct Case {
    const char* name;
    FitFixed fixed;
  };
  const Case cases[] = {{"branches", {true, false, false}},
                        {"alpha", {false, true, false}},
                        {"weights", {false, false, true}},
                        {"alpha and weights", {false, true, true}},
                        {"branches and alpha", {true, true, false}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Problem q = p;
    q.weights = {0.3, 0.7};
    Evaluator ev = q.evaluator();
    FitOptions o;
    o.fixed = c.fixed;
    o.pattern_count = q.counts;
    const FitResult r = lnl::fit_mixture(ev, o);
    EXPECT_TRUE(r.converged) << r.stop;
    std::vector<double> lengths(ev.branch_lengths().begin(), ev.branch_lengths().end());
    const bool same_lengths = lengths == std::vector<double>{0.5, 0.6, 0.1, 0.2, 0.3, 0.3};
    EXPECT_EQ(same_lengths, c.fixed.branches);
    EXPECT_EQ(std::memcmp(&r.alpha, &q.alpha, sizeof(double)) == 0, c.fixed.alpha);
    EXPECT_EQ(r.weights == q.weights, c.fixed.weights);
    EXPECT_EQ(r.utreec == q.tree, c.fixed.branches);
    EXPECT_EQ(r.free_parameters, lnl::count_free_parameters(4, 2, c.fixed));
    EXPECT_GT(r.lnl, r.start_lnl);
    EXPECT_LE(projected_gradient_at(ev, c.fixed), lnl::kStopGradient);
  }
}

// A fit of the weights alone through the evaluator's recombination (the
// pattern counts given) reaches the point of the gradient-pass fit.
TEST(FitHeld, WeightsAloneByRecombinationAsByTheGradientPass) {
  Problem p = four_taxa(2);
  p.weights = {0.9, 0.1};
  std::vector<FitResult> results;
  for (bool counts : {false, true}) {
    Evaluator ev = p.evaluator();
    FitOptions o;
    o.fixed = {true, true, false};
    if (counts) o.pattern_count = p.counts;
    results.push_back(lnl::fit_mixture(ev, o));
    EXPECT_TRUE(results.back().converged) << results.back().stop;
  }
  EXPECT_NEAR(results[1].lnl, results[0].lnl, 1e-9);
  for (int c = 0; c < 2; ++c) EXPECT_NEAR(results[1].weights[c], results[0].weights[c], 1e-6);
}

TEST(FitHeld, NothingFreeEvaluatesTheStartPoint) {
  const Problem p = three_taxa(2);
  Evaluator ev = p.evaluator();
  FitOptions o;
  o.fixed = {true, true, true};
  const FitResult r = lnl::fit_mixture(ev, o);
  EXPECT_TRUE(r.converged);
  EXPECT_EQ(r.iterations, 0);
  EXPECT_EQ(r.free_parameters, 0);
  EXPECT_EQ(r.lnl, r.start_lnl);
  EXPECT_EQ(r.lnl, p.evaluator().evaluate(lnl::kLikelihoodOnly).lnl);
}

// The block sums: with one block S is evaluate's bit for bit; with several,
// the sums of the blocks' pattern terms in block order, whatever the thread
// count; the gradient is evaluate's up to rounding.
TEST(FitObjective, SumsFixedBlocksOfPatterns) {
  std::mt19937 rng(7);
  Problem p = four_taxa(2);
  // 2.5 blocks of random patterns (counts 1..3, some missing data).
  const int M = 2 * lnl::kFitBlockPatterns + lnl::kFitBlockPatterns / 2;
  p.npatt = M;
  p.patterns.assign(static_cast<std::size_t>(p.ntaxa) * M, 0);
  std::uniform_int_distribution<int> state(0, 21), count(1, 3);
  for (int& x : p.patterns) x = state(rng);
  p.counts.assign(static_cast<std::size_t>(M), 0);
  for (int& n : p.counts) n = count(rng);
  for (int threads : {1, 3}) {
    Evaluator ev = p.evaluator(threads);
    std::vector<double> g(lnl::gradient_size(p.ntaxa, p.nclass));
    std::vector<double> pattern_lnl;
    const double S = lnl::fit_objective(ev, lnl::kGradientAll, g, &pattern_lnl);
    const lnl::Evaluation& e = ev.evaluate(lnl::kGradientAll);
    ASSERT_EQ(pattern_lnl, e.pattern_lnl);
    double sum = 0.0;
    for (int b = 0; b < M; b += lnl::kFitBlockPatterns) {
      double block = 0.0;
      for (int i = b; i < std::min(M, b + lnl::kFitBlockPatterns); ++i)
        block = pattern_lnl[static_cast<std::size_t>(i)] * p.counts[static_cast<std::size_t>(i)] + block;
      sum = sum + block;
    }
    long long N = 0;
    for (int n : p.counts) N += n;
    double expected = sum + static_cast<double>(N);
    for (double w : p.weights) expected = expected - w * static_cast<double>(N);
    EXPECT_EQ(S, expected) << threads << " threads";
    EXPECT_NEAR(S, e.lnl, 1e-10 * std::fabs(e.lnl));
    for (std::size_t s = 0; s < g.size(); ++s) EXPECT_NEAR(g[s], e.gradient[s], 1e-8 * (1.0 + std::fabs(e.gradient[s])));
  }
  // One block: evaluate's S exactly.
  const Problem q = four_taxa(2);
  Evaluator ev = q.evaluator();
  EXPECT_EQ(lnl::fit_objective(ev, lnl::kLikelihoodOnly), ev.evaluate(lnl::kLikelihoodOnly).lnl);
}

// Results do not depend on the thread count, bit for bit.
TEST(FitThreads, SameBitsForAnyThreadCount) {
  const Problem p = four_taxa(2);
  std::vector<FitResult> results;
  for (int threads : {1, 2, 5}) {
    Evaluator ev = p.evaluator(threads);
    results.push_back(lnl::fit_mixture(ev, FitOptions{}));
  }
  for (const FitResult& r : results) {
    EXPECT_EQ(std::memcmp(&r.lnl, &results[0].lnl, sizeof(double)), 0);
    EXPECT_EQ(r.utreec, results[0].utreec);
    EXPECT_EQ(r.weights, results[0].weights);
    EXPECT_EQ(r.iterations, results[0].iterations);
    EXPECT_EQ(r.pattern_lnl, results[0].pattern_lnl);
  }
}

// The iteration cap ends the search with the best point reached and says so.
TEST(FitCap, EndsAtTheBestPointWithAMessage) {
  const Problem p = four_taxa(2);
  std::vector<int> seen;
  Evaluator ev = p.evaluator();
  FitOptions o;
  o.max_iterations = 3;
  o.progress = [&](const lnl::FitProgress& pr) {
    seen.push_back(pr.iteration);
    EXPECT_GT(pr.change, 0.0);
  };
  const FitResult r = lnl::fit_mixture(ev, o);
  EXPECT_FALSE(r.converged);
  EXPECT_EQ(r.iterations, 3);
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(r.stop, "iteration cap of 3 reached before convergence");
  EXPECT_GT(r.lnl, r.start_lnl);
  // The printed point is the evaluator's, and S is its value.
  EXPECT_EQ(r.lnl, lnl::fit_objective(ev, lnl::kLikelihoodOnly));
}

}  // namespace

namespace {

// A point where S is not finite is never a result: a start with every
// weight 0 (S = -inf) is refused.
TEST(FitNonFinite, AStartWithoutFiniteSIsRefused) {
  Problem p = four_taxa(2);
  p.weights = {0.0, 0.0};
  Evaluator ev = p.evaluator();
  try {
    lnl::fit_mixture(ev, FitOptions{});
    FAIL() << "no error";
  } catch (const lnl::Error& e) {
    EXPECT_EQ(e.status(), 255);
    EXPECT_EQ(e.message(), "lnlfit: S is not finite at the start point of the search\n");
  }
}

// What the search relies on: NLopt's L-BFGS, given +inf at a trial point,
// backtracks to finite values and still finds the optimum.  Here f is
// (x - 3)^2 + (y - 1)^2 where x < 3.5 and +inf beyond, from a start whose
// first step overshoots into the infinite region.
double walled(unsigned, const double* x, double* g, void* walls) {
  if (x[0] >= 3.5) {
    ++*static_cast<int*>(walls);
    if (g != nullptr) g[0] = g[1] = 0.0;
    return HUGE_VAL;
  }
  if (g != nullptr) g[0] = 2 * (x[0] - 3), g[1] = 2 * (x[1] - 1);
  return (x[0] - 3) * (x[0] - 3) + (x[1] - 1) * (x[1] - 1);
}

TEST(FitNonFinite, TheLineSearchBacktracksFromInfiniteValues) {
  nlopt_opt opt = nlopt_create(NLOPT_LD_LBFGS, 2);
  ASSERT_NE(opt, nullptr);
  int walls = 0;
  const double lower[2] = {-100, -100}, upper[2] = {100, 100};
  nlopt_set_lower_bounds(opt, lower);
  nlopt_set_upper_bounds(opt, upper);
  nlopt_set_min_objective(opt, walled, &walls);
  nlopt_set_ftol_abs(opt, 1e-14);
  nlopt_set_maxeval(opt, 500);
  double x[2] = {-40.0, 20.0}, f = 0.0;
  const nlopt_result r = nlopt_optimize(opt, x, &f);
  nlopt_destroy(opt);
  EXPECT_GT(r, 0) << r;
  EXPECT_GT(walls, 0);
  EXPECT_NEAR(x[0], 3.0, 1e-6);
  EXPECT_NEAR(x[1], 1.0, 1e-6);
  EXPECT_LT(f, 1e-10);
}

}  // namespace

namespace {

// The 13 taxa of the LuxC example with two classes (FitLuxc's problem).
Problem luxc_two_classes() {
  std::vector<int> all(13);
  for (int t = 0; t < 13; ++t) all[static_cast<std::size_t>(t)] = t;
  const std::vector<double> tree = {6,  7,  0.0574919440, 0.1949523504, 8,  13, 0.1500672459, 0.0881347487,
                                    5,  14, 0.1803373988, 0.2035163618, 10, 11, 0.2710700275, 0.3105408495,
                                    4,  15, 0.1436112940, 0.1847895008, 9,  16, 0.2983844071, 0.2515996740,
                                    3,  17, 1.2669390647, 0.6971710403, 12, 18, 1.3000002487, 1.4715481671,
                                    2,  19, 1.4416660128, 0.6073792443, 20, 21, 0.2823035322, 0.2191367786,
                                    0,  1,  0.8666521230, 0.9866932775, 22, 23, 0.2744541451, 0.2744541451};
  Problem p = luxc_problem(all, tree, 2, {4, 5, 6, 7, 8, 13, 14, 15, 17});
  p.alpha = 0.5;
  p.weights = {0.8, 0.2};
  return p;
}

// The curvature-scaled search (alpha held in its first stage) and the
// search in the parameters' own units reach the same optimum.
TEST(FitScaling, ReachesTheOptimumOfTheUnscaledSearch) {
  const Problem p = luxc_two_classes();
  std::vector<FitResult> results;
  for (bool scaled : {true, false}) {
    Evaluator ev = p.evaluator(2);
    FitOptions o;
    o.curvature_scaling = scaled;
    results.push_back(lnl::fit_mixture(ev, o));
    EXPECT_TRUE(results.back().converged) << results.back().stop;
    EXPECT_LE(projected_gradient_at(ev, FitFixed{}), lnl::kStopGradient);
  }
  EXPECT_NEAR(results[0].lnl, results[1].lnl, 1e-6);
  EXPECT_NEAR(results[0].alpha, results[1].alpha, 1e-4 * results[1].alpha);
  for (int c = 0; c < 2; ++c) EXPECT_NEAR(results[0].weights[c], results[1].weights[c], 1e-4);
}

// The shared gradient order (the fit's default) and the plain one reach the
// same optimum; the fit leaves the evaluator's own order as it found it.
TEST(FitOrder, BothGradientOrdersReachTheSameOptimum) {
  const Problem p = luxc_two_classes();
  std::vector<FitResult> results;
  for (bool shared : {true, false}) {
    Evaluator ev = p.evaluator(2);
    ev.set_shared_gradient(!shared);
    FitOptions o;
    o.shared_gradient = shared;
    results.push_back(lnl::fit_mixture(ev, o));
    EXPECT_EQ(ev.shared_gradient(), !shared);
    EXPECT_TRUE(results.back().converged) << results.back().stop;
    EXPECT_LE(projected_gradient_at(ev, FitFixed{}), lnl::kStopGradient);
  }
  EXPECT_NEAR(results[0].lnl, results[1].lnl, 1e-6);
  EXPECT_NEAR(results[0].alpha, results[1].alpha, 1e-4 * results[1].alpha);
  for (int c = 0; c < 2; ++c) EXPECT_NEAR(results[0].weights[c], results[1].weights[c], 1e-4);
}

// The alpha slot of kFitGradient is dS/dalpha: against a Richardson-
// extrapolated central difference of S, across the range of shapes.
TEST(FitObjective, AlphaSlotIsTheDerivativeOfS) {
  const Problem p = four_taxa(2);
  const int T = p.ntaxa;
  for (double alpha : {0.03, 0.4, 2.236, 60.0}) {
    SCOPED_TRACE(alpha);
    Problem q = p;
    q.alpha = alpha;
    Evaluator ev = q.evaluator();
    std::vector<double> g(lnl::gradient_size(T, 2));
    lnl::fit_objective(ev, lnl::kFitGradient, g);
    const auto S = [&](double a) {
      ev.set_alpha(a);
      return lnl::fit_objective(ev, lnl::kLikelihoodOnly);
    };
    const auto central = [&](double h) { return (S(alpha + h) - S(alpha - h)) / (2.0 * h); };
    const double h = 1e-2 * alpha;
    const double numeric = (4.0 * central(0.5 * h) - central(h)) / 3.0;
    const double analytic = g[static_cast<std::size_t>(lnl::alpha_slot(T))];
    EXPECT_NEAR(analytic, numeric, 1e-6 * (1.0 + std::fabs(numeric)) + 1e-7 / alpha);
  }
}

// The squares of kFitGradientSquares are the sums of n_i t_i^2 over the
// patterns, t_i being the single pattern's gradient term; the gradient part
// is kFitGradient's, bit for bit.
TEST(FitObjective, GradientSquaresSumTheSquaredPatternTerms) {
  const Problem p = four_taxa(2);
  const int T = p.ntaxa, C = p.nclass;
  const std::size_t G = lnl::gradient_size(T, C);
  Evaluator ev = p.evaluator(3);
  std::vector<double> both(2 * G), plain(G);
  const double S = lnl::fit_objective(ev, lnl::kFitGradientSquares, both);
  EXPECT_EQ(S, lnl::fit_objective(ev, lnl::kFitGradient, plain));
  EXPECT_EQ(std::vector<double>(both.begin(), both.begin() + static_cast<std::ptrdiff_t>(G)), plain);

  std::vector<double> drates(4), expected(G, 0.0);
  lnl::fit_rate_derivatives(p.alpha, 4, drates);
  lnl::RangeRequest request;
  request.rate_derivatives = drates;
  Evaluator single = p.evaluator(1);
  lnl::RangeEvaluation r;
  for (int i = 0; i < p.npatt; ++i) {
    single.evaluate_range(lnl::kGradientAll, i, i + 1, r, request);
    const double n = p.counts[static_cast<std::size_t>(i)];
    for (std::size_t s = 0; s < G; ++s) {
      const double t = r.gradient[s] / n;
      expected[s] += n * t * t;
    }
  }
  for (std::size_t s = 0; s < G; ++s) EXPECT_NEAR(both[G + s], expected[s], 1e-10 * expected[s]) << "slot " << s;
}

}  // namespace

namespace {

// One pass over a range with the sums restarting every block gives, bit for
// bit, the evaluations of the blocks one by one, in every mode and for any
// thread count.
TEST(FitObjective, OnePassGivesTheBitsOfEveryBlock) {
  const Problem p = four_taxa(2);
  const int block = 37;
  std::vector<double> drates(4);
  lnl::fit_rate_derivatives(p.alpha, 4, drates);
  lnl::RangeRequest request;
  request.rate_derivatives = drates;
  request.gradient_squares = true;
  for (int threads : {1, 3}) {
    for (int mode : {lnl::kLikelihoodOnly, lnl::kGradientBranches, lnl::kGradientAll}) {
      for (bool with_request : {false, true}) {
        SCOPED_TRACE(std::to_string(threads) + " threads, mode " + std::to_string(mode) +
                     (with_request ? ", with rate derivatives and squares" : ""));
        const lnl::RangeRequest r = with_request ? request : lnl::RangeRequest();
        Evaluator all = p.evaluator(threads);
        std::vector<lnl::RangeEvaluation> blocks;
        all.evaluate_blocks(mode, 5, p.npatt, block, blocks, r);
        ASSERT_EQ(blocks.size(), static_cast<std::size_t>((p.npatt - 5 + block - 1) / block));
        Evaluator one = p.evaluator(threads);
        lnl::RangeEvaluation want;
        for (std::size_t b = 0; b < blocks.size(); ++b) {
          const int q0 = 5 + static_cast<int>(b) * block;
          one.evaluate_range(mode, q0, std::min(p.npatt, q0 + block), want, r);
          EXPECT_EQ(blocks[b].pattern_lnl, want.pattern_lnl) << "block " << b;
          EXPECT_EQ(std::memcmp(&blocks[b].lnl_terms, &want.lnl_terms, sizeof(double)), 0) << "block " << b;
          EXPECT_EQ(blocks[b].gradient, want.gradient) << "block " << b;
          EXPECT_EQ(blocks[b].gradient_squares, want.gradient_squares) << "block " << b;
        }
      }
    }
  }
}

}  // namespace

namespace {

// The weights' own first search counts towards the cap: a cap reached there
// ends the fit at its best point, with the count of every free parameter.
TEST(FitCap, ReachedInTheWeightsFirstSearch) {
  const Problem p = luxc_two_classes();
  Evaluator ev = p.evaluator();
  FitOptions o;
  o.max_iterations = 1;
  const FitResult r = lnl::fit_mixture(ev, o);
  EXPECT_FALSE(r.converged);
  EXPECT_EQ(r.iterations, 1);
  EXPECT_EQ(r.stop, "iteration cap of 1 reached before convergence");
  EXPECT_EQ(r.free_parameters, lnl::count_free_parameters(13, 2, FitFixed{}));
  EXPECT_GT(r.lnl, r.start_lnl);
  EXPECT_EQ(r.lnl, lnl::fit_objective(ev, lnl::kLikelihoodOnly));
  // Only the weights have moved.
  EXPECT_EQ(r.alpha, p.alpha);
  EXPECT_EQ(r.utreec, p.tree);
  EXPECT_NE(r.weights, p.weights);
}

}  // namespace
