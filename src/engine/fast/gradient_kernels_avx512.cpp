// AVX-512 kernels of the gradient pass for 20 states.  This file alone is
// compiled with -mavx512f (and never with FMA); the likelihood pass keeps
// the AVX2 kernels (20 entries fill 512-bit vectors no better).  As in the
// AVX2 file, each lane holds one output entry, computed with the same
// multiplications and additions, in the same order, as the portable kernels.
#include "engine/fast/gradient_kernels.hpp"

#ifdef __AVX512F__

#include <immintrin.h>

#include <cstddef>

namespace lnl::fast {

namespace {

constexpr int kN = 20;

// Outside vectors, two patterns at a time; the 20 entries of a vector in
// lanes 0-7, 8-15 and 16-19.
void outside_avx512(int n, const double* PT, const double* Bv, const double* Fsib, const int* rep, int count,
                    double* Bc) {
  if (n != kN) {
    scalar_gradient_kernels().outside(n, PT, Bv, Fsib, rep, count, Bc);
    return;
  }
  int i = 0;
  for (; i + 1 < count; i += 2) {
    const double* b0 = Bv + static_cast<std::size_t>(i) * kN;
    const double* b1 = b0 + kN;
    const double* f0 = Fsib + static_cast<std::size_t>(rep[i]) * kN;
    const double* f1 = Fsib + static_cast<std::size_t>(rep[i + 1]) * kN;
    const __m512d f0a = _mm512_loadu_pd(f0), f0b = _mm512_loadu_pd(f0 + 8);
    const __m256d f0c = _mm256_loadu_pd(f0 + 16);
    const __m512d f1a = _mm512_loadu_pd(f1), f1b = _mm512_loadu_pd(f1 + 8);
    const __m256d f1c = _mm256_loadu_pd(f1 + 16);
    __m512d a0 = _mm512_setzero_pd(), a1 = a0, c0 = a0, c1 = a0;
    __m256d a2 = _mm256_setzero_pd(), c2 = a2;
    for (int m = 0; m < kN; ++m) {
      const double* row = PT + m * kN;
      const __m512d pa = _mm512_loadu_pd(row), pb = _mm512_loadu_pd(row + 8);
      const __m256d pc = _mm256_loadu_pd(row + 16);
      const __m512d x = _mm512_set1_pd(b0[m]);
      const __m512d y = _mm512_set1_pd(b1[m]);
      const __m256d x4 = _mm256_set1_pd(b0[m]);
      const __m256d y4 = _mm256_set1_pd(b1[m]);
      a0 = _mm512_add_pd(a0, _mm512_mul_pd(_mm512_mul_pd(x, pa), f0a));
      a1 = _mm512_add_pd(a1, _mm512_mul_pd(_mm512_mul_pd(x, pb), f0b));
      a2 = _mm256_add_pd(a2, _mm256_mul_pd(_mm256_mul_pd(x4, pc), f0c));
      c0 = _mm512_add_pd(c0, _mm512_mul_pd(_mm512_mul_pd(y, pa), f1a));
      c1 = _mm512_add_pd(c1, _mm512_mul_pd(_mm512_mul_pd(y, pb), f1b));
      c2 = _mm256_add_pd(c2, _mm256_mul_pd(_mm256_mul_pd(y4, pc), f1c));
    }
    double* o0 = Bc + static_cast<std::size_t>(i) * kN;
    double* o1 = o0 + kN;
    _mm512_storeu_pd(o0, a0);
    _mm512_storeu_pd(o0 + 8, a1);
    _mm256_storeu_pd(o0 + 16, a2);
    _mm512_storeu_pd(o1, c0);
    _mm512_storeu_pd(o1 + 8, c1);
    _mm256_storeu_pd(o1 + 16, c2);
  }
  if (i < count) avx2_gradient_kernels().outside(n, PT, Bv + static_cast<std::size_t>(i) * kN, Fsib, rep + i, count - i,
                                        Bc + static_cast<std::size_t>(i) * kN);
}

// out[k][p] = row[p][k] for eight rows of 20 entries: entries 0-7 and 8-15
// as two 8 x 8 transposes in registers, 16-19 one by one.
inline void transpose_rows(const double* const row[8], double out[kN][8]) {
  for (int c0 = 0; c0 < 16; c0 += 8) {
    __m512d r[8];
    for (int p = 0; p < 8; ++p) r[p] = _mm512_loadu_pd(row[p] + c0);
    __m512d t[8], u[8];
    for (int q = 0; q < 4; ++q) {
      t[2 * q] = _mm512_unpacklo_pd(r[2 * q], r[2 * q + 1]);      // entries 0 2 4 6 of rows 2q, 2q+1
      t[2 * q + 1] = _mm512_unpackhi_pd(r[2 * q], r[2 * q + 1]);  // entries 1 3 5 7
    }
    for (int h = 0; h < 2; ++h) {  // rows 0-3, then 4-7
      u[4 * h + 0] = _mm512_shuffle_f64x2(t[4 * h], t[4 * h + 2], _MM_SHUFFLE(2, 0, 2, 0));      // entries 0, 4
      u[4 * h + 1] = _mm512_shuffle_f64x2(t[4 * h], t[4 * h + 2], _MM_SHUFFLE(3, 1, 3, 1));      // 2, 6
      u[4 * h + 2] = _mm512_shuffle_f64x2(t[4 * h + 1], t[4 * h + 3], _MM_SHUFFLE(2, 0, 2, 0));  // 1, 5
      u[4 * h + 3] = _mm512_shuffle_f64x2(t[4 * h + 1], t[4 * h + 3], _MM_SHUFFLE(3, 1, 3, 1));  // 3, 7
    }
    const int first[4] = {0, 2, 1, 3};  // the entries u[q] and u[4 + q] start with
    for (int q = 0; q < 4; ++q) {
      _mm512_store_pd(out[c0 + first[q]], _mm512_shuffle_f64x2(u[q], u[4 + q], _MM_SHUFFLE(2, 0, 2, 0)));
      _mm512_store_pd(out[c0 + first[q] + 4], _mm512_shuffle_f64x2(u[q], u[4 + q], _MM_SHUFFLE(3, 1, 3, 1)));
    }
  }
  for (int k = 16; k < kN; ++k)
    for (int p = 0; p < 8; ++p) out[k][p] = row[p][k];
}

// Derivatives: lanes hold patterns, eight to a vector, four vectors at a
// time; lanes past the last pattern repeat it.
constexpr int kLanes = 8;
constexpr int kGroups = 4;

void derivative_avx512(int n, const double* dP, const double* L, const int* rep, const double* B, int count,
                       double* d) {
  if (n != kN) {
    scalar_gradient_kernels().derivative(n, dP, L, rep, B, count, d);
    return;
  }
  alignas(64) double LT[kGroups][kN][kLanes];
  alignas(64) double BT[kGroups][kN][kLanes];
  constexpr int kStep = kLanes * kGroups;
  for (int i0 = 0; i0 < count; i0 += kStep) {
    const int here = count - i0 < kStep ? count - i0 : kStep;
    const int groups = (here + kLanes - 1) / kLanes;
    for (int g = 0; g < groups; ++g) {
      const double* l[kLanes];
      const double* b[kLanes];
      for (int p = 0; p < kLanes; ++p) {
        int i = i0 + g * kLanes + p;
        if (i >= count) i = count - 1;
        l[p] = L + static_cast<std::size_t>(rep[i]) * kN;
        b[p] = B + static_cast<std::size_t>(i) * kN;
      }
      transpose_rows(l, LT[g]);
      transpose_rows(b, BT[g]);
    }
    __m512d acc[kGroups];
    if (groups == kGroups) {
      __m512d a0 = _mm512_setzero_pd(), a1 = a0, a2 = a0, a3 = a0;
      for (int j = 0; j < kN; ++j) {
        const __m512d b0 = _mm512_load_pd(BT[0][j]), b1 = _mm512_load_pd(BT[1][j]);
        const __m512d b2 = _mm512_load_pd(BT[2][j]), b3 = _mm512_load_pd(BT[3][j]);
        for (int k = 0; k < kN; ++k) {
          const __m512d q = _mm512_set1_pd(dP[k * kN + j]);
          a0 = _mm512_add_pd(a0, _mm512_mul_pd(q, _mm512_mul_pd(_mm512_load_pd(LT[0][k]), b0)));
          a1 = _mm512_add_pd(a1, _mm512_mul_pd(q, _mm512_mul_pd(_mm512_load_pd(LT[1][k]), b1)));
          a2 = _mm512_add_pd(a2, _mm512_mul_pd(q, _mm512_mul_pd(_mm512_load_pd(LT[2][k]), b2)));
          a3 = _mm512_add_pd(a3, _mm512_mul_pd(q, _mm512_mul_pd(_mm512_load_pd(LT[3][k]), b3)));
        }
      }
      acc[0] = a0;
      acc[1] = a1;
      acc[2] = a2;
      acc[3] = a3;
    } else {
      for (int g = 0; g < groups; ++g) {
        __m512d a = _mm512_setzero_pd();
        for (int j = 0; j < kN; ++j) {
          const __m512d bj = _mm512_load_pd(BT[g][j]);
          for (int k = 0; k < kN; ++k) {
            const __m512d q = _mm512_set1_pd(dP[k * kN + j]);
            a = _mm512_add_pd(a, _mm512_mul_pd(q, _mm512_mul_pd(_mm512_load_pd(LT[g][k]), bj)));
          }
        }
        acc[g] = a;
      }
    }
    alignas(64) double out[kStep];
    for (int g = 0; g < groups; ++g) _mm512_store_pd(out + g * kLanes, acc[g]);
    for (int p = 0; p < here; ++p) d[i0 + p] = out[p];
  }
}

// Y = rows of X through M, four rows at a time: the 20 entries of a row in
// lanes 0-7, 8-15 and 16-19, each entry its own lane.
void product_avx512(int n, const double* M, const double* X, int count, double* Y) {
  if (n != kN) {
    scalar_gradient_kernels().product(n, M, X, count, Y);
    return;
  }
  constexpr int kRows = 4;
  int i = 0;
  for (; i + kRows - 1 < count; i += kRows) {
    const double* x = X + static_cast<std::size_t>(i) * kN;
    __m512d a[kRows], b[kRows];
    __m256d c[kRows];
    for (int p = 0; p < kRows; ++p) {
      a[p] = _mm512_setzero_pd();
      b[p] = _mm512_setzero_pd();
      c[p] = _mm256_setzero_pd();
    }
    for (int k = 0; k < kN; ++k) {
      const double* row = M + k * kN;
      const __m512d pa = _mm512_loadu_pd(row), pb = _mm512_loadu_pd(row + 8);
      const __m256d pc = _mm256_loadu_pd(row + 16);
      for (int p = 0; p < kRows; ++p) {
        const __m512d u = _mm512_set1_pd(x[p * kN + k]);
        a[p] = _mm512_add_pd(a[p], _mm512_mul_pd(pa, u));
        b[p] = _mm512_add_pd(b[p], _mm512_mul_pd(pb, u));
        c[p] = _mm256_add_pd(c[p], _mm256_mul_pd(pc, _mm512_castpd512_pd256(u)));
      }
    }
    double* y = Y + static_cast<std::size_t>(i) * kN;
    for (int p = 0; p < kRows; ++p) {
      _mm512_storeu_pd(y + p * kN, a[p]);
      _mm512_storeu_pd(y + p * kN + 8, b[p]);
      _mm256_storeu_pd(y + p * kN + 16, c[p]);
    }
  }
  if (i < count)
    avx2_gradient_kernels().product(n, M, X + static_cast<std::size_t>(i) * kN, count - i,
                                    Y + static_cast<std::size_t>(i) * kN);
}

}  // namespace

const GradientKernels& avx512_gradient_kernels() {
  // The per-pattern steps of the shared order gain nothing from 512 bits.
  static const GradientKernels table{outside_avx512,
                                     derivative_avx512,
                                     product_avx512,
                                     avx2_gradient_kernels().outside_shared,
                                     avx2_gradient_kernels().dot_rows,
                                     avx2_gradient_kernels().outside_dot,
                                     avx2_gradient_kernels().scaled_terms,
                                     Isa::avx512};
  return table;
}

}  // namespace lnl::fast

#else  // built without AVX-512: the AVX2 kernels stand in

namespace lnl::fast {
const GradientKernels& avx512_gradient_kernels() { return avx2_gradient_kernels(); }
}  // namespace lnl::fast

#endif
