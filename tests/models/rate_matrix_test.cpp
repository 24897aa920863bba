/*
 * Tests the eigendecomposition of a reversible rate matrix built from exchangeabilities and
 * frequencies. A helper obtains the normalised frequencies, W and Lam, and a second one turns them
 * into transition probabilities. These are checked against a rate matrix built directly and a
 * matrix exponential that uses no eigenvalues, so the two routes share only their inputs. Further
 * tests cover a two-state closed form, invariance under scaling, and a zero frequency.
 */
#include "models/rate_matrix.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "models/exchangeability.hpp"

namespace lnl {
namespace {

constexpr int kN = 20;

// Row k of W belongs to Lam[k]. W[k][i] contains a factor sqrt(fr[i]), so summing W[k][i] *
// W[k][j] over k gives fr[i] when i = j and 0 otherwise.
struct System {
  std::vector<double> fr, W, Lam;
};

// freqs is a copy because GetWLam normalises it in place; the returned fr holds the values that
// sum to 1, not the caller's.
System Decompose(int n, const std::vector<double>& exchange, std::vector<double> freqs) {
  std::vector<double> work(400, 0.0), W(n * n), Lam(n);
  GetWLam(n, exchange.data(), freqs.data(), work.data(), W.data(), Lam.data());
  return {freqs, W, Lam};
}

// P(i, j; t) = (1 / fr(i)) sum_k W[k][i] W[k][j] exp(Lam[k] t).
std::vector<double> P(const System& s, double t) {
  const int n = static_cast<int>(s.Lam.size());
  std::vector<double> p(n * n, 0.0);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      for (int k = 0; k < n; ++k) p[i * n + j] += s.W[k * n + i] * s.W[k * n + j] * std::exp(s.Lam[k] * t);
      // The sum yields fr(i) P(i, j), which is symmetric in i and j; dividing by the row's
      // frequency gives the probability itself.
      p[i * n + j] /= s.fr[i];
    }
  return p;
}

// The normalised rate matrix q(i, j) = s(i, j) fr(j) / mu built directly.
std::vector<double> RateMatrix(int n, const std::vector<double>& exchange, const std::vector<double>& fr) {
  std::vector<double> q(n * n, 0.0);
  double mu = 0.0;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
      if (j != i) {
        q[i * n + j] = exchange[i * n + j] * fr[j];
        // The diagonal gathers minus the sum of its row, so each row of q adds up to 0.
        q[i * n + i] -= q[i * n + j];
        mu += fr[i] * q[i * n + j];
      }
  // mu is complete only after both loops, so the scaling must come last. With frequencies 0.3 and
  // 0.7 and exchangeability 2.5, the off-diagonal rates are 1.75 and 0.75, mu is 0.525 + 0.525 =
  // 1.05, and the scaled rates are about 1.667 and 0.714.
  for (double& v : q) v /= mu;
  return q;
}

// exp(Q t) by scaling and squaring of a Taylor series.
std::vector<double> Expm(int n, const std::vector<double>& q, double t) {
  int squarings = 0;
  double norm = 0.0;
  for (double v : q) norm = std::fmax(norm, std::fabs(v * t));
  // norm * n bounds the absolute row sums of Qt. Halving until it is at most 0.1 makes the series
  // converge fast: norm = 1 with n = 20 starts at 20 and needs 8 halvings to reach about 0.078.
  while (norm * n > 0.1) {
    norm /= 2.0;
    ++squarings;
  }
  const double scale = t / std::ldexp(1.0, squarings);
  std::vector<double> result(n * n, 0.0), term(n * n, 0.0), next(n * n);
  for (int i = 0; i < n; ++i) result[i * n + i] = term[i * n + i] = 1.0;
  for (int m = 1; m <= 20; ++m) {
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) {
        double acc = 0.0;
        for (int k = 0; k < n; ++k) acc += term[i * n + k] * q[k * n + j];
        // Each term is the previous one times the scaled Q over m, which builds up the factorial
        // without computing it.
        next[i * n + j] = acc * scale / m;
      }
    term = next;
    for (int i = 0; i < n * n; ++i) result[i] += term[i];
  }
  // Each squaring doubles the exponent, since exp(A) exp(A) = exp(2A), and so undoes one halving.
  // The product goes to a separate buffer because result is still being read.
  for (int s = 0; s < squarings; ++s) {
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) {
        double acc = 0.0;
        for (int k = 0; k < n; ++k) acc += result[i * n + k] * result[k * n + j];
        next[i * n + j] = acc;
      }
    result = next;
  }
  return result;
}

