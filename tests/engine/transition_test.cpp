// Transition matrices against matrix exponentials computed independently
// (scaling and squaring of the rate matrix built from exchangeabilities and
// frequencies, in long double), and their structural properties.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "engine/reference_model.hpp"
#include "engine/transition.hpp"
#include "models/exchangeability.hpp"
#include "models/gamma.hpp"

namespace lnl {
namespace {

using test::LMatrix;

struct MatrixInputs {
  int n = 20, ntaxa = 4, nclass = 2, ncatG = 4;
  std::vector<double> exchange, tree, freqs, original, rates;
};

MatrixInputs make_setup(unsigned seed) {
  std::mt19937 rng(seed);
  MatrixInputs s;
  s.exchange.resize(400);
  LG_exchangeability(s.exchange.data());
  s.tree = test::random_tree(s.ntaxa, rng);
  s.tree[2] = 0.0;  // one zero-length branch
  s.freqs = test::random_freqs(s.n, s.ntaxa, s.nclass, rng);
  s.original = s.freqs;
  std::vector<double> probs(s.ncatG);
  s.rates.resize(s.ncatG);
  DiscreteGamma(probs.data(), s.rates.data(), s.ncatG, 0.7, 0.7);
  return s;
}

TEST(Transition, MatchesIndependentExponentialAndItsDerivative) {
  MatrixInputs s = make_setup(11);
  const int n = s.n;
  const std::size_t size = transition_block_size(n, s.ntaxa, s.nclass, s.ncatG);
  std::vector<double> P(size), dP(size);
  Mmake_rt_mix(n, s.ntaxa, s.tree.data(), s.nclass, s.freqs.data(), s.exchange.data(), s.ncatG, s.rates.data(),
               P.data(), dP.data(), 1);
  const test::RefTree tree = test::ref_tree(s.ntaxa, s.tree);
  const int nnode = 2 * s.ntaxa - 1;
  for (int c = 0; c < s.nclass; ++c)
    for (int v = 0; v < nnode - 1; ++v) {
      const LMatrix Q = test::ref_rate_matrix(n, s.exchange.data(), &s.original[(c * nnode + v) * n]);
      for (int g = 0; g < s.ncatG; ++g) {
        const long double t = static_cast<long double>(s.rates[g]) * tree.length[v];
        const LMatrix ref = test::ref_transition(n, Q, t);
        // d/db exp(Q r b) = r Q exp(Q r b); in the stored (transposed) form
        // element (i, j) is r * sum_k E[j][k] Q[k][i].
        const double* Pm = &P[transition_run_offset(n, s.ntaxa, s.ncatG, c, g) + v * n * n];
        const double* dPm = &dP[transition_run_offset(n, s.ntaxa, s.ncatG, c, g) + v * n * n];
        for (int j = 0; j < n; ++j) {
          double colsum = 0, dcolsum = 0;
          for (int i = 0; i < n; ++i) {
            colsum += Pm[i * n + j];
            dcolsum += dPm[i * n + j];
            long double d = 0;
            for (int k = 0; k < n; ++k) d += ref[k * n + j] * Q[k * n + i];
            d *= s.rates[g];
            ASSERT_NEAR(Pm[i * n + j], static_cast<double>(ref[i * n + j]), 1e-13) << c << " " << v << " " << g;
            ASSERT_NEAR(dPm[i * n + j], static_cast<double>(d), 5e-13) << c << " " << v << " " << g;
          }
          EXPECT_NEAR(colsum, 1.0, 1e-13);
          EXPECT_NEAR(dcolsum, 0.0, 1e-13);
        }
      }
    }
}

TEST(Transition, ZeroBranchIdentityLongBranchFrequencies) {
  MatrixInputs s = make_setup(12);
  const int n = s.n;
  const std::size_t size = transition_block_size(n, s.ntaxa, s.nclass, s.ncatG);
  std::vector<double> P(size), dP(size);
  s.tree[4 * 1 + 3] = 500.0;
  // Every category long enough to reach equilibrium, and short enough that
  // the rounding of the zero eigenvalue (~1e-16) does not show.
  s.rates = {0.5, 1.0, 1.5, 2.0};
  Mmake_rt_mix(n, s.ntaxa, s.tree.data(), s.nclass, s.freqs.data(), s.exchange.data(), s.ncatG, s.rates.data(),
               P.data(), dP.data(), 2);
  const int nnode = 2 * s.ntaxa - 1;
  const int zero_node = static_cast<int>(s.tree[0]);
  const int long_node = static_cast<int>(s.tree[4 * 1 + 1]);
  for (int c = 0; c < s.nclass; ++c) {
    const double* pi = &s.freqs[(c * nnode + long_node) * n];
    const LMatrix Q = test::ref_rate_matrix(n, s.exchange.data(), &s.original[(c * nnode + zero_node) * n]);
    for (int g = 0; g < s.ncatG; ++g) {
      const std::size_t run = transition_run_offset(n, s.ntaxa, s.ncatG, c, g);
      const double* Pz = &P[run + zero_node * n * n];
      const double* dPz = &dP[run + zero_node * n * n];
      const double* Pl = &P[run + long_node * n * n];
      for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
          EXPECT_NEAR(Pz[i * n + j], i == j ? 1.0 : 0.0, 1e-14);
          // The normalised rate from j to i, times the category rate.
          EXPECT_NEAR(dPz[i * n + j], static_cast<double>(s.rates[g] * Q[j * n + i]), 1e-13);
          EXPECT_NEAR(Pl[i * n + j], pi[i], 1e-13);
        }
    }
  }
}

TEST(Transition, NormalisesNonRootVectorsInPlaceAndLeavesRootAlone) {
  MatrixInputs s = make_setup(13);
  const int n = s.n;
  const int nnode = 2 * s.ntaxa - 1;
  // Class 1 repeats class 0's vector at node 2 as twice that distribution.
  for (int k = 0; k < n; ++k) s.freqs[(1 * nnode + 2) * n + k] = 2.0 * s.freqs[(0 * nnode + 2) * n + k];
  s.original = s.freqs;
  const std::size_t size = transition_block_size(n, s.ntaxa, s.nclass, s.ncatG);
  std::vector<double> P(size), P1(size), dP(size);
  Mmake_rt_mix(n, s.ntaxa, s.tree.data(), s.nclass, s.freqs.data(), s.exchange.data(), s.ncatG, s.rates.data(),
               P.data(), nullptr, 0);
  for (int c = 0; c < s.nclass; ++c)
    for (int v = 0; v < nnode; ++v) {
      const double* now = &s.freqs[(c * nnode + v) * n];
      const double* before = &s.original[(c * nnode + v) * n];
      if (v == nnode - 1) {
        EXPECT_EQ(0, std::memcmp(now, before, n * sizeof(double))) << "root vector changed";
        continue;
      }
      long double total = 0, sum = 0;
      for (int k = 0; k < n; ++k) total += before[k];
      for (int k = 0; k < n; ++k) {
        sum += now[k];
        EXPECT_NEAR(now[k], static_cast<double>(before[k] / total), 1e-16);
      }
      EXPECT_NEAR(static_cast<double>(sum), 1.0, 1e-15);
    }
  // The scaled copy at node 2 gives the same matrices up to rounding.
  for (int g = 0; g < s.ncatG; ++g)
    for (int e = 0; e < n * n; ++e)
      EXPECT_NEAR(P[transition_run_offset(n, s.ntaxa, s.ncatG, 0, g) + 2 * n * n + e],
                  P[transition_run_offset(n, s.ntaxa, s.ncatG, 1, g) + 2 * n * n + e], 1e-15);

  // Identical vectors (now both normalised) give bit-identical matrices, and
  // the derivative mode builds the same transition matrices, bit for bit.
  std::vector<double> f0 = s.freqs, f1 = s.freqs;
  std::vector<double> P0(size);
  Mmake_rt_mix(n, s.ntaxa, s.tree.data(), s.nclass, f1.data(), s.exchange.data(), s.ncatG, s.rates.data(),
               P1.data(), dP.data(), 1);
  Mmake_rt_mix(n, s.ntaxa, s.tree.data(), s.nclass, f0.data(), s.exchange.data(), s.ncatG, s.rates.data(), P0.data(),
               nullptr, 0);
  EXPECT_EQ(0, std::memcmp(P0.data(), P1.data(), size * sizeof(double)));
  for (int g = 0; g < s.ncatG; ++g)
    EXPECT_EQ(0, std::memcmp(&P1[transition_run_offset(n, s.ntaxa, s.ncatG, 0, g) + 2 * n * n],
                             &P1[transition_run_offset(n, s.ntaxa, s.ncatG, 1, g) + 2 * n * n],
                             n * n * sizeof(double)));
}

TEST(Transition, EveryRouteMatchesTheExponentialEntryByEntry) {
  // Each entry against the long-double exponential, relative to its own
  // size: an ordinary vector (spectral formula, short-time form, stationary
  // eigenvalue) and one with two entries of 1e-5 (series route), for every
  // kind of time.  t = 0 gives I and the rate matrix exactly.
  std::mt19937 rng(21);
  std::vector<double> exchange(400);
  LG_exchangeability(exchange.data());
  const int n = 20;
  for (int kind = 0; kind < 2; ++kind) {
    std::vector<double> input = test::random_freqs(n, 2, 1, rng);
    input.resize(n);
    if (kind == 1) input[4] = input[11] = 1e-5;
    std::vector<double> fr = input, work(400), W(400), Lam(20), Q(400);
    Mdecompose(n, exchange.data(), fr.data(), work.data(), W.data(), Lam.data(), Q.data());
    EXPECT_EQ(series_route(n, fr.data()), kind == 1);
    const LMatrix ref_Q = test::ref_rate_matrix(n, exchange.data(), input.data());
    const RateSystem rs{n, fr.data(), W.data(), Lam.data(), Q.data()};
    for (double t : {0.0, 1e-12, 1e-7, 1e-3, 0.02, 0.3, 5.0, 1e5}) {
      std::vector<double> P(400), dP(400), P0(400);
      Mtransition(rs, t, P.data(), dP.data());
      Mtransition(rs, t, P0.data(), nullptr);
      EXPECT_EQ(0, std::memcmp(P.data(), P0.data(), sizeof(double) * 400)) << kind << " " << t;
      const LMatrix ref = test::ref_transition(n, ref_Q, t);
      for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
          if (t == 0.0) {
            EXPECT_EQ(P[i * n + j], i == j ? 1.0 : 0.0);
            continue;
          }
          const long double want = ref[i * n + j];
          EXPECT_LE(test::rel_diff(P[i * n + j], want), 1e-10) << kind << " t " << t << " " << i << " " << j;
          long double d = 0;  // (Q P)[i][j] in the stored orientation
          for (int k = 0; k < n; ++k) d += ref_Q[k * n + i] * ref[k * n + j];
          EXPECT_NEAR(dP[i * n + j], static_cast<double>(d), 1e-12 * (1 + std::fabs(static_cast<double>(d))))
              << kind << " t " << t << " " << i << " " << j;
        }
    }
    // An infinite time on the series route: the stationary vector.
    if (kind == 1) {
      std::vector<double> P(400);
      Mtransition(rs, HUGE_VAL, P.data(), nullptr);
      for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) EXPECT_EQ(P[i * n + j], fr[i]);
    }
  }
}

