// Portable kernels of the gradient pass: plain loops in the order of the
// backward recursion.
#include <cstddef>
#include <vector>

#include "engine/fast/gradient_kernels.hpp"
#include "engine/mixture_combine.hpp"
#include "engine/pruning.hpp"

namespace lnl::fast {

namespace {

// Row i of Bv goes with row rep[i] of Fsib, so patterns may share a sibling row. Scales are left
// to the caller.
void outside_scalar(int n, const double* PT, const double* Bv, const double* Fsib, const int* rep, int count,
                    double* Bc) {
  for (int i = 0; i < count; ++i) {
    const double* b = Bv + static_cast<std::size_t>(i) * n;
    const double* f = Fsib + static_cast<std::size_t>(rep[i]) * n;
    double* out = Bc + static_cast<std::size_t>(i) * n;
    for (int x = 0; x < n; ++x) {
      double sum = 0.0;
      // Multiplying by f[x] inside the sum, after b[m] * PT, fixes the rounding; the AVX-512
      // kernel multiplies in the same order, so taking f[x] out of the loop would break the match.
      for (int m = 0; m < n; ++m) sum += b[m] * PT[m * n + x] * f[x];
      out[x] = sum;
    }
  }
}

void derivative_scalar(int n, const double* dP, const double* L, const int* rep, const double* B, int count,
                       double* d) {
  for (int i = 0; i < count; ++i) {
    const double* l = L + static_cast<std::size_t>(rep[i]) * n;
    const double* b = B + static_cast<std::size_t>(i) * n;
    double sum = 0.0;
    for (int j = 0; j < n; ++j)
      for (int k = 0; k < n; ++k) sum += dP[k * n + j] * (l[k] * b[j]);
    d[i] = sum;
  }
}

// Each row of X is multiplied from the left onto M. Y must not overlap X, since x is read again
// for each j after y[j] is stored.
void product_scalar(int n, const double* M, const double* X, int count, double* Y) {
  for (int i = 0; i < count; ++i) {
    const double* x = X + static_cast<std::size_t>(i) * n;
    double* y = Y + static_cast<std::size_t>(i) * n;
    for (int j = 0; j < n; ++j) {
      double sum = 0.0;
      for (int k = 0; k < n; ++k) sum += M[k * n + j] * x[k];
      y[j] = sum;
    }
  }
}

void outside_shared_scalar(int n, const double* A, const double* As, const double* F, const double* Fs, const int* rep,
                           int count, double* Bc, double* Bs) {
  for (int i = 0; i < count; ++i) {
    const double* a = A + static_cast<std::size_t>(i) * n;
    const double* f = F + static_cast<std::size_t>(rep[i]) * n;
    double* b = Bc + static_cast<std::size_t>(i) * n;
    for (int x = 0; x < n; ++x) b[x] = a[x] * f[x];
    // Needs the finished b. The sum is grouped as in gradient_block, so the scales round alike.
    Bs[i] = (under_adj(n, b) + Fs[rep[i]]) + As[i];
  }
}

void dot_rows_scalar(int n, const double* R, const int* rep, const double* B, int count, double* d) {
  for (int i = 0; i < count; ++i) {
    const double* r = R + static_cast<std::size_t>(rep[i]) * n;
    const double* b = B + static_cast<std::size_t>(i) * n;
    if (n == 20) {
      // Four partial sums, as four vector lanes would hold them: entry 13 (g = 3, l = 1) goes to
      // s[1]. A single running sum could round differently.
      double s[4] = {0.0, 0.0, 0.0, 0.0};
      for (int g = 0; g < 5; ++g)
        for (int l = 0; l < 4; ++l) s[l] += r[4 * g + l] * b[4 * g + l];
      d[i] = (s[0] + s[1]) + (s[2] + s[3]);
    } else {
      double sum = 0.0;
      for (int j = 0; j < n; ++j) sum += r[j] * b[j];
      d[i] = sum;
    }
  }
}

void outside_dot_scalar(int n, const double* A, const double* As, const double* F, const double* Fs, const int* rep,
                        const double* R, const int* rrep, int count, double* Bc, double* Bs, double* d) {
  // A null Bc means the caller wants only d and Bs, so one row of scratch is overwritten by each
  // pattern.
  std::vector<double> own(Bc == nullptr ? static_cast<std::size_t>(n) : 0);
  for (int i = 0; i < count; ++i) {
    double* b = Bc != nullptr ? Bc + static_cast<std::size_t>(i) * n : own.data();
    // Per-pattern arrays advance by i, while F, Fs and R stay at their start because rep and rrep
    // hold absolute rows.
    outside_shared_scalar(n, A + static_cast<std::size_t>(i) * n, As + i, F, Fs, rep + i, 1, b, Bs + i);
    dot_rows_scalar(n, R, rrep + i, b, 1, d + i);
  }
}

void scaled_terms_scalar(int count, const double* __restrict s, const double* __restrict ref,
                         const double* __restrict d, double factor, double* __restrict acc) {
  int differ = 0;
  // A NaN difference also compares unequal to 0.0, so it takes the exp_diff path below.
  for (int i = 0; i < count; ++i) differ |= s[i] - ref[i] != 0.0;
  if (differ == 0) {
    for (int i = 0; i < count; ++i) acc[i] += d[i] * factor;
    return;
  }
  for (int i = 0; i < count; ++i) acc[i] += exp_diff(s[i] - ref[i]) * (d[i] * factor);
}

}  // namespace

const GradientKernels& scalar_gradient_kernels() {
  // Entries are positional and must keep the order used in the AVX-512 table, whose kernels call
  // this one when n is not 20.
  static const GradientKernels table{outside_scalar, derivative_scalar, product_scalar, outside_shared_scalar,
                                     dot_rows_scalar, outside_dot_scalar, scaled_terms_scalar, Isa::scalar};
  return table;
}

}  // namespace lnl::fast
