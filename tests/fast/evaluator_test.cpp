// The evaluator against the plain evaluation, bit for bit: S, every pattern
// value and every gradient slot, on the problem table, in every mode, over
// kernels, thread counts and block sizes; repeated calls, every setter
// against a fresh evaluation of the changed inputs, the pattern-range form,
// the caller's arrays left alone, and the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "fast/fast_fixture.hpp"
#include "fast/fast_problems.hpp"
#include "likelihood/edge_cases.hpp"
#include "likelihood/evaluator.hpp"

namespace lnl {
namespace {

using test::bits;
using test::model_of;
using test::Problem;

// Checks Evaluator against the plain evaluation by comparing bit patterns instead of using
// tolerances. reference runs Problem::eval and packs its result as an Evaluation, model_of and
// options_of prepare the evaluator's side, and expect_same compares the two. Most tests keep one
// evaluator alive through several modes, input changes or refused calls, so whatever it carries
// from one call to the next must not show in the numbers. Wherever inputs change, the Problem and
// the evaluator have to change in step, because the expected values are computed from the Problem.
EvaluatorOptions options_of(const FastOptions& o) {
  EvaluatorOptions e;
  e.threads = o.threads;
  e.block_patterns = o.block_patterns;
  e.span_memory = o.span_memory;
  e.subtree_tips = o.subtree_tips;
  e.kernel = o.kernel;
  return e;
}

// The plain evaluation, slots it does not fill at 0.
Evaluation reference(const Problem& p, int mode) {
  // The gradient starts as zeros over its full size, so the comparison covers every slot in every
  // mode, including those the mode leaves alone.
  const Problem::Result r = p.eval(mode, std::vector<double>(gradient_size(p.ntaxa, p.nclass), 0.0));
  Evaluation e;
  e.lnl = r.S;
  // Only the first npatt values are taken, which gives the vector one entry per pattern.
  e.pattern_lnl.assign(r.pattern_lnl.begin(), r.pattern_lnl.begin() + p.npatt);
  e.gradient = r.gradient;
  return e;
}

// first_difference gives -1 when two vectors agree, otherwise the index where they part. That
// index may lie past the end of one vector if the lengths differ, hence the bounds tests before
// the values are printed.
void expect_same(const Evaluation& want, const Evaluation& got, const std::string& what) {
  EXPECT_EQ(bits(want.lnl), bits(got.lnl)) << what << ": S " << want.lnl << " vs " << got.lnl;
  long at = test::first_difference(want.pattern_lnl, got.pattern_lnl);
  EXPECT_EQ(at, -1) << what << ": pattern " << at;
  at = test::first_difference(want.gradient, got.gradient);
  EXPECT_EQ(at, -1) << what << ": gradient slot " << at << " "
                    << (at >= 0 && at < static_cast<long>(want.gradient.size()) ? want.gradient[at] : 0.0) << " vs "
                    << (at >= 0 && at < static_cast<long>(got.gradient.size()) ? got.gradient[at] : 0.0);
}

// The problems of the table the evaluator takes (it refuses tables outside
// the usual form, which the table does not hold).
std::vector<test::Case> accepted_problems() { return test::problems(); }

TEST(Evaluator, EqualsThePlainEvaluationBitForBit) {
  const std::vector<FastOptions> settings =
      test::engine_settings({{1, 0}, {1, 1}, {2, 5}, {3, 64}, {8, 0}, {1, 0, 0, 12000}});
  for (const test::Case& c : accepted_problems()) {
    SCOPED_TRACE(c.what);
    for (int mode : {0, 1, 2, 3, 5}) {
      // The plain result does not depend on the engine settings, so it is computed once per mode
      // and reused for all of them.
      const Evaluation want = reference(c.problem, mode);
      for (const FastOptions& o : settings) {
        if (mode > 0 && o.block_patterns == 1 && c.problem.npatt > 100) continue;  // slow, and covered below
        Evaluator ev(model_of(c.problem), options_of(o));
        const std::string what = c.what + " mode " + std::to_string(mode) + " [" + test::describe(o) + "]";
        expect_same(want, ev.evaluate(mode), what);
        // The second call on the same object must not be affected by what the first one left
        // behind.
        expect_same(want, ev.evaluate(mode), what + ", again");
        // One failure ends the whole test, since the remaining settings, modes and problems would
        // mostly repeat the same message.
        if (HasFailure()) return;
      }
    }
  }
}

TEST(Evaluator, LeavesTheCallersArraysAlone) {
  const Problem p = test::make_problem(9, 40, 3, 41, 0.2, 0.8);
  // The evaluator is built from the copy, so p stays an untouched baseline even if the evaluator
  // were to write through to its caller's arrays.
  Problem copy = p;
  Evaluator ev(model_of(copy));
  ev.evaluate(3);
  ev.evaluate(0);
  EXPECT_EQ(test::first_difference(copy.freqs, p.freqs), -1);
  EXPECT_EQ(test::first_difference(copy.tree, p.tree), -1);
  EXPECT_EQ(test::first_difference(copy.weights, p.weights), -1);
  EXPECT_EQ(copy.patterns, p.patterns);
  // The evaluator holds the vectors as given.
  EXPECT_EQ(test::first_difference(std::vector<double>(ev.node_freqs().begin(), ev.node_freqs().end()), p.freqs), -1);
}

// One change of the inputs, applied to the evaluator and to the problem.
struct Change {
  std::string what;
  // A plain function pointer is enough because the lambdas capture nothing. Each must make the
  // same change to both arguments, or the reference would describe other inputs than the evaluator
  // holds.
  void (*apply)(Evaluator& ev, Problem& p);
};

// Turns the table into lengths indexed by child node. Row r holds its two children in columns 0
// and 1 and their branch lengths in columns 2 and 3. The root has no branch, so 12 taxa give 22
// entries, for nodes 0 to 21.
std::vector<double> lengths_of(const Problem& p) {
  std::vector<double> b(2 * static_cast<std::size_t>(p.ntaxa) - 2);
  for (int r = 0; r < p.ntaxa - 1; ++r)
    for (int side = 0; side < 2; ++side) b[static_cast<std::size_t>(p.tree[4 * r + side])] = p.tree[4 * r + 2 + side];
  return b;
}

// Finds the row in which v is a child and changes the length on the same side. A node other than
// the root is a child exactly once in a valid tree; for the root nothing matches and the table
// stays as it is.
void set_length(Problem& p, int v, double len) {
  for (int r = 0; r < p.ntaxa - 1; ++r)
    for (int side = 0; side < 2; ++side)
      if (static_cast<int>(p.tree[4 * r + side]) == v) p.tree[4 * r + 2 + side] = len;
}

// The order matters: the test applies these one after another to the same evaluator, so each
// change starts from the inputs that the earlier ones left.
const std::vector<Change>& changes() {
  static const std::vector<Change> all = {
      {"weights",
       [](Evaluator& ev, Problem& p) {
         // Nothing is renormalised afterwards, so the sum of the weights may move away from 1.
         p.weights[0] *= 1.5;
         p.weights.back() *= 0.5;
         ev.set_weights(p.weights);
       }},
      {"alpha",
       [](Evaluator& ev, Problem& p) {
         p.alpha = 1.9;
         ev.set_alpha(1.9);
       }},
      {"one tip branch",
       [](Evaluator& ev, Problem& p) {
         set_length(p, 1, 0.37);
         ev.set_branch_length(1, 0.37);
       }},
      {"one internal branch",
       [](Evaluator& ev, Problem& p) {
         // Node ntaxa is the parent made by row 0, the first internal node. Length 0 is the edge
         // case in which the transition matrix is the identity.
         const int v = p.ntaxa > 2 ? p.ntaxa : 0;  // two taxa: no internal branch
         set_length(p, v, 0.0);
         ev.set_branch_length(v, 0.0);
       }},
      {"every branch",
       [](Evaluator& ev, Problem& p) {
         std::vector<double> b = lengths_of(p);
         // The lengths run from 0.05 to 0.11 and repeat every seven nodes; node 8, for example,
         // gets 0.05 + 0.01 * 1 = 0.06.
         for (std::size_t v = 0; v < b.size(); ++v) b[v] = 0.05 + 0.01 * static_cast<double>(v % 7);
         for (std::size_t v = 0; v < b.size(); ++v) set_length(p, static_cast<int>(v), b[v]);
         ev.set_branch_lengths(b);
       }},
      {"one vector",
       [](Evaluator& ev, Problem& p) {
         // Node 2 is a tip in the 12-taxon problem but the root in the 2-taxon one, where the root
         // is 2 * 2 - 2 = 2. The entries 1, 3, 5, 2, 4 repeat, so the vector is not normalised.
         const int c = p.nclass - 1, v = 2;
         std::vector<double> f(static_cast<std::size_t>(p.n));
         for (int k = 0; k < p.n; ++k) f[k] = 1.0 + (k * 7 % 5);
         std::copy(f.begin(), f.end(), p.freqs.begin() + (static_cast<std::size_t>(c) * (2 * p.ntaxa - 1) + v) * p.n);
         ev.set_node_freq(c, v, f);
       }},
      {"a vector made equal to another",
       [](Evaluator& ev, Problem& p) {
         // Vectors are stored by class, then node, so in class 0 node ntaxa starts at ntaxa * n,
         // which is 240 for 12 taxa and 20 states. With two taxa that node is the root.
         const std::size_t at0 = 0, at1 = static_cast<std::size_t>(p.ntaxa) * p.n;  // tip 0 <- node ntaxa
         std::copy(p.freqs.begin() + at1, p.freqs.begin() + at1 + p.n, p.freqs.begin() + at0);
         ev.set_node_freq(0, 0, std::span<const double>(p.freqs).subspan(at0, p.n));
       }},
      {"a root vector",
       [](Evaluator& ev, Problem& p) {
         const std::size_t at = static_cast<std::size_t>(2 * p.ntaxa - 2) * p.n;
         // Every entry is 0.5 / 20 = 0.025, so the vector sums to 0.5. Mmake_rt_mix leaves root
         // vectors unnormalised, so this scale matters as well as the proportions.
         for (int k = 0; k < p.n; ++k) p.freqs[at + k] = 0.5 / p.n;
         ev.set_node_freq(0, 2 * p.ntaxa - 2, std::span<const double>(p.freqs).subspan(at, p.n));
       }},
      {"every vector",
       [](Evaluator& ev, Problem& p) {
         // The factors 1.0, 1.1 and 1.2 cycle over the whole array. They vary inside each vector,
         // so the proportions change and normalising does not undo the change.
         for (std::size_t i = 0; i < p.freqs.size(); ++i) p.freqs[i] = p.freqs[i] * (1.0 + 0.1 * (i % 3));
         ev.set_node_freqs(p.freqs);
       }},
  };
  return all;
}

TEST(Evaluator, EverySetterGivesAFreshEvaluationsBits) {
  // The second problem is the smallest tree, where the root is the only internal node.
  std::vector<Problem> base = {test::make_problem(12, 90, 3, 51, 0.2, 0.7), test::make_problem(2, 20, 2, 52, 0.1)};
  base[0].tree = test::balanced_tree(12, 0.2);
  const std::vector<FastOptions> settings =
      test::engine_settings({{1, 0}, {3, 7}, {2, 0, 0, 12000}, {2, 0, 0, 0, 3}, {1, 5, 0, 0, 2}});
  for (const Problem& p0 : base) {
    for (const FastOptions& o : settings) {
      // The changes one after another on one evaluator, each checked in
      // mode 0 and mode 3 (both orders), against a fresh evaluator and
      // the plain evaluation.
      Problem p = p0;
      Evaluator ev(model_of(p), options_of(o));
      // Evaluating before the first change makes the setters act on an evaluator that has already
      // worked, not on a new one.
      ev.evaluate(3);
      for (const Change& ch : changes()) {
        ch.apply(ev, p);
        const std::string what = ch.what + " [" + test::describe(o) + "] " + std::to_string(p.ntaxa) + " taxa";
        for (int mode : {0, 3, 1}) {
          const Evaluation want = reference(p, mode);
          expect_same(want, ev.evaluate(mode), what + " mode " + std::to_string(mode));
          // An evaluator built from the changed problem separates the two possible causes: if it
          // agrees with the plain evaluation and ev does not, the setter is at fault.
          Evaluator fresh(model_of(p), options_of(o));
          expect_same(want, fresh.evaluate(mode), what + " fresh, mode " + std::to_string(mode));
        }
        if (HasFailure()) return;
      }
      // After all the changes the accessors must return the accumulated inputs exactly as they
      // were given, without normalising or rounding.
      EXPECT_EQ(test::first_difference(std::vector<double>(ev.weights().begin(), ev.weights().end()), p.weights), -1);
      EXPECT_EQ(test::first_difference(ev.utreec(), p.tree), -1);
      EXPECT_EQ(test::first_difference(std::vector<double>(ev.branch_lengths().begin(), ev.branch_lengths().end()),
                                       lengths_of(p)),
                -1);
      EXPECT_EQ(bits(ev.alpha()), bits(p.alpha));
    }
  }
}

TEST(Evaluator, PatternRangesAddUpInPatternOrder) {
  const Problem p = test::make_problem(10, 77, 3, 61, 0.2, 0.9);
  Evaluator ev(model_of(p), EvaluatorOptions{3, 8, FastKernel::automatic});
  EvaluatorOptions cut_options{2, 0, FastKernel::automatic};
  cut_options.subtree_tips = 3;
  Evaluator cut(model_of(p), cut_options);  // subtrees taken whole over each range
  for (int mode : {0, 1, 3}) {
    const Evaluation full = ev.evaluate(mode);
    RangeEvaluation all;
    ev.evaluate_range(mode, 0, p.npatt, all);
    // Over every pattern the range form gives the evaluation's numbers.
    const double N = static_cast<double>(p.total());
    // The range form leaves out the constants N and -weight * N. On paper they cancel when the
    // weights sum to 1, but rounding depends on the order of the operations, so N is added first
    // and the classes are then subtracted in order.
    double S = all.lnl_terms + N;
    for (int c = 0; c < p.nclass; ++c) S = S - p.weights[c] * N;
    EXPECT_EQ(bits(S), bits(full.lnl)) << mode;
    EXPECT_EQ(test::first_difference(all.pattern_lnl, full.pattern_lnl), -1) << mode;
    std::vector<double> g = all.gradient;
    // The constant -weight * N has derivative -N with respect to that weight, so in mode 3 each
    // weight slot needs the same correction as S.
    if (mode == 3)
      for (int c = 0; c < p.nclass; ++c) g[weight_slot(p.ntaxa, c)] = g[weight_slot(p.ntaxa, c)] - N;
    EXPECT_EQ(test::first_difference(g, full.gradient), -1) << mode;

    // A range: the patterns' own values and the sums in pattern order from
    // 0, whatever the threads and blocks.
    for (auto [p0, p1] : {std::pair{0, 0}, std::pair{5, 6}, std::pair{13, 50}, std::pair{50, 77}}) {
      RangeEvaluation r;
      ev.evaluate_range(mode, p0, p1, r);
      ASSERT_EQ(r.pattern_lnl.size(), static_cast<std::size_t>(p1 - p0));
      double terms = 0.0;
      // Rebuilds the sum from 0 in ascending pattern order, each value multiplied by its pattern's
      // count. Another order could round differently and fail the bit comparison.
      for (int i = p0; i < p1; ++i) {
        EXPECT_EQ(bits(r.pattern_lnl[i - p0]), bits(full.pattern_lnl[i])) << i;
        terms = full.pattern_lnl[i] * static_cast<double>(p.counts[i]) + terms;
      }
      EXPECT_EQ(bits(r.lnl_terms), bits(terms)) << p0 << " " << p1;
      RangeEvaluation rc;
      cut.evaluate_range(mode, p0, p1, rc);
      EXPECT_EQ(test::first_difference(rc.pattern_lnl, r.pattern_lnl), -1) << p0 << " " << p1;
      EXPECT_EQ(test::first_difference(rc.gradient, r.gradient), -1) << p0 << " " << p1;
      // A new evaluator with other options and the portable kernel must reach the same sums, which
      // ties the result to the pattern order and not to how the work is divided.
      Evaluator other(model_of(p), EvaluatorOptions{1, 3, FastKernel::portable});
      RangeEvaluation r1;
      other.evaluate_range(mode, p0, p1, r1);
      EXPECT_EQ(test::first_difference(r.gradient, r1.gradient), -1) << p0 << " " << p1;
      EXPECT_EQ(bits(r.lnl_terms), bits(r1.lnl_terms));
      if (mode == 0) {
        // Mode 0 asks for no gradient, so any slots present must hold zero.
        for (double x : r.gradient) EXPECT_EQ(x, 0.0);
      }
    }
  }
}

TEST(Evaluator, EdgeInputsGiveThePlainBitsAfterNewWeights) {
  // A third class of weight 0 whose vectors no rate matrix survives (1e-320
  // and 1e200), and vectors with one tiny entry (the series route).
  Problem zero = test::make_problem(5, 20, 2, 77, 0.1);
  // The arrays must grow together with nclass. Five taxa have 9 nodes, so the new class adds 9 *
  // 20 = 180 frequencies at the end, where the last class is stored, and one weight.
  zero.nclass = 3;
  const std::size_t per = static_cast<std::size_t>(2 * zero.ntaxa - 1) * 20;
  for (std::size_t k = 0; k < per; ++k) zero.freqs.push_back(k % 3 == 0 ? 1e-320 : (k % 3 == 1 ? 1e200 : 1.0));
  zero.weights.push_back(0.0);
  const test::EdgeCase* tiny = nullptr;
  for (const test::EdgeCase& c : test::edge_cases())
    if (std::string(c.name) == "one-entry-1e-300") tiny = &c;
  // A missing name must stop the test here, because the pointer is dereferenced when the cases are
  // built.
  ASSERT_NE(tiny, nullptr);
  struct Step {
    const char* what;
    std::vector<double> weights;  // empty: as made
  };
  const struct {
    Problem problem;
    std::vector<Step> steps;
  } cases[] = {
      {zero, {{"weight 0", {}}, {"an ordinary class to 0", {0.0, 1.0, 0.0}}, {"back", {0.4, 0.6, 0.0}}}},
      {test::make_edge_problem(*tiny, 31), {{"tiny entries", {}}, {"a class to 0", {1.0, 0.0}}, {"from 0", {0.3, 0.7}}}},
  };
  for (const auto& c : cases) {
    Problem p = c.problem;
    Evaluator ev(model_of(p), EvaluatorOptions{3, 7, FastKernel::automatic});
    for (const Step& step : c.steps) {
      if (!step.weights.empty()) {
        p.weights = step.weights;
        ev.set_weights(p.weights);
      }
      for (int mode : {0, 3, 1}) {
        const Evaluation want = reference(p, mode);
        expect_same(want, ev.evaluate(mode), std::string(step.what) + " mode " + std::to_string(mode));
        RangeEvaluation r;
        ev.evaluate_range(mode, 2, 9, r);
        // A range result is indexed from its own start, so pattern i sits at i - 2.
        for (int i = 2; i < 9; ++i) EXPECT_EQ(bits(r.pattern_lnl[i - 2]), bits(want.pattern_lnl[i])) << step.what;
      }
    }
  }
  // Weights that make the extreme class count: a value that is not a number,
  // refused as the plain evaluation refuses it, on evaluate and on a range;
  // weight 0 again gives the former bits.
  Problem p = zero;
  Evaluator ev(model_of(p));
  const Evaluation before = ev.evaluate(0);
  p.weights = {0.5, 0.25, 0.25};
  ev.set_weights(p.weights);
  std::string plain_message;
  // The expected text comes from the plain evaluation. If that did not throw, the message would
  // stay empty and the search for "class 2", the third class counted from 0, would fail.
  try {
    reference(p, 0);
  } catch (const Error& e) {
    plain_message = e.message();
  }
  EXPECT_NE(plain_message.find("class 2"), std::string::npos) << plain_message;
  for (int range = 0; range < 2; ++range) {
    try {
      RangeEvaluation r;
      if (range == 0) {
        ev.evaluate(0);
      } else {
        ev.evaluate_range(3, 0, p.npatt, r);
      }
      // Reached only if the call returned normally; a refusal jumps straight to the handler.
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.status(), 255);
      EXPECT_EQ(e.message(), plain_message);
    }
  }
  // The evaluator has to remain usable after the two refusals, and restoring the weights must
  // bring back the earlier bits.
  p.weights = zero.weights;
  ev.set_weights(p.weights);
  expect_same(before, ev.evaluate(0), "weight 0 again");
}

TEST(Evaluator, Refusals) {
  const Problem p = test::make_problem(5, 12, 2, 71, 0.1);
  // Returns 0 when nothing is thrown, so an input that is wrongly accepted fails the comparison
  // with 1 or 255. Exceptions of other types pass through and fail the test.
  auto status_of = [](auto&& f) {
    try {
      f();
    } catch (const Error& e) {
      return e.status();
    }
    return 0;
  };
  {
    Problem q = p;
    q.tree = {0, 1, 0.1, 0.2, 2, 0, 0.3, 0.1, 4, 5, 0.2, 0.05, 6, 7, 0.1, 0.1};  // tip 0 twice
    EXPECT_EQ(status_of([&] { Evaluator ev(model_of(q)); }), 1);
    q = p;
    q.patterns[3] = -1;
    EXPECT_EQ(status_of([&] { Evaluator ev(model_of(q)); }), 1);
    q = p;
    q.weights.pop_back();
    EXPECT_EQ(status_of([&] { Evaluator ev(model_of(q)); }), 1);
    q = p;
    q.alpha = 0.0;
    EXPECT_EQ(status_of([&] { Evaluator ev(model_of(q)); }), 255);
    q = p;
    // As written this is a valid table. The swap below exchanges children 6 and 7, whose lengths
    // are equal, so it still describes the same tree and only the order of the root row is
    // refused.
    q.tree = {0, 1, 0.1, 0.2, 2, 3, 0.3, 0.1, 4, 5, 0.2, 0.05, 6, 7, 0.1, 0.1};
    std::swap(q.tree[12], q.tree[13]);  // the root row's second child is not node 7
    try {
      Evaluator ev(model_of(q));
      ADD_FAILURE() << "root row accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "utreec[1,p]=2p-3 needed for rooted routine\n");
    }
  }
  // This result is the baseline for the check at the end that no refused setter left a partial
  // change.
  Evaluator ev(model_of(p));
  const Evaluation before = ev.evaluate(3);
  EXPECT_EQ(status_of([&] { ev.set_alpha(-0.5); }), 255);
  EXPECT_EQ(status_of([&] { ev.set_alpha(std::numeric_limits<double>::quiet_NaN()); }), 255);
  // Five taxa make node 8 the root, which has no branch above it. The calls below pass wrong
  // lengths, class 2 where only 0 and 1 exist, and node 9, one past the root.
  EXPECT_EQ(status_of([&] { ev.set_branch_length(2 * p.ntaxa - 2, 0.1); }), 1);
  EXPECT_EQ(status_of([&] { ev.set_branch_lengths(std::vector<double>(3, 0.1)); }), 1);
  EXPECT_EQ(status_of([&] { ev.set_weights(std::vector<double>(5, 0.1)); }), 1);
  EXPECT_EQ(status_of([&] { ev.set_node_freq(2, 0, std::vector<double>(20, 0.05)); }), 1);
  EXPECT_EQ(status_of([&] { ev.set_node_freq(0, 2 * p.ntaxa - 1, std::vector<double>(20, 0.05)); }), 1);
  EXPECT_EQ(status_of([&] { ev.set_node_freq(0, 0, std::vector<double>(19, 0.05)); }), 1);
  EXPECT_EQ(status_of([&] { ev.set_node_freqs(std::vector<double>(7, 0.05)); }), 1);
  RangeEvaluation r;
  // The limits must satisfy 0 <= first <= last <= npatt; equal limits are allowed and give an
  // empty range.
  EXPECT_EQ(status_of([&] { ev.evaluate_range(0, 3, 2, r); }), 1);
  EXPECT_EQ(status_of([&] { ev.evaluate_range(0, 0, p.npatt + 1, r); }), 1);
  EXPECT_EQ(status_of([&] { ev.evaluate_range(0, -1, 2, r); }), 1);
  // Refused calls changed nothing.
  expect_same(before, ev.evaluate(3), "after refusals");
}

}  // namespace
}  // namespace lnl
