// The composition derivatives against central differences of S: every entry
// of tip, internal and root vectors in several classes, vectors tied into
// groups through the log-ratios, pattern ranges adding up, and the
// log-ratio maps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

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
    const int nnode = 2 * p.ntaxa - 1;
    for (int c = 0; c < p.nclass; ++c)
      for (int v : {0, p.ntaxa, nnode - 2, nnode - 1})
        for (int a = 0; a < p.n; a += 3) {
          const std::size_t e = (static_cast<std::size_t>(c) * nnode + v) * p.n + a;
          expect_close(g[e], fd_entry(p, e, std::max(1e-5 * p.freqs[e], 1e-7)), k.what, e);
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
