// The AVX-512 composition kernel for 20 states (this file alone is compiled
// with -mavx512f, never FMA); other state counts take the portable one.
#include "engine/fast/composition_kernels.hpp"

#ifdef __AVX512F__

#include <immintrin.h>

#include <cstddef>

namespace lnl::fast {

namespace {

constexpr int kN = 20;

void rank_update_avx512(int n, int D, const double* L, const double* Y, double* A) {
  if (n != kN) {
    scalar_rank_update()(n, D, L, Y, A);
    return;
  }
  for (int a = 0; a < kN; ++a) {
    double* row = A + static_cast<std::size_t>(a) * kN;
    __m512d a0 = _mm512_loadu_pd(row), a1 = _mm512_loadu_pd(row + 8);
    __m256d a2 = _mm256_loadu_pd(row + 16);
    for (int r = 0; r < D; ++r) {
      const double l = L[static_cast<std::size_t>(r) * kN + a];
      const __m512d x = _mm512_set1_pd(l);
      const __m256d x4 = _mm256_set1_pd(l);
      const double* y = Y + static_cast<std::size_t>(r) * kN;
      a0 = _mm512_add_pd(a0, _mm512_mul_pd(x, _mm512_loadu_pd(y)));
      a1 = _mm512_add_pd(a1, _mm512_mul_pd(x, _mm512_loadu_pd(y + 8)));
      a2 = _mm256_add_pd(a2, _mm256_mul_pd(x4, _mm256_loadu_pd(y + 16)));
    }
    _mm512_storeu_pd(row, a0);
    _mm512_storeu_pd(row + 8, a1);
    _mm256_storeu_pd(row + 16, a2);
  }
}

}  // namespace

RankUpdate avx512_rank_update() { return rank_update_avx512; }

}  // namespace lnl::fast

#else

namespace lnl::fast {
RankUpdate avx512_rank_update() { return scalar_rank_update(); }
}  // namespace lnl::fast

#endif
