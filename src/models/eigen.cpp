/*
 * Diagonalises a real symmetric matrix in three steps that share the caller's arrays and must run
 * in order. The reduction leaves a tridiagonal matrix in d and e and its transformation in a; the
 * QL step takes that transformation as z and rotates its columns into eigenvectors, overwriting e
 * as it goes. The sort then reorders values and columns together.
 */
#include "models/eigen.hpp"

#include <cmath>

namespace lnl {

namespace {

// QL iterations allowed per eigenvalue; with finite input a handful suffice.
constexpr int kMaxQLIterations = 30;

// sqrt(x^2 + y^2) without overflow or destructive underflow.
double hyp(double x, double y) {
  // Dividing by the larger magnitude keeps the squared ratio at 1 or below: 3e200 and 4e200 give
  // 4e200 * 1.25 = 5e200, though their squares would overflow.
  const double ax = std::fabs(x);
  const double ay = std::fabs(y);
  if (ax > ay) {
    const double ratio = ay / ax;
    return ax * std::sqrt(1.0 + ratio * ratio);
  }
  if (ay == 0.0) return 0.0;
  const double ratio = ax / ay;
  return ay * std::sqrt(1.0 + ratio * ratio);
}

}  // namespace

void HouseholderRealSym(double* a, int n, double* d, double* e) {
  auto A = [a, n](int r, int c) -> double& { return a[r * n + c]; };

  // Reduction to tridiagonal form, last row first.
  for (int i = n - 1; i >= 1; --i) {
    const int m = i - 1;
    double h = 0.0;
    if (m > 0) {
      double scale = 0.0;
      for (int k = 0; k <= m; ++k) scale += std::fabs(A(i, k));
      // Nothing to eliminate: h stays 0, which later tells the accumulation that this row has no
      // reflection.
      if (scale == 0.0) {
        e[i] = A(i, m);
      } else {
        for (int k = 0; k <= m; ++k) {
          A(i, k) /= scale;
          h += A(i, k) * A(i, k);
        }
        double f = A(i, m);
        // g takes the sign opposite to f so that f - g cannot cancel. A row (3, 4) has scale 7, f
        // = 4/7 and g = -5/7, giving e[i] = -5 and f - g = 9/7.
        double g = f >= 0.0 ? -std::sqrt(h) : std::sqrt(h);
        e[i] = scale * g;
        h -= f * g;
        A(i, m) = f - g;
        f = 0.0;
        for (int j = 0; j <= m; ++j) {
          A(j, i) = A(i, j) / h;
          g = 0.0;
          // Two loops, so that only the lower triangle is read; the upper one is collecting the
          // scaled vectors stored in column i.
          for (int k = 0; k <= j; ++k) g += A(j, k) * A(i, k);
          for (int k = j + 1; k <= m; ++k) g += A(k, j) * A(i, k);
          e[j] = g / h;
          f += e[j] * A(i, j);
        }
        const double hh = f / (2.0 * h);
        for (int j = 0; j <= m; ++j) {
          f = A(i, j);
          g = e[j] - hh * f;
          e[j] = g;
          for (int k = 0; k <= j; ++k) A(j, k) -= (f * e[k] + g * A(i, k));
        }
      }
    } else {
      e[i] = A(i, m);
    }
    d[i] = h;
  }
  d[0] = 0.0;
  e[0] = 0.0;

  // Accumulation of the reflections.
  for (int i = 0; i < n; ++i) {
    const int m = i - 1;
    // Until this point d[i] holds h, not the diagonal, so it must be tested before it is
    // overwritten below.
    if (d[i] != 0.0) {  // true for a not-a-number as well
      for (int j = 0; j <= m; ++j) {
        double g = 0.0;
        for (int k = 0; k <= m; ++k) g += A(i, k) * A(k, j);
        for (int k = 0; k <= m; ++k) A(k, j) -= g * A(k, i);
      }
    }
    d[i] = A(i, i);
    A(i, i) = 1.0;
    for (int j = 0; j <= m; ++j) {
      A(j, i) = 0.0;
      A(i, j) = 0.0;
    }
  }
}

int EigenTridagQLImplicit(double* d, double* e, int n, double* z) {
  if (n == 1) {
    e[0] = 0.0;
    return 0;
  }
  // Shifted down so that e[i] couples d[i] and d[i + 1].
  for (int i = 0; i < n - 1; ++i) e[i] = e[i + 1];
  e[n - 1] = 0.0;

  int status = 0;
  for (int l = 0; l < n - 1; ++l) {
    int iterations = 0;
    for (;;) {
      int m = l;
      for (; m < n - 1; ++m) {
        const double dd = std::fabs(d[m]) + std::fabs(d[m + 1]);
        // An off-diagonal counts as zero once adding it no longer changes the sum of its
        // neighbours: 1e-17 beside 2.0 does.
        if (std::fabs(e[m]) + dd == dd) break;
      }
      if (m == l) break;
      // Leaves only the loop for this l; the remaining eigenvalues are still worked on, and the
      // status stays -1.
      if (++iterations > kMaxQLIterations) {
        status = -1;
        break;
      }

      double g = (d[l + 1] - d[l]) / (2.0 * e[l]);
      double r = hyp(g, 1.0);
      g = d[m] - d[l] + e[l] / (g + (g >= 0.0 ? r : -r));
      double s = 1.0;
      double c = 1.0;
      double p = 0.0;
      bool restart = false;
      for (int i = m - 1; i >= l; --i) {
        const double f = s * e[i];
        const double b = c * e[i];
        r = hyp(f, g);
        e[i + 1] = r;
        // The block has split early: the pending shift p is taken off and the search for a small
        // off-diagonal starts again, skipping the closing updates.
        if (r == 0.0) {
          d[i + 1] -= p;
          e[m] = 0.0;
          restart = true;
          break;
        }
        s = f / r;
        c = g / r;
        g = d[i + 1] - p;
        r = (d[i] - g) * s + 2.0 * c * b;
        p = s * r;
        d[i + 1] = g + p;
        g = c * r - b;
        for (int k = 0; k < n; ++k) {
          const double x = z[k * n + i];
          const double y = z[k * n + i + 1];
          z[k * n + i + 1] = s * x + c * y;
          z[k * n + i] = c * x - s * y;
        }
      }
      if (restart) continue;
      d[l] -= p;
      e[l] = g;
      e[m] = 0.0;
    }
  }
  return status;
}

void EigenSort(double* d, double* z, int n) {
  for (int i = 0; i < n - 1; ++i) {
    int best = i;
    for (int j = i + 1; j < n; ++j) {
      // On ties the later index wins, so equal eigenvalues can swap their columns.
      if (d[j] >= d[best]) best = j;
    }
    if (best == i) continue;
    const double t = d[i];
    d[i] = d[best];
    d[best] = t;
    for (int k = 0; k < n; ++k) {
      const double x = z[k * n + i];
      z[k * n + i] = z[k * n + best];
      z[k * n + best] = x;
    }
  }
}

}  // namespace lnl
