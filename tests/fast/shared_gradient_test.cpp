// The shared gradient order (EvaluatorOptions::shared_gradient) against the
// plain evaluation on the problem table (and its mixtures' first classes
// alone): S and the pattern values bit for
// bit, every gradient slot (branches, alpha, weights, and the gradient
// squares of the fit's requests) equal to rounding; the same bits over
// thread counts, block sizes and kernels, by a request on a fresh evaluator
// and by the setter; the branch derivatives against central differences of
// S; and a composition request keeping the plain order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "fast/fast_fixture.hpp"
#include "fast/fast_problems.hpp"
#include "likelihood/evaluator.hpp"
#include "support/error.hpp"

namespace lnl {
namespace {

using test::bits;
using test::model_of;
using test::Problem;

// Equal to rounding: within 1e-10 of the value, or of 1e-6 times the
// largest slot of its kind (a slot that nearly cancels carries the
// rounding of the large terms it sums).
void expect_close(const std::vector<double>& want, const std::vector<double>& got, const std::string& what) {
  ASSERT_EQ(want.size(), got.size()) << what;
  double largest = 0.0;
  for (double v : want) largest = std::max(largest, std::fabs(v));
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (std::isnan(want[i]) && std::isnan(got[i])) continue;  // a class impossible everywhere: NaN in both
    const double tol = 1e-10 * std::max(std::fabs(want[i]), 1e-6 * largest) + 1e-300;
    EXPECT_NEAR(want[i], got[i], tol) << what << ": slot " << i;
  }
}

long first_difference(const std::vector<double>& a, const std::vector<double>& b) {
  return test::first_difference(a, b);
}

struct Outcome {
  double S = 0.0;
  std::vector<double> pattern_lnl, gradient, squares;
};

// evaluate_range over the whole range, with the given rate derivatives
// (empty: the evaluator's) and the gradient squares.
Outcome run(Evaluator& ev, int mode, const std::vector<double>& drates) {
  RangeRequest rq;
  rq.rate_derivatives = drates;
  rq.gradient_squares = true;
  RangeEvaluation r;
  ev.evaluate_range(mode, 0, ev.npatt(), r, rq);
  return {r.lnl_terms, r.pattern_lnl, r.gradient, r.gradient_squares};
}

EvaluatorOptions options(int threads, int block, FastKernel kernel, bool shared) {
  EvaluatorOptions o;
  o.threads = threads;
  o.block_patterns = block;
  o.kernel = kernel;
  o.shared_gradient = shared;
  return o;
}

std::vector<FastKernel> kernels() {
  std::vector<FastKernel> k = {FastKernel::portable};
  if (fast_avx2_supported()) k.push_back(FastKernel::avx2);
  if (fast_avx512_supported()) k.push_back(FastKernel::avx512);
  return k;
}

// The problem table, and each mixture's first class alone (at a weight
// other than 1): with one class the shared order's gradient pass makes the
// pattern values itself.
std::vector<test::Case> problems_and_single_classes() {
  std::vector<test::Case> cases;
  for (const test::Case& c : test::problems()) {
    cases.push_back(c);
    if (c.problem.nclass == 1) continue;
    Problem p = c.problem.single_class(0);
    p.weights = {0.8};
    cases.push_back({c.what + ", class 0 alone", p});
  }
  return cases;
}

// The outcome of run(), or the message of the evaluation's refusal.
struct Attempt {
  Outcome outcome;
  std::string refusal;
};

Attempt attempt(Evaluator& ev, int mode, const std::vector<double>& drates) {
  try {
    return {run(ev, mode, drates), ""};
  } catch (const Error& e) {
    return {Outcome(), e.what()};
  }
}

TEST(SharedGradient, EqualsThePlainOrderToRoundingAndIsTheSameBitsEverywhere) {
  for (const test::Case& c : problems_and_single_classes()) {
    SCOPED_TRACE(c.what);
    const Problem& p = c.problem;
    const std::vector<double> drates = [&] {
      std::vector<double> d(static_cast<std::size_t>(p.ncatG));
      for (int k = 0; k < p.ncatG; ++k) d[k] = 0.1 * (k + 1);  // any values: both orders chain them alike
      return d;
    }();
    for (int mode : {1, 3}) {
      Evaluator plain(model_of(p), options(1, 0, FastKernel::automatic, false));
      const Attempt plain_attempt = attempt(plain, mode, drates);
      const Outcome& want = plain_attempt.outcome;
      Outcome first;
      bool have_first = false;
      for (FastKernel k : kernels()) {
        for (auto [threads, block] : std::vector<std::pair<int, int>>{{1, 0}, {3, 5}, {8, 0}, {3, 64}, {1, 1}}) {
          if (block == 1 && p.npatt > 100) continue;
          const std::string what = "mode " + std::to_string(mode) + " threads " + std::to_string(threads) +
                                   " block " + std::to_string(block) + " kernel " + std::to_string(int(k));
          Evaluator ev(model_of(p), options(threads, block, k, true));
          const Attempt got_attempt = attempt(ev, mode, drates);
          EXPECT_EQ(plain_attempt.refusal, got_attempt.refusal) << what;
          if (!plain_attempt.refusal.empty()) continue;
          const Outcome& got = got_attempt.outcome;
          EXPECT_EQ(bits(want.S), bits(got.S)) << what;
          EXPECT_EQ(first_difference(want.pattern_lnl, got.pattern_lnl), -1) << what;
          expect_close(want.gradient, got.gradient, what + " gradient");
          expect_close(want.squares, got.squares, what + " squares");
          if (!have_first) {
            first = got;
            have_first = true;
          }
          EXPECT_EQ(first_difference(first.gradient, got.gradient), -1) << what << ": not the first setting's bits";
          EXPECT_EQ(first_difference(first.squares, got.squares), -1) << what << ": squares";
          if (HasFailure()) return;
        }
      }
    }
  }
}

TEST(SharedGradient, TheSetterSwitchesOrdersBothWays) {
  const Problem p = test::make_problem(30, 300, 2, 51, 0.1);
  Evaluator plain(model_of(p), options(2, 0, FastKernel::automatic, false));
  Evaluator shared(model_of(p), options(3, 0, FastKernel::automatic, true));
  const std::vector<double> want = plain.evaluate(3).gradient;
  const std::vector<double> fast = shared.evaluate(3).gradient;
  EXPECT_NE(first_difference(want, fast), -1) << "the orders gave the same bits: nothing to tell them apart";
  expect_close(want, fast, "mode 3");
  plain.set_shared_gradient(true);
  EXPECT_TRUE(plain.shared_gradient());
  EXPECT_EQ(first_difference(fast, plain.evaluate(3).gradient), -1);
  plain.set_shared_gradient(false);
  EXPECT_EQ(first_difference(want, plain.evaluate(3).gradient), -1);
  // After a change of the branches and alpha, as in a search.
  std::vector<double> b(shared.branch_lengths().begin(), shared.branch_lengths().end());
  for (double& x : b) x *= 1.3;
  for (Evaluator* ev : {&plain, &shared}) {
    ev->set_branch_lengths(b);
    ev->set_alpha(0.4);
  }
  expect_close(plain.evaluate(3).gradient, shared.evaluate(3).gradient, "after the setters");
}

// A tip whose branch has forgotten its start shows a state of frequency
// 1e-200: its branch vectors of that state fall below 1e-150 and carry a
// scale, which its sibling's derivative reads (the tip first or second
// child of its row; the whole range and parts of it).  Every other branch's
// derivative equals the plain order's to rounding; the long branch's own is
// about 0 in both.
TEST(SharedGradient, AScaledTipRowReachesItsSiblingsDerivative) {
  for (int side = 0; side < 2; ++side) {
    SCOPED_TRACE(side == 0 ? "the first child's branch long" : "the second child's branch long");
    Problem p = test::make_problem(8, 500, 2, 18, 0.1);
    p.alpha = 5.0;  // every category's rate near 1
    for (std::size_t v = 0; v < p.freqs.size() / p.n; ++v) p.freqs[v * p.n + 5] = 1e-200;
    int tip = -1;
    for (int r = 0; r < p.ntaxa - 1 && tip < 0; ++r) {
      if (p.tree[4 * r] >= p.ntaxa || p.tree[4 * r + 1] >= p.ntaxa) continue;
      tip = static_cast<int>(p.tree[4 * r + side]);
      p.tree[4 * r + 2 + side] = 1000.0;
      for (int i = 0; i < p.npatt; i += 2) p.patterns[tip * p.npatt + i] = 5;
    }
    ASSERT_GE(tip, 0);
    Evaluator plain(model_of(p), options(1, 0, FastKernel::automatic, false));
    Evaluator shared(model_of(p), options(2, 0, FastKernel::automatic, true));
    for (auto [p0, p1] : std::vector<std::pair<int, int>>{{0, 500}, {0, 200}, {200, 400}}) {
      RangeEvaluation want, got;
      plain.evaluate_range(1, p0, p1, want);
      shared.evaluate_range(1, p0, p1, got);
      for (int v = 0; v < 2 * p.ntaxa - 2; ++v) {
        const double tol = v == tip ? 1e-9 : 1e-10 * std::fabs(want.gradient[v]);
        EXPECT_NEAR(want.gradient[v], got.gradient[v], tol) << "patterns " << p0 << "-" << p1 << ", branch " << v;
      }
    }
  }
}

// dS/db_v by central differences of S (every branch of a small tree,
// lengths on both sides of the typical 0.1).
TEST(SharedGradient, BranchDerivativesMatchCentralDifferencesOfS) {
  Problem p = test::make_problem(9, 120, 2, 52, 0.15);
  p.weights = {0.6, 0.4};
  Evaluator ev(model_of(p), options(2, 0, FastKernel::automatic, true));
  const std::vector<double> g = ev.evaluate(1).gradient;
  const std::vector<double> b0(ev.branch_lengths().begin(), ev.branch_lengths().end());
  for (int v = 0; v < 2 * p.ntaxa - 2; ++v) {
    const double h = 1e-5 * b0[v];
    ev.set_branch_length(v, b0[v] + h);
    const double up = ev.evaluate(0).lnl;
    ev.set_branch_length(v, b0[v] - h);
    const double down = ev.evaluate(0).lnl;
    ev.set_branch_length(v, b0[v]);
    const double fd = (up - down) / (2 * h);
    EXPECT_NEAR(g[v], fd, 1e-6 * std::max(1.0, std::fabs(fd))) << "branch " << v;
  }
}

TEST(SharedGradient, ACompositionRequestKeepsThePlainOrder) {
  const Problem p = test::make_problem(12, 150, 2, 53, 0.1);
  std::vector<char> wanted(static_cast<std::size_t>(p.nclass) * (2 * p.ntaxa - 1), 0);
  wanted[3] = wanted[15] = 1;
  Evaluator plain(model_of(p), options(1, 0, FastKernel::automatic, false));
  Evaluator shared(model_of(p), options(3, 0, FastKernel::automatic, true));
  plain.set_composition_gradient(wanted);
  shared.set_composition_gradient(wanted);
  const Evaluation want = plain.evaluate(3);
  const Evaluation got = shared.evaluate(3);
  EXPECT_EQ(first_difference(want.gradient, got.gradient), -1);
  EXPECT_EQ(first_difference(want.composition, got.composition), -1);
}

}  // namespace
}  // namespace lnl
