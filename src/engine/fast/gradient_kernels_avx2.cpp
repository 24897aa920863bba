// AVX2 kernels of the gradient pass for 20 states.  This file alone is
// compiled with -mavx2 (and never with FMA): each lane holds one output
// entry, computed with the same multiplications and additions, in the same
// order, as the portable kernels.  Other state counts use the portable ones.
#include "engine/fast/gradient_kernels.hpp"

#ifdef __AVX2__

#include <immintrin.h>

#include <cstddef>

#include "engine/mixture_combine.hpp"
#include "engine/pruning.hpp"

namespace lnl::fast {

namespace {

constexpr int kN = 20;

// Outside vectors: one pattern at a time, the 20 output entries in five
// vectors, each the sum over m of (Bv[m] PT[m][x]) Fsib[x], m ascending.
void outside_avx2(int n, const double* PT, const double* Bv, const double* Fsib, const int* rep, int count,
                  double* Bc) {
  if (n != kN) {
    scalar_gradient_kernels().outside(n, PT, Bv, Fsib, rep, count, Bc);
    return;
  }
  for (int i = 0; i < count; ++i) {
    const double* b = Bv + static_cast<std::size_t>(i) * kN;
    const double* f = Fsib + static_cast<std::size_t>(rep[i]) * kN;
    const __m256d f0 = _mm256_loadu_pd(f), f1 = _mm256_loadu_pd(f + 4), f2 = _mm256_loadu_pd(f + 8);
    const __m256d f3 = _mm256_loadu_pd(f + 12), f4 = _mm256_loadu_pd(f + 16);
    __m256d a0 = _mm256_setzero_pd(), a1 = a0, a2 = a0, a3 = a0, a4 = a0;
    for (int m = 0; m < kN; ++m) {
      const double* row = PT + m * kN;
      const __m256d x = _mm256_broadcast_sd(b + m);
      a0 = _mm256_add_pd(a0, _mm256_mul_pd(_mm256_mul_pd(x, _mm256_loadu_pd(row)), f0));
      a1 = _mm256_add_pd(a1, _mm256_mul_pd(_mm256_mul_pd(x, _mm256_loadu_pd(row + 4)), f1));
      a2 = _mm256_add_pd(a2, _mm256_mul_pd(_mm256_mul_pd(x, _mm256_loadu_pd(row + 8)), f2));
      a3 = _mm256_add_pd(a3, _mm256_mul_pd(_mm256_mul_pd(x, _mm256_loadu_pd(row + 12)), f3));
      a4 = _mm256_add_pd(a4, _mm256_mul_pd(_mm256_mul_pd(x, _mm256_loadu_pd(row + 16)), f4));
    }
    double* out = Bc + static_cast<std::size_t>(i) * kN;
    _mm256_storeu_pd(out, a0);
    _mm256_storeu_pd(out + 4, a1);
    _mm256_storeu_pd(out + 8, a2);
    _mm256_storeu_pd(out + 12, a3);
    _mm256_storeu_pd(out + 16, a4);
  }
}

// out[k][p] = row[p][k] for four rows of 20 entries, as five 4 x 4
// transposes in registers.
inline void transpose_rows(const double* const row[4], double out[kN][4]) {
  for (int c0 = 0; c0 < kN; c0 += 4) {
    const __m256d r0 = _mm256_loadu_pd(row[0] + c0), r1 = _mm256_loadu_pd(row[1] + c0);
    const __m256d r2 = _mm256_loadu_pd(row[2] + c0), r3 = _mm256_loadu_pd(row[3] + c0);
    const __m256d t0 = _mm256_unpacklo_pd(r0, r1), t1 = _mm256_unpackhi_pd(r0, r1);  // entries 0 2, 1 3
    const __m256d t2 = _mm256_unpacklo_pd(r2, r3), t3 = _mm256_unpackhi_pd(r2, r3);
    _mm256_store_pd(out[c0], _mm256_permute2f128_pd(t0, t2, 0x20));
    _mm256_store_pd(out[c0 + 1], _mm256_permute2f128_pd(t1, t3, 0x20));
    _mm256_store_pd(out[c0 + 2], _mm256_permute2f128_pd(t0, t2, 0x31));
    _mm256_store_pd(out[c0 + 3], _mm256_permute2f128_pd(t1, t3, 0x31));
  }
}

// Patterns per lane group of the derivative kernel, and groups in flight.
constexpr int kLanes = 4;
constexpr int kGroups = 4;

// Derivatives: each sum is one chain of 400 additions in a fixed order, so
// the lanes hold different patterns (four to a vector, four vectors at a
// time to keep the adders busy); the node and outside vectors are first
// turned state-major for the group.  Lanes past the last pattern repeat it.
void derivative_avx2(int n, const double* dP, const double* L, const int* rep, const double* B, int count,
                     double* d) {
  if (n != kN) {
    scalar_gradient_kernels().derivative(n, dP, L, rep, B, count, d);
    return;
  }
  alignas(32) double LT[kGroups][kN][kLanes];
  alignas(32) double BT[kGroups][kN][kLanes];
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
    __m256d acc[kGroups];
    for (int g = 0; g < kGroups; ++g) acc[g] = _mm256_setzero_pd();
    if (groups == kGroups) {
      __m256d a0 = acc[0], a1 = acc[1], a2 = acc[2], a3 = acc[3];
      for (int j = 0; j < kN; ++j) {
        const __m256d b0 = _mm256_load_pd(BT[0][j]), b1 = _mm256_load_pd(BT[1][j]);
        const __m256d b2 = _mm256_load_pd(BT[2][j]), b3 = _mm256_load_pd(BT[3][j]);
        for (int k = 0; k < kN; ++k) {
          const __m256d q = _mm256_broadcast_sd(dP + k * kN + j);
          a0 = _mm256_add_pd(a0, _mm256_mul_pd(q, _mm256_mul_pd(_mm256_load_pd(LT[0][k]), b0)));
          a1 = _mm256_add_pd(a1, _mm256_mul_pd(q, _mm256_mul_pd(_mm256_load_pd(LT[1][k]), b1)));
          a2 = _mm256_add_pd(a2, _mm256_mul_pd(q, _mm256_mul_pd(_mm256_load_pd(LT[2][k]), b2)));
          a3 = _mm256_add_pd(a3, _mm256_mul_pd(q, _mm256_mul_pd(_mm256_load_pd(LT[3][k]), b3)));
        }
      }
      acc[0] = a0;
      acc[1] = a1;
      acc[2] = a2;
      acc[3] = a3;
    } else {
      for (int g = 0; g < groups; ++g) {
        __m256d a = _mm256_setzero_pd();
        for (int j = 0; j < kN; ++j) {
          const __m256d bj = _mm256_load_pd(BT[g][j]);
          for (int k = 0; k < kN; ++k) {
            const __m256d q = _mm256_broadcast_sd(dP + k * kN + j);
            a = _mm256_add_pd(a, _mm256_mul_pd(q, _mm256_mul_pd(_mm256_load_pd(LT[g][k]), bj)));
          }
        }
        acc[g] = a;
      }
    }
    alignas(32) double out[kStep];
    for (int g = 0; g < groups; ++g) _mm256_store_pd(out + g * kLanes, acc[g]);
    for (int p = 0; p < here; ++p) d[i0 + p] = out[p];
  }
}

// Y = rows of X through M: two rows at a time, each entry its own lane.
void product_avx2(int n, const double* M, const double* X, int count, double* Y) {
  if (n != kN) {
    scalar_gradient_kernels().product(n, M, X, count, Y);
    return;
  }
  int i = 0;
  for (; i + 1 < count; i += 2) {
    const double* x = X + static_cast<std::size_t>(i) * kN;
    const double* z = x + kN;
    __m256d a0 = _mm256_setzero_pd(), a1 = a0, a2 = a0, a3 = a0, a4 = a0;
    __m256d c0 = a0, c1 = a0, c2 = a0, c3 = a0, c4 = a0;
    for (int k = 0; k < kN; ++k) {
      const double* row = M + k * kN;
      const __m256d p0 = _mm256_loadu_pd(row), p1 = _mm256_loadu_pd(row + 4), p2 = _mm256_loadu_pd(row + 8);
      const __m256d p3 = _mm256_loadu_pd(row + 12), p4 = _mm256_loadu_pd(row + 16);
      const __m256d u = _mm256_broadcast_sd(x + k);
      const __m256d v = _mm256_broadcast_sd(z + k);
      a0 = _mm256_add_pd(a0, _mm256_mul_pd(p0, u));
      a1 = _mm256_add_pd(a1, _mm256_mul_pd(p1, u));
      a2 = _mm256_add_pd(a2, _mm256_mul_pd(p2, u));
      a3 = _mm256_add_pd(a3, _mm256_mul_pd(p3, u));
      a4 = _mm256_add_pd(a4, _mm256_mul_pd(p4, u));
      c0 = _mm256_add_pd(c0, _mm256_mul_pd(p0, v));
      c1 = _mm256_add_pd(c1, _mm256_mul_pd(p1, v));
      c2 = _mm256_add_pd(c2, _mm256_mul_pd(p2, v));
      c3 = _mm256_add_pd(c3, _mm256_mul_pd(p3, v));
      c4 = _mm256_add_pd(c4, _mm256_mul_pd(p4, v));
    }
    double* y = Y + static_cast<std::size_t>(i) * kN;
    _mm256_storeu_pd(y, a0);
    _mm256_storeu_pd(y + 4, a1);
    _mm256_storeu_pd(y + 8, a2);
    _mm256_storeu_pd(y + 12, a3);
    _mm256_storeu_pd(y + 16, a4);
    _mm256_storeu_pd(y + 20, c0);
    _mm256_storeu_pd(y + 24, c1);
    _mm256_storeu_pd(y + 28, c2);
    _mm256_storeu_pd(y + 32, c3);
    _mm256_storeu_pd(y + 36, c4);
  }
  for (; i < count; ++i) {
    const double* x = X + static_cast<std::size_t>(i) * kN;
    __m256d a0 = _mm256_setzero_pd(), a1 = a0, a2 = a0, a3 = a0, a4 = a0;
    for (int k = 0; k < kN; ++k) {
      const double* row = M + k * kN;
      const __m256d u = _mm256_broadcast_sd(x + k);
      a0 = _mm256_add_pd(a0, _mm256_mul_pd(_mm256_loadu_pd(row), u));
      a1 = _mm256_add_pd(a1, _mm256_mul_pd(_mm256_loadu_pd(row + 4), u));
      a2 = _mm256_add_pd(a2, _mm256_mul_pd(_mm256_loadu_pd(row + 8), u));
      a3 = _mm256_add_pd(a3, _mm256_mul_pd(_mm256_loadu_pd(row + 12), u));
      a4 = _mm256_add_pd(a4, _mm256_mul_pd(_mm256_loadu_pd(row + 16), u));
    }
    double* y = Y + static_cast<std::size_t>(i) * kN;
    _mm256_storeu_pd(y, a0);
    _mm256_storeu_pd(y + 4, a1);
    _mm256_storeu_pd(y + 8, a2);
    _mm256_storeu_pd(y + 12, a3);
    _mm256_storeu_pd(y + 16, a4);
  }
}

// Outside vectors of a child from the parent's product: one pattern at a
// time; under_adj is called only when no entry's magnitude clearly exceeds
// its threshold (it returns 0 at once otherwise).
void outside_shared_avx2(int n, const double* A, const double* As, const double* F, const double* Fs, const int* rep,
                         int count, double* Bc, double* Bs) {
  if (n != kN) {
    scalar_gradient_kernels().outside_shared(n, A, As, F, Fs, rep, count, Bc, Bs);
    return;
  }
  const __m256d sign = _mm256_set1_pd(-0.0);
  const __m256d threshold = _mm256_set1_pd(kUnderflowThreshold);
  for (int i = 0; i < count; ++i) {
    const double* a = A + static_cast<std::size_t>(i) * kN;
    const double* f = F + static_cast<std::size_t>(rep[i]) * kN;
    double* b = Bc + static_cast<std::size_t>(i) * kN;
    __m256d m = _mm256_setzero_pd();
    for (int g = 0; g < kN; g += 4) {
      const __m256d v = _mm256_mul_pd(_mm256_loadu_pd(a + g), _mm256_loadu_pd(f + g));
      _mm256_storeu_pd(b + g, v);
      m = _mm256_max_pd(m, _mm256_andnot_pd(sign, v));
    }
    const bool large = _mm256_movemask_pd(_mm256_cmp_pd(m, threshold, _CMP_GT_OQ)) != 0;
    Bs[i] = ((large ? 0.0 : under_adj(kN, b)) + Fs[rep[i]]) + As[i];
  }
}

// Dot products: the four partial sums in the lanes of one vector.
void dot_rows_avx2(int n, const double* R, const int* rep, const double* B, int count, double* d) {
  if (n != kN) {
    scalar_gradient_kernels().dot_rows(n, R, rep, B, count, d);
    return;
  }
  for (int i = 0; i < count; ++i) {
    const double* r = R + static_cast<std::size_t>(rep[i]) * kN;
    const double* b = B + static_cast<std::size_t>(i) * kN;
    __m256d s = _mm256_setzero_pd();
    for (int g = 0; g < kN; g += 4) s = _mm256_add_pd(s, _mm256_mul_pd(_mm256_loadu_pd(r + g), _mm256_loadu_pd(b + g)));
    alignas(32) double lane[4];
    _mm256_store_pd(lane, s);
    d[i] = (lane[0] + lane[1]) + (lane[2] + lane[3]);  // as lane_sum
  }
}

// The partial sums of dot_rows_avx2 combined: (s0 + s1) + (s2 + s3).
inline double lane_sum(__m256d s) {
  alignas(32) double lane[4];
  _mm256_store_pd(lane, s);
  return (lane[0] + lane[1]) + (lane[2] + lane[3]);
}

// outside_shared_avx2 and dot_rows_avx2 in one pass over each pattern: the
// product stays in registers for the dot product unless under_adj has to
// look at it.
void outside_dot_avx2(int n, const double* A, const double* As, const double* F, const double* Fs, const int* rep,
                      const double* R, const int* rrep, int count, double* Bc, double* Bs, double* d) {
  if (n != kN) {
    scalar_gradient_kernels().outside_dot(n, A, As, F, Fs, rep, R, rrep, count, Bc, Bs, d);
    return;
  }
  const __m256d sign = _mm256_set1_pd(-0.0);
  const __m256d threshold = _mm256_set1_pd(kUnderflowThreshold);
  alignas(32) double own[kN];
  for (int i = 0; i < count; ++i) {
    const double* a = A + static_cast<std::size_t>(i) * kN;
    const double* f = F + static_cast<std::size_t>(rep[i]) * kN;
    const double* r = R + static_cast<std::size_t>(rrep[i]) * kN;
    double* b = Bc != nullptr ? Bc + static_cast<std::size_t>(i) * kN : own;
    __m256d v[5];
    __m256d m = _mm256_setzero_pd();
    for (int g = 0; g < 5; ++g) {
      v[g] = _mm256_mul_pd(_mm256_loadu_pd(a + 4 * g), _mm256_loadu_pd(f + 4 * g));
      m = _mm256_max_pd(m, _mm256_andnot_pd(sign, v[g]));
    }
    const bool large = _mm256_movemask_pd(_mm256_cmp_pd(m, threshold, _CMP_GT_OQ)) != 0;
    double u = 0.0;
    if (large) {
      if (Bc != nullptr)
        for (int g = 0; g < 5; ++g) _mm256_storeu_pd(b + 4 * g, v[g]);
    } else {
      for (int g = 0; g < 5; ++g) _mm256_storeu_pd(b + 4 * g, v[g]);
      u = under_adj(kN, b);
      for (int g = 0; g < 5; ++g) v[g] = _mm256_loadu_pd(b + 4 * g);
    }
    Bs[i] = (u + Fs[rep[i]]) + As[i];
    __m256d s = _mm256_setzero_pd();
    for (int g = 0; g < 5; ++g) s = _mm256_add_pd(s, _mm256_mul_pd(_mm256_loadu_pd(r + 4 * g), v[g]));
    d[i] = lane_sum(s);
  }
}

// scaled_terms four patterns at a time: where the four differences are 0
// (not equal or unordered, as != is, finds the others) the products are
// added as they are, else each of the four takes its factor exp_diff, as
// in the portable loop.
void scaled_terms_avx2(int count, const double* s, const double* ref, const double* d, double factor, double* acc) {
  const __m256d zero = _mm256_setzero_pd();
  const __m256d f = _mm256_set1_pd(factor);
  int i = 0;
  for (; i + 4 <= count; i += 4) {
    const __m256d diff = _mm256_sub_pd(_mm256_loadu_pd(s + i), _mm256_loadu_pd(ref + i));
    const __m256d prod = _mm256_mul_pd(_mm256_loadu_pd(d + i), f);
    if (_mm256_movemask_pd(_mm256_cmp_pd(diff, zero, _CMP_NEQ_UQ)) == 0) {
      _mm256_storeu_pd(acc + i, _mm256_add_pd(_mm256_loadu_pd(acc + i), prod));
      continue;
    }
    alignas(32) double x[4], p[4];
    _mm256_store_pd(x, diff);
    _mm256_store_pd(p, prod);
    for (int q = 0; q < 4; ++q) acc[i + q] += exp_diff(x[q]) * p[q];
  }
  for (; i < count; ++i) acc[i] += exp_diff(s[i] - ref[i]) * (d[i] * factor);
}

}  // namespace

const GradientKernels& avx2_gradient_kernels() {
  static const GradientKernels table{outside_avx2,        derivative_avx2, product_avx2,     outside_shared_avx2,
                                     dot_rows_avx2,       outside_dot_avx2, scaled_terms_avx2, Isa::avx2};
  return table;
}

}  // namespace lnl::fast

#else  // built without AVX2: the portable kernels stand in

namespace lnl::fast {
const GradientKernels& avx2_gradient_kernels() { return scalar_gradient_kernels(); }
}  // namespace lnl::fast

#endif
