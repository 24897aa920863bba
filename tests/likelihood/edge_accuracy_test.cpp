// The likelihood at the edges of valid input: impossible patterns at zero
// length, classes of weight 0, values that cannot be computed, and the
// gradient against finite differences in the regimes of the new transition
// routes (the cases of edge_cases.hpp).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "likelihood/edge_cases.hpp"
#include "likelihood/evaluator.hpp"
#include "support/error.hpp"

namespace lnl {
namespace {

using test::EdgeCase;
using test::Problem;
using test::edge_cases;
using test::fast_pattern_lnl;
using test::make_edge_problem;
using test::set_all_branches;

constexpr int kN = 20;

TEST(EdgeAccuracy, ImpossiblePatternsAtZeroLengthAreMinusInfinity) {
  // Tips 0 and 1 hang from one node by branches of length 0: a pattern in
  // which they differ has likelihood exactly 0, whatever the rest.
  Problem p = test::make_problem(4, 3, 1, 5, 0.0);
  p.tree = {0, 1, 0.0, 0.0, 2, 3, 0.1, 0.2, 4, 5, 0.3, 0.1};
  for (int i = 0; i < 3; ++i) {
    p.patterns[0 * 3 + i] = 4;
    p.patterns[1 * 3 + i] = i == 0 ? 4 : 7;
  }
  p.patterns[1 * 3 + 2] = 21;  // missing: possible again
  const Problem::Result r = p.eval(0);
  EXPECT_TRUE(std::isfinite(r.pattern_lnl[0]));
  EXPECT_EQ(r.pattern_lnl[1], -HUGE_VAL);
  EXPECT_TRUE(std::isfinite(r.pattern_lnl[2]));
  EXPECT_EQ(r.S, -HUGE_VAL);
  EXPECT_EQ(fast_pattern_lnl(p)[1], -HUGE_VAL);
}

TEST(EdgeAccuracy, ClassOfWeightZeroDropsOutExactly) {
  // Two ordinary classes, then a third of weight 0 whose vectors hold
  // entries that no rate matrix survives (1e-320 and 1e200): every result
  // equals that of the two classes alone, in every mode but the weight
  // derivatives (which the third class has, and which are not compared).
  const Problem two = test::make_problem(5, 20, 2, 77, 0.1);
  Problem three = two;
  three.nclass = 3;
  const std::size_t per = static_cast<std::size_t>(2 * two.ntaxa - 1) * kN;
  for (std::size_t k = 0; k < per; ++k) three.freqs.push_back(k % 3 == 0 ? 1e-320 : (k % 3 == 1 ? 1e200 : 1.0));
  three.weights.push_back(0.0);
  for (int mode : {0, 1, 2}) {
    const Problem::Result a = two.eval(mode), b = three.eval(mode);
    EXPECT_EQ(std::memcmp(&a.S, &b.S, sizeof a.S), 0) << mode;
    EXPECT_EQ(0, std::memcmp(a.pattern_lnl.data(), b.pattern_lnl.data(), sizeof(double) * two.npatt)) << mode;
    if (mode > 0) {
      EXPECT_EQ(0, std::memcmp(a.gradient.data(), b.gradient.data(), sizeof(double) * (2 * two.ntaxa - 1))) << mode;
    }
  }
  double S2 = 0, S3 = 0;
  const std::vector<double> fa = fast_pattern_lnl(two, &S2), fb = fast_pattern_lnl(three, &S3);
  EXPECT_EQ(0, std::memcmp(fa.data(), fb.data(), sizeof(double) * two.npatt));
  EXPECT_EQ(std::memcmp(&S2, &S3, sizeof S2), 0);
  const double plain = two.eval(0).S;
  EXPECT_EQ(std::memcmp(&S2, &plain, sizeof S2), 0);
  // The long-lived evaluator too.
  EvaluatorModel m;
  m.ntaxa = three.ntaxa;
  m.npatt = three.npatt;
  m.patterns = three.patterns;
  m.pattern_count = three.counts;
  m.utreec = three.tree;
  m.nclass = three.nclass;
  m.exchange = three.exchange;
  m.nodefreqs = three.freqs;
  m.weights = three.weights;
  m.alpha = three.alpha;
  Evaluator ev(m);
  const Evaluation& e = ev.evaluate(kGradientAlpha);
  EXPECT_EQ(std::memcmp(&e.lnl, &plain, sizeof plain), 0);
  EXPECT_EQ(0, std::memcmp(e.pattern_lnl.data(), fa.data(), sizeof(double) * two.npatt));
}

TEST(EdgeAccuracy, ValuesThatCannotBeComputedEndWithStatus255) {
  // A weighted class whose vector at node 3 overflows the rate matrix.
  struct Bad {
    const char* what;
    double value;
  };
  for (const Bad& bad : {Bad{"huge entries", 1e200}, Bad{"below the double range", 1e-320}}) {
    Problem p = test::make_problem(5, 10, 2, 78, 0.1);
    const int nnode = 2 * p.ntaxa - 1;
    for (int k = 0; k < kN; k += (bad.value > 1 ? 1 : 2)) p.freqs[(1 * nnode + 3) * kN + k] = bad.value;
    for (int engine = 0; engine < 2; ++engine) {
      try {
        if (engine == 0) {
          p.eval(0);
        } else {
          fast_pattern_lnl(p);
        }
        ADD_FAILURE() << bad.what << ": no error";
      } catch (const Error& e) {
        EXPECT_EQ(e.status(), 255);
        EXPECT_EQ(e.message(),
                  "\nError: the transition probabilities of class 1 on the branch above node 3 cannot be computed "
                  "(frequencies or branch length out of range).\n")
            << bad.what;
      }
    }
  }
}

// Central difference of S in branch v with one Richardson step.
double branch_fd(const Problem& p, int v, double h) {
  auto S = [&](double x) {
    Problem q = p;
    for (int r = 0; r < q.ntaxa - 1; ++r)
      for (int side = 0; side < 2; ++side)
        if (static_cast<int>(q.tree[4 * r + side]) == v) q.tree[4 * r + 2 + side] = x;
    return q.eval(0).S;
  };
  double b = 0;
  for (int r = 0; r < p.ntaxa - 1; ++r)
    for (int side = 0; side < 2; ++side)
      if (static_cast<int>(p.tree[4 * r + side]) == v) b = p.tree[4 * r + 2 + side];
  return (8 * (S(b + h) - S(b - h)) - (S(b + 2 * h) - S(b - 2 * h))) / (12 * h);
}

TEST(EdgeAccuracy, GradientMatchesFiniteDifferencesInTheNewRegimes) {
  // Sparse vectors (series route), short branches (short-time form) and a
  // small shape; the branch steps stay at a hundredth of a short branch.
  for (const char* name : {"dirichlet-0.1", "tips-1e-10-inner-1e-7", "sparse-short-alpha-0.02", "all-3e-3"}) {
    const EdgeCase* c = nullptr;
    for (const EdgeCase& e : edge_cases())
      if (std::strcmp(e.name, name) == 0) c = &e;
    ASSERT_NE(c, nullptr);
    Problem p = make_edge_problem(*c, 31);
    if (std::string(name) == "tips-1e-10-inner-1e-7") set_all_branches(p, 1e-6, 1e-5);  // steps a fraction of them
    const Problem::Result r = p.eval(3);
    for (int v = 0; v < 2 * p.ntaxa - 2; ++v) {
      double b = 0;
      for (int row = 0; row < p.ntaxa - 1; ++row)
        for (int side = 0; side < 2; ++side)
          if (static_cast<int>(p.tree[4 * row + side]) == v) b = p.tree[4 * row + 2 + side];
      const double fd = branch_fd(p, v, std::min(1e-4, b / 100));
      EXPECT_NEAR(r.gradient[v], fd, 1e-6 * std::max(1.0, std::fabs(fd))) << name << " branch " << v;
    }
    // The gradient of the fast evaluation is the plain one, bit for bit.
    std::vector<double> f = p.freqs, g(r.gradient.size(), -777.0), lnl(p.npatt + 1);
    fmix_garp_lnld_fast(p.n, p.ntaxa, p.npatt, p.patterns.data(), p.counts.data(), p.tree.data(), p.alpha, p.nclass,
                        f.data(), p.weights.data(), p.exchange.data(), p.ncatG, g.data(), 3, lnl.data());
    EXPECT_EQ(0, std::memcmp(g.data(), r.gradient.data(), sizeof(double) * (p.nclass + 2 * p.ntaxa - 1))) << name;
  }
}

}  // namespace
}  // namespace lnl
