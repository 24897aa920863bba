// AVX2 kernels for 20 states.  This file alone is compiled with -mavx2 (and
// never with FMA): each 256-bit lane holds one output entry, computed with
// the same multiplications and additions, in the same order, as the portable
// kernels.  Other state counts use the portable kernels.
//
// Only raw pointers and intrinsics appear here, so that no inline function
// of a shared header is instantiated with AVX2 code.
#include "engine/fast/kernels.hpp"

#ifdef __AVX2__

#include <immintrin.h>

#include <cmath>
#include <cstddef>

#include "engine/pruning.hpp"
#include "engine/transition.hpp"

namespace lnl::fast {

namespace {

constexpr int kN = 20;

// How many vectors ahead the node kernel prefetches its gathered rows.
constexpr int kPrefetchAhead = 6;

// True when some entry of the 20-vector held in v0..v4 exceeds the
// underflow threshold, which guarantees that under_adj leaves it alone.
// The lane maximum is always one of the entries (or NaN, which is then
// simply not counted), so a true answer is exact; a false answer sends the
// vector to the exact under_adj.
inline bool clearly_large(__m256d v0, __m256d v1, __m256d v2, __m256d v3, __m256d v4) {
  const __m256d m = _mm256_max_pd(_mm256_max_pd(_mm256_max_pd(v0, v1), _mm256_max_pd(v2, v3)), v4);
  const __m256d big = _mm256_cmp_pd(m, _mm256_set1_pd(kUnderflowThreshold), _CMP_GT_OQ);
  return _mm256_movemask_pd(big) != 0;
}

// F = P^T L for three vectors at a time.  The 20 output entries are taken
// in two passes, 12 then 8, so that the accumulators of the three vectors
// and the row of P they share stay in the 16 vector registers: per state k,
// 3 (then 2) loads of P and 3 broadcasts serve 18 (then 12) multiplications
// and additions.
inline void branch3(const double* P, const double* a, const double* b, const double* c, double* fa, double* fb,
                    double* fc) {
  {
    __m256d a0 = _mm256_setzero_pd(), a1 = a0, a2 = a0;
    __m256d b0 = a0, b1 = a0, b2 = a0;
    __m256d c0 = a0, c1 = a0, c2 = a0;
    for (int k = 0; k < kN; ++k) {
      const double* row = P + k * kN;
      const __m256d p0 = _mm256_loadu_pd(row);
      const __m256d p1 = _mm256_loadu_pd(row + 4);
      const __m256d p2 = _mm256_loadu_pd(row + 8);
      const __m256d x = _mm256_broadcast_sd(a + k);
      a0 = _mm256_add_pd(a0, _mm256_mul_pd(p0, x));
      a1 = _mm256_add_pd(a1, _mm256_mul_pd(p1, x));
      a2 = _mm256_add_pd(a2, _mm256_mul_pd(p2, x));
      const __m256d y = _mm256_broadcast_sd(b + k);
      b0 = _mm256_add_pd(b0, _mm256_mul_pd(p0, y));
      b1 = _mm256_add_pd(b1, _mm256_mul_pd(p1, y));
      b2 = _mm256_add_pd(b2, _mm256_mul_pd(p2, y));
      const __m256d z = _mm256_broadcast_sd(c + k);
      c0 = _mm256_add_pd(c0, _mm256_mul_pd(p0, z));
      c1 = _mm256_add_pd(c1, _mm256_mul_pd(p1, z));
      c2 = _mm256_add_pd(c2, _mm256_mul_pd(p2, z));
    }
    _mm256_storeu_pd(fa, a0);
    _mm256_storeu_pd(fa + 4, a1);
    _mm256_storeu_pd(fa + 8, a2);
    _mm256_storeu_pd(fb, b0);
    _mm256_storeu_pd(fb + 4, b1);
    _mm256_storeu_pd(fb + 8, b2);
    _mm256_storeu_pd(fc, c0);
    _mm256_storeu_pd(fc + 4, c1);
    _mm256_storeu_pd(fc + 8, c2);
  }
  {
    __m256d a3 = _mm256_setzero_pd(), a4 = a3, b3 = a3, b4 = a3, c3 = a3, c4 = a3;
    for (int k = 0; k < kN; ++k) {
      const double* row = P + k * kN;
      const __m256d p3 = _mm256_loadu_pd(row + 12);
      const __m256d p4 = _mm256_loadu_pd(row + 16);
      const __m256d x = _mm256_broadcast_sd(a + k);
      a3 = _mm256_add_pd(a3, _mm256_mul_pd(p3, x));
      a4 = _mm256_add_pd(a4, _mm256_mul_pd(p4, x));
      const __m256d y = _mm256_broadcast_sd(b + k);
      b3 = _mm256_add_pd(b3, _mm256_mul_pd(p3, y));
      b4 = _mm256_add_pd(b4, _mm256_mul_pd(p4, y));
      const __m256d z = _mm256_broadcast_sd(c + k);
      c3 = _mm256_add_pd(c3, _mm256_mul_pd(p3, z));
      c4 = _mm256_add_pd(c4, _mm256_mul_pd(p4, z));
    }
    _mm256_storeu_pd(fa + 12, a3);
    _mm256_storeu_pd(fa + 16, a4);
    _mm256_storeu_pd(fb + 12, b3);
    _mm256_storeu_pd(fb + 16, b4);
    _mm256_storeu_pd(fc + 12, c3);
    _mm256_storeu_pd(fc + 16, c4);
  }
}

// F = P^T L for one vector.
inline void branch1(const double* P, const double* a, double* fa) {
  __m256d a0 = _mm256_setzero_pd(), a1 = a0, a2 = a0, a3 = a0, a4 = a0;
  for (int k = 0; k < kN; ++k) {
    const double* row = P + k * kN;
    const __m256d x = _mm256_broadcast_sd(a + k);
    a0 = _mm256_add_pd(a0, _mm256_mul_pd(_mm256_loadu_pd(row), x));
    a1 = _mm256_add_pd(a1, _mm256_mul_pd(_mm256_loadu_pd(row + 4), x));
    a2 = _mm256_add_pd(a2, _mm256_mul_pd(_mm256_loadu_pd(row + 8), x));
    a3 = _mm256_add_pd(a3, _mm256_mul_pd(_mm256_loadu_pd(row + 12), x));
    a4 = _mm256_add_pd(a4, _mm256_mul_pd(_mm256_loadu_pd(row + 16), x));
  }
  _mm256_storeu_pd(fa, a0);
  _mm256_storeu_pd(fa + 4, a1);
  _mm256_storeu_pd(fa + 8, a2);
  _mm256_storeu_pd(fa + 12, a3);
  _mm256_storeu_pd(fa + 16, a4);
}

// The log scale of a freshly formed branch vector f whose node vector had
// scale s: s + under_adj(f), the call skipped when an entry is clearly large.
inline double branch_scale(double s, double* f) {
  const bool large = clearly_large(_mm256_loadu_pd(f), _mm256_loadu_pd(f + 4), _mm256_loadu_pd(f + 8),
                                   _mm256_loadu_pd(f + 12), _mm256_loadu_pd(f + 16));
  return s + (large ? 0.0 : under_adj(kN, f));
}

void branch_avx2(int n, const double* P, const double* L, const double* scaleL, int count, double* F,
                 double* scaleF) {
  if (n != kN) {
    scalar_kernels().branch(n, P, L, scaleL, count, F, scaleF);
    return;
  }
  int i = 0;
  for (; i + 2 < count; i += 3) {
    const double* a = L + static_cast<std::size_t>(i) * kN;
    double* fa = F + static_cast<std::size_t>(i) * kN;
    branch3(P, a, a + kN, a + 2 * kN, fa, fa + kN, fa + 2 * kN);
    scaleF[i] = branch_scale(scaleL[i], fa);
    scaleF[i + 1] = branch_scale(scaleL[i + 1], fa + kN);
    scaleF[i + 2] = branch_scale(scaleL[i + 2], fa + 2 * kN);
  }
  for (; i < count; ++i) {
    double* fa = F + static_cast<std::size_t>(i) * kN;
    branch1(P, L + static_cast<std::size_t>(i) * kN, fa);
    scaleF[i] = branch_scale(scaleL[i], fa);
  }
}

void node_avx2(int n, const double* F1, const double* scale1, const int* rep1, const double* F2,
               const double* scale2, const int* rep2, int count, double* L, double* scaleL) {
  if (n != kN) {
    scalar_kernels().node(n, F1, scale1, rep1, F2, scale2, rep2, count, L, scaleL);
    return;
  }
  for (int i = 0; i < count; ++i) {
    if (i + kPrefetchAhead < count) {
      // The rows are gathered from tables that may sit outside this core's
      // caches: ask for the ones a few vectors ahead now.
      const char* pa = reinterpret_cast<const char*>(F1 + static_cast<std::size_t>(rep1[i + kPrefetchAhead]) * kN);
      const char* pb = reinterpret_cast<const char*>(F2 + static_cast<std::size_t>(rep2[i + kPrefetchAhead]) * kN);
      _mm_prefetch(pa, _MM_HINT_T0);
      _mm_prefetch(pa + 64, _MM_HINT_T0);
      _mm_prefetch(pa + 128, _MM_HINT_T0);
      _mm_prefetch(pb, _MM_HINT_T0);
      _mm_prefetch(pb + 64, _MM_HINT_T0);
      _mm_prefetch(pb + 128, _MM_HINT_T0);
    }
    const double* a = F1 + static_cast<std::size_t>(rep1[i]) * kN;
    const double* b = F2 + static_cast<std::size_t>(rep2[i]) * kN;
    double* l = L + static_cast<std::size_t>(i) * kN;
    const __m256d v0 = _mm256_mul_pd(_mm256_loadu_pd(b), _mm256_loadu_pd(a));
    const __m256d v1 = _mm256_mul_pd(_mm256_loadu_pd(b + 4), _mm256_loadu_pd(a + 4));
    const __m256d v2 = _mm256_mul_pd(_mm256_loadu_pd(b + 8), _mm256_loadu_pd(a + 8));
    const __m256d v3 = _mm256_mul_pd(_mm256_loadu_pd(b + 12), _mm256_loadu_pd(a + 12));
    const __m256d v4 = _mm256_mul_pd(_mm256_loadu_pd(b + 16), _mm256_loadu_pd(a + 16));
    _mm256_storeu_pd(l, v0);
    _mm256_storeu_pd(l + 4, v1);
    _mm256_storeu_pd(l + 8, v2);
    _mm256_storeu_pd(l + 12, v3);
    _mm256_storeu_pd(l + 16, v4);
    const double adj = clearly_large(v0, v1, v2, v3, v4) ? 0.0 : under_adj(kN, l);
    scaleL[i] = (adj + scale1[rep1[i]]) + scale2[rep2[i]];
  }
}

// Asks for the rows that node vector j gathers, a few vectors ahead of their use.
inline void prefetch_rows(const double* F1, const int* rep1, const double* F2, const int* rep2, int j) {
  const char* pa = reinterpret_cast<const char*>(F1 + static_cast<std::size_t>(rep1[j]) * kN);
  const char* pb = reinterpret_cast<const char*>(F2 + static_cast<std::size_t>(rep2[j]) * kN);
  _mm_prefetch(pa, _MM_HINT_T0);
  _mm_prefetch(pa + 64, _MM_HINT_T0);
  _mm_prefetch(pa + 128, _MM_HINT_T0);
  _mm_prefetch(pb, _MM_HINT_T0);
  _mm_prefetch(pb + 64, _MM_HINT_T0);
  _mm_prefetch(pb + 128, _MM_HINT_T0);
}

// Node vector i into l (20 doubles, in this core's cache); returns its log
// scale, as node_avx2 makes them.
inline double node_one(const double* F1, const double* scale1, const int* rep1, const double* F2,
                       const double* scale2, const int* rep2, int i, double* l) {
  const double* a = F1 + static_cast<std::size_t>(rep1[i]) * kN;
  const double* b = F2 + static_cast<std::size_t>(rep2[i]) * kN;
  const __m256d v0 = _mm256_mul_pd(_mm256_loadu_pd(b), _mm256_loadu_pd(a));
  const __m256d v1 = _mm256_mul_pd(_mm256_loadu_pd(b + 4), _mm256_loadu_pd(a + 4));
  const __m256d v2 = _mm256_mul_pd(_mm256_loadu_pd(b + 8), _mm256_loadu_pd(a + 8));
  const __m256d v3 = _mm256_mul_pd(_mm256_loadu_pd(b + 12), _mm256_loadu_pd(a + 12));
  const __m256d v4 = _mm256_mul_pd(_mm256_loadu_pd(b + 16), _mm256_loadu_pd(a + 16));
  _mm256_store_pd(l, v0);
  _mm256_store_pd(l + 4, v1);
  _mm256_store_pd(l + 8, v2);
  _mm256_store_pd(l + 12, v3);
  _mm256_store_pd(l + 16, v4);
  const double adj = clearly_large(v0, v1, v2, v3, v4) ? 0.0 : under_adj(kN, l);
  return (adj + scale1[rep1[i]]) + scale2[rep2[i]];
}

// How many vectors ahead the fused kernels prefetch: each vector costs the
// time of a matrix-vector product, so a few suffice to cover a miss to the
// last-level cache.
constexpr int kFusedAhead = 8;

// Vectors per chunk of the fused row step: the chunk's node vectors are
// formed first, into scratch that stays in the first-level cache (7.5 KiB),
// then its branch vectors, so that the matrix-vector products read node
// vectors stored well before (not ones still in the store queue).
constexpr int kFusedChunk = 48;

void node_branch_avx2(int n, const double* F1, const double* scale1, const int* rep1, const double* F2,
                      const double* scale2, const int* rep2, int count, const double* P, double* F,
                      double* scaleF) {
  if (n != kN) {
    scalar_kernels().node_branch(n, F1, scale1, rep1, F2, scale2, rep2, count, P, F, scaleF);
    return;
  }
  alignas(32) double la[kFusedChunk * kN];
  double sl[kFusedChunk];
  for (int j = 0; j < kFusedAhead && j < count; ++j) prefetch_rows(F1, rep1, F2, rep2, j);
  for (int c0 = 0; c0 < count; c0 += kFusedChunk) {
    const int m = count - c0 < kFusedChunk ? count - c0 : kFusedChunk;
    for (int q = 0; q < m; ++q) {
      // The first chunk's rows are asked for here; later chunks' during the
      // products of the chunk before.
      const int j = c0 + q + kFusedAhead;
      if (c0 == 0 && j < count && j < kFusedChunk) prefetch_rows(F1, rep1, F2, rep2, j);
      sl[q] = node_one(F1, scale1, rep1, F2, scale2, rep2, c0 + q, la + q * kN);
    }
    double* f = F + static_cast<std::size_t>(c0) * kN;
    double* sf = scaleF + c0;
    const int next = c0 + kFusedChunk;
    int q = 0;
    for (; q + 2 < m; q += 3) {
      for (int j = next + q; j < next + q + 3 && j < count; ++j) prefetch_rows(F1, rep1, F2, rep2, j);
      const double* a = la + q * kN;
      double* fq = f + static_cast<std::size_t>(q) * kN;
      branch3(P, a, a + kN, a + 2 * kN, fq, fq + kN, fq + 2 * kN);
      sf[q] = branch_scale(sl[q], fq);
      sf[q + 1] = branch_scale(sl[q + 1], fq + kN);
      sf[q + 2] = branch_scale(sl[q + 2], fq + 2 * kN);
    }
    for (; q < m; ++q) {
      if (next + q < count) prefetch_rows(F1, rep1, F2, rep2, next + q);
      double* fq = f + static_cast<std::size_t>(q) * kN;
      branch1(P, la + q * kN, fq);
      sf[q] = branch_scale(sl[q], fq);
    }
  }
}

void node_root_avx2(int n, const double* F1, const double* scale1, const int* rep1, const double* F2,
                    const double* scale2, const int* rep2, int count, const double* pi, double* s, double* scale) {
  if (n != kN) {
    scalar_kernels().node_root(n, F1, scale1, rep1, F2, scale2, rep2, count, pi, s, scale);
    return;
  }
  alignas(32) double la[4 * kN];
  int i = 0;
  // Four vectors at a time, one to a lane: each lane's sum runs over k in
  // order, as the plain sum does.
  for (; i + 3 < count; i += 4) {
    for (int j = i + 4; j < i + 8 && j < count; ++j) prefetch_rows(F1, rep1, F2, rep2, j);
    for (int q = 0; q < 4; ++q) scale[i + q] = node_one(F1, scale1, rep1, F2, scale2, rep2, i + q, la + q * kN);
    __m256d acc = _mm256_setzero_pd();
    for (int k = 0; k < kN; ++k) {
      const __m256d x = _mm256_set_pd(la[3 * kN + k], la[2 * kN + k], la[kN + k], la[k]);
      acc = _mm256_add_pd(acc, _mm256_mul_pd(_mm256_broadcast_sd(pi + k), x));
    }
    _mm256_storeu_pd(s + i, acc);
  }
  for (; i < count; ++i) {
    scale[i] = node_one(F1, scale1, rep1, F2, scale2, rep2, i, la);
    double sum = 0.0;
    for (int k = 0; k < kN; ++k) sum += pi[k] * la[k];
    s[i] = sum;
  }
}

// Mij_nod sums every unordered pair of states once and mirrors it; here
// every entry is summed on its own, four columns to a vector.  The terms are
// the same (W[m][j] W[m][i] and W[m][i] W[m][j] are the same product) and
// are added in the same order, so each entry gets the same bits: P[i][j] =
// A_ij / fr[j] on both sides of the diagonal.
void transition_avx2(int n, const double* fr, const double* W, const double* Lam, double* P, double t) {
  if (n != kN || !spectral_formula(n, Lam, t)) {
    scalar_kernels().transition(n, fr, W, Lam, P, t);
    return;
  }
  double expt[kN];
  for (int m = 0; m < kN; ++m) expt[m] = std::exp(t * Lam[m]);
  const __m256d f0 = _mm256_loadu_pd(fr), f1 = _mm256_loadu_pd(fr + 4), f2 = _mm256_loadu_pd(fr + 8);
  const __m256d f3 = _mm256_loadu_pd(fr + 12), f4 = _mm256_loadu_pd(fr + 16);
  for (int i = 0; i < kN; ++i) {
    __m256d a0 = _mm256_setzero_pd(), a1 = a0, a2 = a0, a3 = a0, a4 = a0;
    for (int m = 0; m < kN; ++m) {
      const double* w = W + m * kN;
      const __m256d wi = _mm256_broadcast_sd(w + i);
      const __m256d e = _mm256_broadcast_sd(expt + m);
      a0 = _mm256_add_pd(a0, _mm256_mul_pd(_mm256_mul_pd(_mm256_loadu_pd(w), wi), e));
      a1 = _mm256_add_pd(a1, _mm256_mul_pd(_mm256_mul_pd(_mm256_loadu_pd(w + 4), wi), e));
      a2 = _mm256_add_pd(a2, _mm256_mul_pd(_mm256_mul_pd(_mm256_loadu_pd(w + 8), wi), e));
      a3 = _mm256_add_pd(a3, _mm256_mul_pd(_mm256_mul_pd(_mm256_loadu_pd(w + 12), wi), e));
      a4 = _mm256_add_pd(a4, _mm256_mul_pd(_mm256_mul_pd(_mm256_loadu_pd(w + 16), wi), e));
    }
    double* row = P + i * kN;
    _mm256_storeu_pd(row, _mm256_div_pd(a0, f0));
    _mm256_storeu_pd(row + 4, _mm256_div_pd(a1, f1));
    _mm256_storeu_pd(row + 8, _mm256_div_pd(a2, f2));
    _mm256_storeu_pd(row + 12, _mm256_div_pd(a3, f3));
    _mm256_storeu_pd(row + 16, _mm256_div_pd(a4, f4));
  }
}

}  // namespace

const Kernels& avx2_kernels() {
  static const Kernels table{branch_avx2, node_avx2, node_branch_avx2, node_root_avx2, transition_avx2, Isa::avx2};
  return table;
}

}  // namespace lnl::fast

#else  // built without AVX2: the portable kernels stand in

namespace lnl::fast {
const Kernels& avx2_kernels() { return scalar_kernels(); }
}  // namespace lnl::fast

#endif