std::vector<double> Matrix(void (*fill)(double*)) {
  std::vector<double> m(kN * kN);
  fill(m.data());
  return m;
}

std::vector<double> RandomFreqs(std::mt19937_64& rng, double total) {
  // The lower bound keeps every frequency well away from 0: even the most uneven draw leaves a
  // share of at least 0.2 / 57.2, about 0.0035 of the total.
  std::uniform_real_distribution<double> u(0.2, 3.0);
  std::vector<double> f(kN);
  double sum = 0.0;
  for (double& v : f) sum += (v = u(rng));
  for (double& v : f) v *= total / sum;
  return f;
}

double MaxDiff(const std::vector<double>& a, const std::vector<double>& b) {
  double worst = 0.0;
  // The length of a sets the range, so b must be at least as long.
  for (std::size_t i = 0; i < a.size(); ++i) worst = std::fmax(worst, std::fabs(a[i] - b[i]));
  return worst;
}

TEST(RateMatrix, UniformFrequenciesWithLG) {
  const System s = Decompose(kN, Matrix(LG_exchangeability), std::vector<double>(kN, 0.05));
  for (double f : s.fr) EXPECT_EQ(f, 0.05);
  EXPECT_NEAR(s.Lam[0], 0.0, 1e-14);
  for (int k = 1; k < kN; ++k) {
    EXPECT_LT(s.Lam[k], 0.0);
    EXPECT_LT(s.Lam[k], s.Lam[k - 1]);
  }
  // The eigenvector for eigenvalue 0 makes row 0 of W equal to the frequencies up to a common
  // sign, which is read off the first entry.
  const double sign = s.W[0] > 0 ? 1.0 : -1.0;
  for (int c = 0; c < kN; ++c) EXPECT_NEAR(sign * s.W[c], 0.05, 1e-15);
}

// The properties of the decomposition for every built-in matrix and random
// frequency vectors: P(0) = I, P(t) a stochastic matrix in detailed balance,
// equal to exp(Qt), with derivative Q at 0 and mean rate 1.
TEST(RateMatrix, TransitionProbabilitiesFromTheDecomposition) {
  std::mt19937_64 rng(99);
  for (auto fill : {LG_exchangeability, JTT_exchangeability, WAG_exchangeability}) {
    const std::vector<double> exchange = Matrix(fill);
    for (int trial = 0; trial < 3; ++trial) {
      const System s = Decompose(kN, exchange, RandomFreqs(rng, 1.0));
      double sum = 0.0;
      for (double f : s.fr) sum += f;
      EXPECT_NEAR(sum, 1.0, 1e-15);
      EXPECT_NEAR(s.Lam[0], 0.0, 1e-13);
      for (int k = 1; k < kN; ++k) {
        EXPECT_LT(s.Lam[k], 0.0);
        EXPECT_LT(s.Lam[k], s.Lam[k - 1]);
      }
      double mean_rate = 0.0;
      for (int k = 0; k < kN; ++k)
        for (int c = 0; c < kN; ++c) mean_rate -= s.Lam[k] * s.W[k * kN + c] * s.W[k * kN + c];
      EXPECT_NEAR(mean_rate, 1.0, 1e-14);

      const std::vector<double> q = RateMatrix(kN, exchange, s.fr);
      std::vector<double> identity(kN * kN, 0.0), derivative(kN * kN, 0.0);
      for (int i = 0; i < kN; ++i) identity[i * kN + i] = 1.0;
      for (int i = 0; i < kN; ++i)
        for (int j = 0; j < kN; ++j) {
          // Differentiating exp(Lam[k] t) at t = 0 leaves the factor Lam[k], so this sum must give
          // back Q.
          for (int k = 0; k < kN; ++k) derivative[i * kN + j] += s.W[k * kN + i] * s.W[k * kN + j] * s.Lam[k];
          derivative[i * kN + j] /= s.fr[i];
        }
      EXPECT_LT(MaxDiff(P(s, 0.0), identity), 1e-13);
      EXPECT_LT(MaxDiff(derivative, q), 1e-12);
      for (double t : {0.01, 0.3, 2.0, 50.0}) {
        SCOPED_TRACE(t);
        const std::vector<double> p = P(s, t);
        for (int i = 0; i < kN; ++i) {
          double row = 0.0;
          for (int j = 0; j < kN; ++j) {
            row += p[i * kN + j];
            EXPECT_NEAR(s.fr[i] * p[i * kN + j], s.fr[j] * p[j * kN + i], 1e-15);
          }
          EXPECT_NEAR(row, 1.0, 1e-13);
        }
        EXPECT_LT(MaxDiff(p, Expm(kN, q, t)), 1e-12);
      }
    }
  }
}