TEST(Transition, MijNodAndMijdpOnAHandMadeDecomposition) {
  // Two states with frequencies (0.25, 0.75), exchangeability 1, mean rate
  // 1: Q = [[-0.75, 0.75], [0.25, -0.25]] / mu with mu = 2 * 0.25 * 0.75,
  // eigenvalues 0 and -1 / mu; W[m][i] = sqrt(pi_i) u_m(i) by hand.
  const double pi[2] = {0.25, 0.75};
  const double mu = 0.375;
  const double lam1 = -(0.75 + 0.25) / mu;
  const double W[4] = {0.25, 0.75, std::sqrt(0.25 * 0.75), -std::sqrt(0.25 * 0.75)};
  const double lambda[2] = {0.0, lam1};
  const double t = 0.3;
  double P[4], P2[4], dP[4];
  Mij_nod(2, pi, W, lambda, P, t);
  Mijdp(2, pi, W, lambda, P2, dP, t);
  EXPECT_EQ(0, std::memcmp(P, P2, sizeof P));
  const double e = std::exp(lam1 * t);
  // Stored (i, j) = Prob(i | j): Prob(1 | 0) = 0.75 (1 - e).
  EXPECT_NEAR(P[1 * 2 + 0], 0.75 * (1 - e), 1e-15);
  EXPECT_NEAR(P[0 * 2 + 1], 0.25 * (1 - e), 1e-15);
  EXPECT_NEAR(P[0], 0.25 + 0.75 * e, 1e-15);
  EXPECT_NEAR(dP[1 * 2 + 0], -0.75 * lam1 * e, 1e-15);
  EXPECT_NEAR(dP[1 * 2 + 1], 0.25 * lam1 * e, 1e-15);
}

}  // namespace
}  // namespace lnl
