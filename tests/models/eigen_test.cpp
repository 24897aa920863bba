/*
 * Tests the symmetric eigensolver through its whole chain: Householder reduction to tridiagonal
 * form, implicit QL, then a descending sort. One helper runs the chain on its own copy of the
 * matrix, and the tests compare the result with closed forms, with a rebuild of the input, or bit
 * for bit with a second run. Two tests call the sort alone to pin down ties and NaN. Beyond the 1
 * by 1 case the closed-form checks accept either sign of an eigenvector.
 */
#include "models/eigen.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

namespace lnl {
namespace {

struct Decomposition {
  // z is row-major with the eigenvector of d[k] in column k, so its component i is z[i * n + k].
  std::vector<double> d, z;
  int status;
};

// The three steps in the order every caller uses them.
Decomposition Decompose(std::vector<double> a, int n) {
  // The matrix is passed by value because its storage is reused and ends up holding the
  // eigenvectors. e carries the off-diagonal elements from the reduction to QL and is then
  // dropped. The sort runs whatever the status says.
  std::vector<double> d(n), e(n);
  HouseholderRealSym(a.data(), n, d.data(), e.data());
  const int status = EigenTridagQLImplicit(d.data(), e.data(), n, a.data());
  EigenSort(d.data(), a.data(), n);
  return {d, a, status};
}

std::vector<double> RandomSymmetric(int n, std::mt19937_64& rng) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> a(n * n);
  // Only the lower triangle draws from the generator and is mirrored, so n = 3 takes 6 draws. The
  // caller's generator advances, hence repeated calls give different matrices.
  for (int r = 0; r < n; ++r)
    for (int c = 0; c <= r; ++c) a[r * n + c] = a[c * n + r] = u(rng);
  return a;
}

TEST(Eigen, OneByOne) {
  const Decomposition r = Decompose({-3.25}, 1);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.d[0], -3.25);
  EXPECT_EQ(r.z[0], 1.0);
}

TEST(Eigen, DiagonalMatrixGivesSortedValuesAndPermutedUnitVectors) {
  const double diag[5] = {1.5, -2.0, 7.0, 3.0, 0.0};
  std::vector<double> a(25, 0.0);
  for (int i = 0; i < 5; ++i) a[i * 6] = diag[i];
  const Decomposition r = Decompose(a, 5);
  EXPECT_EQ(r.status, 0);
  const double sorted[5] = {7.0, 3.0, 1.5, 0.0, -2.0};
  const int from[5] = {2, 3, 0, 4, 1};  // original position of each sorted value
  for (int k = 0; k < 5; ++k) {
    EXPECT_EQ(r.d[k], sorted[k]);
    for (int row = 0; row < 5; ++row) EXPECT_EQ(std::fabs(r.z[row * 5 + k]), row == from[k] ? 1.0 : 0.0);
  }
}

TEST(Eigen, TwoByTwo) {
  const Decomposition r = Decompose({2.0, 1.0, 1.0, 2.0}, 2);
  EXPECT_EQ(r.status, 0);
  EXPECT_NEAR(r.d[0], 3.0, 1e-15);
  EXPECT_NEAR(r.d[1], 1.0, 1e-15);
  const double h = std::sqrt(0.5);
  // Columns: +-(1, 1)/sqrt2 for 3, +-(1, -1)/sqrt2 for 1.
  EXPECT_NEAR(std::fabs(r.z[0]), h, 1e-15);
  EXPECT_NEAR(r.z[2], r.z[0], 1e-15);
  EXPECT_NEAR(std::fabs(r.z[1]), h, 1e-15);
  EXPECT_NEAR(r.z[3], -r.z[1], 1e-15);
}

// The tridiagonal matrix with 2 on the diagonal and -1 beside it has the
// eigenvalues 2 - 2 cos(k pi / (n + 1)).
TEST(Eigen, TridiagonalToeplitzClosedForm) {
  const int n = 20;
  std::vector<double> a(n * n, 0.0);
  for (int i = 0; i < n; ++i) {
    a[i * n + i] = 2.0;
    if (i > 0) a[i * n + i - 1] = a[(i - 1) * n + i] = -1.0;
  }
  const Decomposition r = Decompose(a, n);
  EXPECT_EQ(r.status, 0);
  // The formula is walked backwards because the values come out descending: k = 0 uses the angle
  // 20 pi / 21 and expects about 3.978, the largest.
  for (int k = 0; k < n; ++k) EXPECT_NEAR(r.d[k], 2.0 - 2.0 * std::cos((n - k) * std::numbers::pi / (n + 1)), 1e-14) << k;
}

