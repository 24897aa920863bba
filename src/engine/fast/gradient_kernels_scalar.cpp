// Portable kernels of the gradient pass: plain loops in the order of the
// backward recursion.
#include <cstddef>

#include "engine/fast/gradient_kernels.hpp"

namespace lnl::fast {

namespace {

void outside_scalar(int n, const double* PT, const double* Bv, const double* Fsib, const int* rep, int count,
                    double* Bc) {
  for (int i = 0; i < count; ++i) {
    const double* b = Bv + static_cast<std::size_t>(i) * n;
    const double* f = Fsib + static_cast<std::size_t>(rep[i]) * n;
    double* out = Bc + static_cast<std::size_t>(i) * n;
    for (int x = 0; x < n; ++x) {
      double sum = 0.0;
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

}  // namespace

const GradientKernels& scalar_gradient_kernels() {
  static const GradientKernels table{outside_scalar, derivative_scalar, Isa::scalar};
  return table;
}

}  // namespace lnl::fast