TEST(RateMatrix, TwoStatesClosedForm) {
  // Q = [[-b, b], [a, -a]] / mu with frequencies (a, b): eigenvalues 0 and
  // -1 / (2 a b) after normalisation to mean rate 1.
  const std::vector<double> exchange = {0.0, 2.5, 2.5, 0.0};
  // The frequencies sum to 2 on purpose, so the checks on fr see them halved to 0.3 and 0.7.
  const System s = Decompose(2, exchange, {0.6, 1.4});
  EXPECT_NEAR(s.fr[0], 0.3, 1e-15);
  EXPECT_NEAR(s.fr[1], 0.7, 1e-15);
  EXPECT_NEAR(s.Lam[0], 0.0, 1e-15);
  EXPECT_NEAR(s.Lam[1], -1.0 / (2.0 * 0.3 * 0.7), 1e-13);
  const std::vector<double> p = P(s, 0.4);
  // The exponent is -0.4 / 0.42, about -0.952, so decay is about 0.386 and the first row is about
  // 0.570 and 0.430.
  const double decay = std::exp(-0.4 / (2.0 * 0.3 * 0.7));
  EXPECT_NEAR(p[0], 0.3 + 0.7 * decay, 1e-14);
  EXPECT_NEAR(p[1], 0.7 - 0.7 * decay, 1e-14);
}

TEST(RateMatrix, InvariantUnderScalingOfFrequenciesAndExchangeabilities) {
  std::mt19937_64 rng(5);
  const std::vector<double> exchange = Matrix(WAG_exchangeability);
  const std::vector<double> freqs = RandomFreqs(rng, 1.0);
  const System base = Decompose(kN, exchange, freqs);

  std::vector<double> scaled_freqs = freqs;
  for (double& f : scaled_freqs) f *= 3.7;
  const System by_freqs = Decompose(kN, exchange, scaled_freqs);
  double sum = 0.0;
  for (int i = 0; i < kN; ++i) {
    sum += by_freqs.fr[i];
    EXPECT_NEAR(by_freqs.fr[i], freqs[i], 1e-16);
  }
  EXPECT_NEAR(sum, 1.0, 1e-15);
  EXPECT_LT(MaxDiff(by_freqs.Lam, base.Lam), 1e-13);
  // W is compared with its signs, so scaling the input must not flip an eigenvector either.
  EXPECT_LT(MaxDiff(by_freqs.W, base.W), 1e-13);

  std::vector<double> scaled_exchange = exchange;
  // A common factor in the exchangeabilities also multiplies mu and cancels in the normalised
  // matrix.
  for (double& v : scaled_exchange) v *= 100.0;
  const System by_exchange = Decompose(kN, scaled_exchange, freqs);
  EXPECT_LT(MaxDiff(by_exchange.fr, base.fr), 1e-16);
  EXPECT_LT(MaxDiff(by_exchange.Lam, base.Lam), 1e-13);
  EXPECT_LT(MaxDiff(by_exchange.W, base.W), 1e-13);
}

TEST(RateMatrix, ZeroFrequencyGivesNaNEverywhere) {
  std::mt19937_64 rng(11);
  std::vector<double> freqs = RandomFreqs(rng, 1.0);
  // One zero among the 20 frequencies is enough to turn all of Lam and W into NaN, while fr itself
  // keeps its exact 0.
  freqs[7] = 0.0;
  const System s = Decompose(kN, Matrix(LG_exchangeability), freqs);
  EXPECT_EQ(s.fr[7], 0.0);
  for (double v : s.Lam) EXPECT_TRUE(std::isnan(v));
  for (double v : s.W) EXPECT_TRUE(std::isnan(v));
}

}  // namespace
}  // namespace lnl