TEST(Eigen, SortKeepsHighestPositionAmongTiesAndMovesColumns) {
  double d[3] = {2.0, 5.0, 5.0};
  double z[9];
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) z[r * 3 + c] = 10.0 * r + c;  // column c holds c, 10 + c, 20 + c
  EigenSort(d, z, 3);
  EXPECT_EQ(d[0], 5.0);
  EXPECT_EQ(d[1], 5.0);
  EXPECT_EQ(d[2], 2.0);
  // Position 2 wins the tie and trades places with position 0; position 1 already holds the other
  // 5, so the old column 0 ends last.
  const int order[3] = {2, 1, 0};
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) EXPECT_EQ(z[r * 3 + c], 10.0 * r + order[c]);
}

TEST(Eigen, SortNeverPicksNaN) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  double d[3] = {1.0, nan, 3.0};
  double z[9] = {0, 1, 2, 0, 1, 2, 0, 1, 2};
  EigenSort(d, z, 3);
  // 3 and 1 change places, and the NaN then keeps the middle because comparisons with it are
  // false.
  EXPECT_EQ(d[0], 3.0);
  EXPECT_TRUE(std::isnan(d[1]));
  EXPECT_EQ(d[2], 1.0);
  EXPECT_EQ(z[0], 2.0);
  EXPECT_EQ(z[1], 1.0);
  EXPECT_EQ(z[2], 0.0);
}

// Z diag(d) Z^T reproduces the input, Z^T Z = I, the values descend; the
// upper triangle is never read, so garbage there changes no bit.
TEST(Eigen, RandomSymmetricMatricesReconstructAndIgnoreUpperTriangle) {
  std::mt19937_64 rng(20240611);
  for (int n : {2, 3, 7, 20, 20, 20, 20, 20}) {
    SCOPED_TRACE(n);
    const std::vector<double> a = RandomSymmetric(n, rng);
    const Decomposition r = Decompose(a, n);
    EXPECT_EQ(r.status, 0);
    for (int k = 1; k < n; ++k) EXPECT_GE(r.d[k - 1], r.d[k]);
    double worst_rebuild = 0.0, worst_orth = 0.0;
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < n; ++j) {
        double rebuilt = 0.0, dot = 0.0;
        for (int k = 0; k < n; ++k) {
          rebuilt += r.z[i * n + k] * r.d[k] * r.z[j * n + k];
          dot += r.z[k * n + i] * r.z[k * n + j];
        }
        worst_rebuild = std::fmax(worst_rebuild, std::fabs(rebuilt - a[i * n + j]));
        worst_orth = std::fmax(worst_orth, std::fabs(dot - (i == j ? 1.0 : 0.0)));
      }
    }
    EXPECT_LT(worst_rebuild, 1e-13);
    EXPECT_LT(worst_orth, 1e-13);

    std::vector<double> garbage = a;
    std::uniform_real_distribution<double> u(-1e6, 1e6);
    for (int row = 0; row < n; ++row)
      for (int c = row + 1; c < n; ++c) garbage[row * n + c] = (c % 3 == 0) ? std::numeric_limits<double>::quiet_NaN() : u(rng);
    const Decomposition g = Decompose(garbage, n);
    EXPECT_EQ(g.status, r.status);
    // A byte comparison is stricter than ==, which would accept 0.0 against -0.0.
    EXPECT_EQ(std::memcmp(g.d.data(), r.d.data(), sizeof(double) * n), 0);
    EXPECT_EQ(std::memcmp(g.z.data(), r.z.data(), sizeof(double) * n * n), 0);
  }
}

TEST(Eigen, NaNInputReportsNonConvergence) {
  std::mt19937_64 rng(7);
  std::vector<double> a = RandomSymmetric(6, rng);
  // Row 3, column 1 lies below the diagonal, in the triangle the solver reads; the mirrored entry
  // would have no effect.
  a[3 * 6 + 1] = std::numeric_limits<double>::quiet_NaN();
  const Decomposition r = Decompose(a, 6);
  EXPECT_EQ(r.status, -1);
  for (double v : r.d) EXPECT_TRUE(std::isnan(v));
}

}  // namespace
}  // namespace lnl
