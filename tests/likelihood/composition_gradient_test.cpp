// The composition derivatives against central differences of S: every entry
// of tip, internal and root vectors in several classes, vectors tied into
// groups through the log-ratios, pattern ranges adding up, and the
// log-ratio maps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "engine/composition_derivative.hpp"
#include "likelihood/composition_gradient.hpp"
#include "likelihood/mixture_fixture.hpp"

namespace lnl {
namespace {

using test::model_of;
using test::Problem;

// Central difference with one Richardson step of S in one frequency entry.
double fd_entry(const Problem& p, std::size_t entry, double h) {
  auto S = [&](double dx) {
    Problem q = p;
    q.freqs[entry] += dx;
    return q.eval(0).S;
  };
  const double d1 = S(h) - S(-h);
  const double d2 = S(2 * h) - S(-2 * h);
  return (8 * d1 - d2) / (12 * h);
}

void expect_close(double analytic, double fd, const char* what, std::size_t entry) {
  EXPECT_NEAR(analytic, fd, 1e-6 * std::max(1.0, std::fabs(fd))) << what << " entry " << entry;
}

// The evaluator's composition derivatives of every vector (the gradient
// pass's), laid out as composition_gradient's.
std::vector<double> evaluator_composition(const Problem& p, EvaluatorOptions o = {}, int mode = kGradientBranches) {
  Evaluator ev(model_of(p), o);
  const std::size_t nvec = static_cast<std::size_t>(p.nclass) * (2 * p.ntaxa - 1);
  ev.set_composition_gradient(std::vector<char>(nvec, 1));
  return ev.evaluate(mode).composition;
}

TEST(CompositionGradient, EveryEntryMatchesCentralDifferences) {
  struct Case {
    const char* what;
    Problem p;
  };
  // Random vectors that do not sum to 1 (the non-root ones are normalised by
  // the evaluation, the root is used as given), missing data, three classes;
  // the second problem has a root vector summing to 1 and a short branch.
  Case cases[] = {{"4 taxa, 3 classes", test::make_problem(4, 15, 3, 7, 0.2)},
                  {"5 taxa, 2 classes", test::make_problem(5, 10, 2, 11, 0.1, 1.0, 0.001, 1.5)},
                  {"small entries", test::make_problem(4, 15, 2, 13, 0.1)}};
  // Entries of about 1e-5 in some vectors: the evaluation makes their
  // matrices by the series route, the derivative is the same function's.
  Problem& small = cases[2].p;
  for (std::size_t e = 0; e < small.freqs.size(); e += 7 * 20 + 3) small.freqs[e] = 2e-5;
  for (Case& k : cases) {
    const Problem& p = k.p;
    const std::vector<double> g = composition_gradient(model_of(p));
    const std::vector<double> fast = evaluator_composition(p);
    const int nnode = 2 * p.ntaxa - 1;
    for (int c = 0; c < p.nclass; ++c)
      for (int v : {0, p.ntaxa, nnode - 2, nnode - 1})
        for (int a = 0; a < p.n; a += 3) {
          const std::size_t e = (static_cast<std::size_t>(c) * nnode + v) * p.n + a;
          const double fd = fd_entry(p, e, std::max(1e-5 * p.freqs[e], 1e-7));
          expect_close(g[e], fd, k.what, e);
          expect_close(fast[e], fd, k.what, e);
        }
  }
}

TEST(CompositionGradient, WantedVectorsPatternRangesAndThreads) {
  const Problem p = test::make_problem(5, 20, 2, 3, 0.1);
  const EvaluatorModel m = model_of(p);
  const std::vector<double> all = composition_gradient(m);
  const int nnode = 2 * p.ntaxa - 1;
  std::vector<char> wanted(static_cast<std::size_t>(p.nclass) * nnode, 0);
  wanted[2] = wanted[nnode + 6] = wanted[nnode + nnode - 1] = 1;
  std::vector<double> lo(all.size()), hi(all.size());
  composition_gradient_range(m, 0, 8, wanted, lo);
  composition_gradient_range(m, 8, p.npatt, wanted, hi);
  // Any number of threads gives the same bits.
  for (int threads : {2, 5}) EXPECT_EQ(composition_gradient(m, {}, threads), all) << threads << " threads";
  for (std::size_t vec = 0; vec < wanted.size(); ++vec)
    for (int a = 0; a < p.n; ++a) {
      const std::size_t e = vec * p.n + a;
      if (wanted[vec] != 0) {
        EXPECT_NEAR(lo[e] + hi[e], all[e], 1e-9 * std::max(1.0, std::fabs(all[e]))) << e;
      } else {
        EXPECT_EQ(lo[e], 0.0);
        EXPECT_EQ(hi[e], 0.0);
      }
    }
}

// The gradient pass's derivatives against the plain recursions' on problems
// of several blocks: equal to rounding, and the same bits whatever the
// threads, the block size asked for or the kernels; a class of weight 0
// gives zeros; pattern ranges add up; only the wanted vectors come out.
TEST(CompositionGradient, GradientPassMatchesPlainRecursions) {
  struct Case {
    const char* what;
    Problem p;
  };
  Case cases[] = {{"6 taxa, 2 classes, 300 patterns", test::make_problem(6, 300, 2, 21, 0.1)},
                  {"9 taxa, 1 class, 200 patterns", test::make_problem(9, 200, 1, 22, 0.3, 1.0)}};
  std::vector<double> first;
  for (Case& k : cases) {
    const Problem& p = k.p;
    const std::vector<double> plain = composition_gradient(model_of(p));
    const std::vector<double> fast = evaluator_composition(p);
    if (first.empty()) first = fast;
    ASSERT_EQ(fast.size(), plain.size());
    for (std::size_t vec = 0; vec * p.n < plain.size(); ++vec) {
      double scale = 0.0;
      for (int a = 0; a < p.n; ++a) scale = std::max(scale, std::fabs(plain[vec * p.n + a]));
      for (int a = 0; a < p.n; ++a)
        EXPECT_NEAR(fast[vec * p.n + a], plain[vec * p.n + a], 1e-12 * scale) << k.what << " vector " << vec << " " << a;
    }
    for (int threads : {1, 3, 8})
      for (int block : {0, 7, 100})
        EXPECT_EQ(evaluator_composition(p, {.threads = threads, .block_patterns = block}), fast)
            << k.what << ", " << threads << " threads, blocks of " << block;
    EXPECT_EQ(evaluator_composition(p, {.kernel = FastKernel::portable}, kGradientAll), fast) << k.what;
  }

  Problem p = cases[0].p;
  p.weights = {0.0, 1.0};
  const std::vector<double> zero = evaluator_composition(p);
  const std::size_t per = static_cast<std::size_t>(2 * p.ntaxa - 1) * p.n;
  EXPECT_TRUE(std::all_of(zero.begin(), zero.begin() + per, [](double x) { return x == 0.0; }));
  EXPECT_NE(zero[per + 3], 0.0);

  // Wanted vectors only, in (class, node) order, and ranges that add up.
  Evaluator ev(model_of(cases[0].p));
  const int nnode = 2 * p.ntaxa - 1;
  std::vector<char> wanted(2 * static_cast<std::size_t>(nnode), 0);
  const int picks[] = {1, nnode - 1, nnode + 7};
  for (int e : picks) wanted[e] = 1;
  ev.set_composition_gradient(wanted);
  EXPECT_EQ(ev.composition_rows(), 3);
  EXPECT_TRUE(ev.evaluate(kLikelihoodOnly).composition.empty());
  const std::vector<double> all = ev.evaluate(kGradientBranches).composition;
  RangeEvaluation lo, hi;
  ev.evaluate_range(kGradientAll, 0, 130, lo);
  ev.evaluate_range(kGradientAll, 130, p.npatt, hi);
  ASSERT_EQ(all.size(), 3u * p.n);
  for (int r = 0; r < 3; ++r)
    for (int a = 0; a < p.n; ++a) {
      const std::size_t e = static_cast<std::size_t>(r) * p.n + a;
      EXPECT_EQ(all[e], first[static_cast<std::size_t>(picks[r]) * p.n + a]) << r << " " << a;
      EXPECT_NEAR(lo.composition[e] + hi.composition[e], all[e], 1e-12 * std::fabs(all[e]) + 1e-12) << r << " " << a;
    }
  ev.set_composition_gradient({});
  EXPECT_TRUE(ev.evaluate(kGradientBranches).composition.empty());
}

// Vectors tied into groups, each group's vector the map of 19 log-ratios:
// dS/dtheta of a group is the sum of log_ratio_gradient over its nodes.
TEST(CompositionGradient, LogRatioGradientOfTiedVectors) {
  Problem p = test::make_problem(5, 12, 2, 5, 0.1, 1.0);
  const int nnode = 2 * p.ntaxa - 1;
  // Class 0: nodes {1, 2, 5} (tips and their parent) and {8 = root, 3};
  // class 1: every node but 0.
  struct Group {
    int c;
    std::vector<int> nodes;
  };
  const std::vector<Group> groups = {{0, {1, 2, 5}}, {0, {3, nnode - 1}}, {1, {}}};
  std::vector<std::vector<int>> members;
  for (const Group& gr : groups) {
    std::vector<int> nodes = gr.nodes;
    if (nodes.empty())
      for (int v = 1; v < nnode; ++v) nodes.push_back(v);
    members.push_back(nodes);
  }
  std::vector<std::vector<double>> theta(groups.size(), std::vector<double>(kLogRatios));
  for (std::size_t i = 0; i < groups.size(); ++i)
    for (int a = 0; a < kLogRatios; ++a) theta[i][a] = 0.3 * std::sin(1.0 + a * (i + 1.0));
  auto apply = [&](Problem& q, const std::vector<std::vector<double>>& th) {
    for (std::size_t i = 0; i < groups.size(); ++i) {
      double f[20];
      freqs_from_log_ratios(th[i].data(), f);
      for (int v : members[i])
        std::copy(f, f + 20, q.freqs.begin() + (static_cast<std::ptrdiff_t>(groups[i].c) * nnode + v) * 20);
    }
  };
  apply(p, theta);
  const std::vector<double> g = composition_gradient(model_of(p));
  for (std::size_t i = 0; i < groups.size(); ++i) {
    std::vector<double> analytic(kLogRatios, 0.0);
    for (int v : members[i]) {
      const std::size_t vec = (static_cast<std::size_t>(groups[i].c) * nnode + v) * 20;
      double d[kLogRatios];
      log_ratio_gradient(p.freqs.data() + vec, g.data() + vec, d);
      for (int b = 0; b < kLogRatios; ++b) analytic[b] += d[b];
    }
    for (int b = 0; b < kLogRatios; b += 2) {
      auto S = [&](double dx) {
        Problem q = p;
        std::vector<std::vector<double>> th = theta;
        th[i][b] += dx;
        apply(q, th);
        return q.eval(0).S;
      };
      const double h = 1e-4;
      const double fd = (8 * (S(h) - S(-h)) - (S(2 * h) - S(-2 * h))) / (12 * h);
      EXPECT_NEAR(analytic[b], fd, 1e-6 * std::max(1.0, std::fabs(fd))) << "group " << i << " theta " << b;
    }
  }
}

TEST(CompositionGradient, LogRatiosRoundTrip) {
  double f[20] = {0.01, 0.02, 0.03, 0.04, 0.05, 0.06, 0.07, 0.08, 0.09, 0.1,
                  0.1,  0.09, 0.08, 0.07, 0.06, 0.05, 0.04, 0.01, 0.005, 0.005};
  for (double& x : f) x /= 1.06;
  double theta[kLogRatios], back[20];
  log_ratios_from_freqs(f, theta);
  freqs_from_log_ratios(theta, back);
  for (int a = 0; a < 20; ++a) EXPECT_NEAR(back[a], f[a], 1e-15) << a;
  // Far-out ratios stay positive and normalised.
  double big[kLogRatios];
  std::fill(big, big + kLogRatios, 0.0);
  big[3] = 600.0;
  freqs_from_log_ratios(big, back);
  EXPECT_EQ(back[3], 1.0);
  EXPECT_GT(back[0], 0.0);
}

}  // namespace
}  // namespace lnl

