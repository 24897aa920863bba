// The AVX2 composition kernel for 20 states (this file alone is compiled
// with -mavx2, never FMA); other state counts take the portable one.
#include "engine/fast/composition_kernels.hpp"

#ifdef __AVX2__

#include <immintrin.h>

#include <cstddef>

namespace lnl::fast {

namespace {

// 20 doubles fill five registers of four exactly, so no remainder loop is needed.
constexpr int kN = 20;

// Each row of A stays in registers through the whole r loop and is stored once at the end. Every
// entry still receives its terms with r ascending, which is the order of the scalar version.
void rank_update_avx2(int n, int D, const double* L, const double* Y, double* A) {
  if (n != kN) {
    scalar_rank_update()(n, D, L, Y, A);
    return;
  }
  for (int a = 0; a < kN; ++a) {
    double* row = A + static_cast<std::size_t>(a) * kN;
    __m256d a0 = _mm256_loadu_pd(row), a1 = _mm256_loadu_pd(row + 4), a2 = _mm256_loadu_pd(row + 8);
    __m256d a3 = _mm256_loadu_pd(row + 12), a4 = _mm256_loadu_pd(row + 16);
    for (int r = 0; r < D; ++r) {
      const __m256d x = _mm256_broadcast_sd(L + static_cast<std::size_t>(r) * kN + a);
      const double* y = Y + static_cast<std::size_t>(r) * kN;
      // Multiplication and addition stay separate so that each one rounds; a fused step would
      // round once and change the last bits.
      a0 = _mm256_add_pd(a0, _mm256_mul_pd(x, _mm256_loadu_pd(y)));
      a1 = _mm256_add_pd(a1, _mm256_mul_pd(x, _mm256_loadu_pd(y + 4)));
      a2 = _mm256_add_pd(a2, _mm256_mul_pd(x, _mm256_loadu_pd(y + 8)));
      a3 = _mm256_add_pd(a3, _mm256_mul_pd(x, _mm256_loadu_pd(y + 12)));
      a4 = _mm256_add_pd(a4, _mm256_mul_pd(x, _mm256_loadu_pd(y + 16)));
    }
    _mm256_storeu_pd(row, a0);
    _mm256_storeu_pd(row + 4, a1);
    _mm256_storeu_pd(row + 8, a2);
    _mm256_storeu_pd(row + 12, a3);
    _mm256_storeu_pd(row + 16, a4);
  }
}

}  // namespace

RankUpdate avx2_rank_update() { return rank_update_avx2; }

}  // namespace lnl::fast

#else

namespace lnl::fast {
// Built without AVX2, the function still exists and hands out the portable kernel.
RankUpdate avx2_rank_update() { return scalar_rank_update(); }
}  // namespace lnl::fast

#endif