namespace lnl {
namespace {

using test::model_of;
using test::Problem;

// Vectors far below the series route's threshold: entries of 1e-9, 1e-14
// and 1e-20 in every vector (the root's too), a tip showing each rare state.  The derivative of S in the
// log-ratios of a tip's and an internal node's vector, and in the rare
// entries themselves, against central differences (Richardson); the two
// ways through the exponential agree where both are accurate.
TEST(CompositionGradient, RareEntriesTakeTheSeriesOfTheRateMatrix) {
  Problem p = test::make_problem(4, 12, 1, 31, 0.0, 1.0, 0.05, 0.4);
  const int nnode = 2 * p.ntaxa - 1;
  const int rare1 = 4, rare2 = 17, rare3 = 18;  // C, W and Y
  for (int v = 0; v < nnode; ++v) {
    double* f = p.freqs.data() + static_cast<std::size_t>(v) * 20;
    f[rare1] = 1e-9;
    f[rare2] = 1e-14;
    f[rare3] = 1e-20;
    double sum = 0.0;
    for (int a = 0; a < 20; ++a) sum += f[a];
    for (int a = 0; a < 20; ++a) f[a] /= sum;
  }
  p.patterns[0 * p.npatt + 0] = rare1;  // tip 0, pattern 0
  p.patterns[2 * p.npatt + 1] = rare2;  // tip 2, pattern 1
  p.patterns[3 * p.npatt + 2] = rare3;  // tip 3, pattern 2
  const std::vector<double> plain = composition_gradient(model_of(p));
  const std::vector<double> fast = evaluator_composition(p);
  for (std::size_t e = 0; e < plain.size(); ++e)
    EXPECT_NEAR(fast[e], plain[e], 1e-11 * std::fabs(plain[e]) + 1e-11) << e;

  for (int v : {0, 2, p.ntaxa + 1}) {
    const std::size_t vec = static_cast<std::size_t>(v) * 20;
    double theta[kLogRatios], dtheta[kLogRatios];
    log_ratios_from_freqs(p.freqs.data() + vec, theta);
    Problem q = p;
    freqs_from_log_ratios(theta, q.freqs.data() + vec);
    const std::vector<double> g = evaluator_composition(q);
    log_ratio_gradient(q.freqs.data() + vec, g.data() + vec, dtheta);
    for (int b = 0; b < kLogRatios; ++b) {
      auto S = [&](double dx) {
        Problem r = q;
        double t[kLogRatios];
        std::copy(theta, theta + kLogRatios, t);
        t[b] += dx;
        freqs_from_log_ratios(t, r.freqs.data() + vec);
        return r.eval(0).S;
      };
      const double h = 1e-3;
      const double fd = (8 * (S(h) - S(-h)) - (S(2 * h) - S(-2 * h))) / (12 * h);
      EXPECT_NEAR(dtheta[b], fd, 1e-6 * std::max(1.0, std::fabs(fd))) << "node " << v << " theta " << b;
    }
  }
  // The rare entries of the tips that show them: dS/df is about 1/f there.
  for (auto [v, a] : {std::pair{0, rare1}, std::pair{2, rare2}, std::pair{3, rare3}}) {
    const std::size_t e = static_cast<std::size_t>(v) * 20 + a;
    const double fd = fd_entry(p, e, 1e-4 * p.freqs[e]);
    EXPECT_NEAR(fast[e], fd, 1e-6 * std::fabs(fd)) << "node " << v << " entry " << a;
    EXPECT_GT(std::fabs(fd), 1e7);
  }

  // Series and eigenbasis on vectors with entries of 1e-5.
  double fr[20], work[400] = {}, W[400], lam[20], Q[400];
  for (int a = 0; a < 20; ++a) fr[a] = 0.02 + 0.003 * a;
  fr[3] = fr[9] = 1e-5;
  Mdecompose(20, p.exchange.data(), fr, work, W, lam, Q);
  const RateSystem rs{20, fr, W, lam, Q};
  std::vector<double> A(2 * 400);
  for (std::size_t e = 0; e < A.size(); ++e) A[e] = std::sin(0.37 * static_cast<double>(e));
  const double times[2] = {0.003, 0.8};
  double Ge[400], Gs[400];
  rate_matrix_gradient(rs, 2, times, A.data(), false, Ge);
  rate_matrix_gradient(rs, 2, times, A.data(), true, Gs);
  double scale = 0.0;
  for (double x : Gs) scale = std::max(scale, std::fabs(x));
  for (int e = 0; e < 400; ++e) EXPECT_NEAR(Ge[e], Gs[e], 1e-9 * scale) << e;
}

}  // namespace
}  // namespace lnl
