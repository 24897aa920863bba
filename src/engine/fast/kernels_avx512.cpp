// AVX-512 kernels of the likelihood pass for 20 states.  This file alone is
// compiled with -mavx512f (and never with FMA): each lane holds one output
// entry, computed with the same multiplications and additions, in the same
// order, as the portable kernels.  The row steps are written here; the
// other entries of the table (used by the gradient pass) are the AVX2 ones.
//
// 20 entries do not fill 8-lane registers, so the branch products take the
// vectors in pairs (A, B), whose 40 outputs fill five registers exactly:
//
//   r0 = A0..A7   r1 = A8..A15   r2 = A16 B0 A17 B1 A18 B2 A19 B3   r3 = B4..B11   r4 = B12..B19
//
// r0 and r1 multiply by A's node entry, r3 and r4 by B's, r2 by the two
// interleaved; after the sum r2 is put in order, and the five registers
// are the pair's two rows, one after the other, as stored.
#include "engine/fast/kernels.hpp"

#ifdef __AVX512F__

#include <immintrin.h>

#include <cstddef>

#include "engine/pruning.hpp"

namespace lnl::fast {

namespace {

constexpr int kN = 20;
constexpr int kPair = 2 * kN;  // doubles of a pair's node entries, and of its outputs

// The matrix lanes of the five registers, for every k.
struct PairMatrix {
  alignas(64) double p[kN][5][8];
};

void prepare_pair_matrix(const double* P, PairMatrix& m) {
  for (int k = 0; k < kN; ++k) {
    const double* row = P + k * kN;
    for (int j = 0; j < 8; ++j) {
      m.p[k][0][j] = row[j];
      m.p[k][1][j] = row[8 + j];
      m.p[k][3][j] = row[4 + j];
      m.p[k][4][j] = row[12 + j];
    }
    for (int j = 0; j < 4; ++j) {
      m.p[k][2][2 * j] = row[16 + j];
      m.p[k][2][2 * j + 1] = row[j];
    }
  }
}

// A pair's node entries are kept interleaved, (A_k, B_k) side by side, in
// the order unpacklo/unpackhi leave them: where the couple of entry k
// starts.
constexpr int couple_at(int k) {
  return k < 16 ? (k / 8) * 16 + (k % 2) * 8 + ((k % 8) / 2) * 2 : 32 + (k % 2) * 4 + ((k - 16) / 2) * 2;
}
struct CoupleOffsets {
  int at[kN];
  constexpr CoupleOffsets() : at() {
    for (int k = 0; k < kN; ++k) at[k] = couple_at(k);
  }
};
constexpr CoupleOffsets kCouples;

// The node vector of entry i in three registers (entries 0-7, 8-15 and
// 16-19 with zeros above); returns whether some entry exceeds the
// underflow threshold, which guarantees that under_adj leaves it alone.
// The lane maximum is always one of the entries (or NaN, which is then not
// counted), so a true answer is exact; a false answer sends the vector to
// the exact under_adj.
inline bool node_registers(const double* F1, const int* rep1, const double* F2, const int* rep2, int i, __m512d& v0,
                           __m512d& v1, __m512d& v2) {
  const double* a = F1 + static_cast<std::size_t>(rep1[i]) * kN;
  const double* b = F2 + static_cast<std::size_t>(rep2[i]) * kN;
  v0 = _mm512_mul_pd(_mm512_loadu_pd(b), _mm512_loadu_pd(a));
  v1 = _mm512_mul_pd(_mm512_loadu_pd(b + 8), _mm512_loadu_pd(a + 8));
  v2 = _mm512_mul_pd(_mm512_maskz_loadu_pd(0x0F, b + 16), _mm512_maskz_loadu_pd(0x0F, a + 16));
  const __m512d m = _mm512_max_pd(_mm512_max_pd(v0, v1), v2);
  return _mm512_cmp_pd_mask(m, _mm512_set1_pd(kUnderflowThreshold), _CMP_GT_OQ) != 0;
}

// The log scale of node vector i, whose entries are in l (20 doubles).
inline double node_scale(bool large, double* l, const double* scale1, const int* rep1, const double* scale2,
                         const int* rep2, int i) {
  const double adj = large ? 0.0 : under_adj(kN, l);
  return (adj + scale1[rep1[i]]) + scale2[rep2[i]];
}

// Stores v0..v2 as the 20 entries at l.
inline void store_row(double* l, __m512d v0, __m512d v1, __m512d v2) {
  _mm512_storeu_pd(l, v0);
  _mm512_storeu_pd(l + 8, v1);
  _mm256_storeu_pd(l + 16, _mm512_castpd512_pd256(v2));
}

// Node vectors i and i + 1 (has_b false: i alone, B all zeros) into the
// interleaved form x (kPair doubles); their log scales into sl[0], sl[1].
// A vector that might need rescaling is rescaled through its plain copy
// before it is interleaved.
inline void node_pair(const double* F1, const double* scale1, const int* rep1, const double* F2,
                      const double* scale2, const int* rep2, int i, bool has_b, double* x, double* sl) {
  __m512d a0, a1, a2, b0, b1, b2;
  const bool large_a = node_registers(F1, rep1, F2, rep2, i, a0, a1, a2);
  bool large_b = true;
  if (has_b) {
    large_b = node_registers(F1, rep1, F2, rep2, i + 1, b0, b1, b2);
  } else {
    b0 = b1 = b2 = _mm512_setzero_pd();
  }
  if (!large_a || !large_b) {
    alignas(64) double l[kN + 4];
    if (!large_a) {
      store_row(l, a0, a1, a2);
      sl[0] = node_scale(false, l, scale1, rep1, scale2, rep2, i);
      a0 = _mm512_loadu_pd(l);
      a1 = _mm512_loadu_pd(l + 8);
      a2 = _mm512_maskz_loadu_pd(0x0F, l + 16);
    }
    if (!large_b) {
      store_row(l, b0, b1, b2);
      sl[1] = node_scale(false, l, scale1, rep1, scale2, rep2, i + 1);
      b0 = _mm512_loadu_pd(l);
      b1 = _mm512_loadu_pd(l + 8);
      b2 = _mm512_maskz_loadu_pd(0x0F, l + 16);
    }
  }
  if (large_a) sl[0] = node_scale(true, nullptr, scale1, rep1, scale2, rep2, i);
  if (large_b && has_b) sl[1] = node_scale(true, nullptr, scale1, rep1, scale2, rep2, i + 1);
  _mm512_store_pd(x, _mm512_unpacklo_pd(a0, b0));
  _mm512_store_pd(x + 8, _mm512_unpackhi_pd(a0, b0));
  _mm512_store_pd(x + 16, _mm512_unpacklo_pd(a1, b1));
  _mm512_store_pd(x + 24, _mm512_unpackhi_pd(a1, b1));
  _mm256_store_pd(x + 32, _mm512_castpd512_pd256(_mm512_unpacklo_pd(a2, b2)));
  _mm256_store_pd(x + 36, _mm512_castpd512_pd256(_mm512_unpackhi_pd(a2, b2)));
}

inline __m512d broadcast_couple(const double* p) {
  return _mm512_castps_pd(_mm512_broadcast_f32x4(_mm_loadu_ps(reinterpret_cast<const float*>(p))));
}

// The branch products of G pairs: x holds their node entries (kPair
// doubles a pair), acc receives r0..r4 of each, r2 already in order.
template <int G>
inline void branch_pairs(const PairMatrix& pm, const double* x, __m512d (&acc)[G][5]) {
  for (int g = 0; g < G; ++g)
    for (int q = 0; q < 5; ++q) acc[g][q] = _mm512_setzero_pd();
  // The loop over k is kept rolled: unrolled, the compiler hoists the
  // broadcasts of every k and runs out of registers.
#pragma GCC unroll 1
  for (int k = 0; k < kN; ++k) {
    const double* p = pm.p[k][0];
    __m512d p0 = _mm512_load_pd(p), p1 = _mm512_load_pd(p + 8), p2 = _mm512_load_pd(p + 16);
    __m512d p3 = _mm512_load_pd(p + 24), p4 = _mm512_load_pd(p + 32);
    // Held in registers: folded into every multiplication as memory
    // operands, they would be loaded G times each, and the loads, not the
    // arithmetic, would set the pace.
    asm("" : "+v"(p0), "+v"(p1), "+v"(p2), "+v"(p3), "+v"(p4));
    const int at = kCouples.at[k];
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g) {
      const double* c = x + g * kPair + at;
      const __m512d a = _mm512_set1_pd(c[0]);
      const __m512d b = _mm512_set1_pd(c[1]);
      const __m512d ab = broadcast_couple(c);
      acc[g][0] = _mm512_add_pd(acc[g][0], _mm512_mul_pd(p0, a));
      acc[g][1] = _mm512_add_pd(acc[g][1], _mm512_mul_pd(p1, a));
      acc[g][2] = _mm512_add_pd(acc[g][2], _mm512_mul_pd(p2, ab));
      acc[g][3] = _mm512_add_pd(acc[g][3], _mm512_mul_pd(p3, b));
      acc[g][4] = _mm512_add_pd(acc[g][4], _mm512_mul_pd(p4, b));
    }
  }
  const __m512i order = _mm512_set_epi64(7, 5, 3, 1, 6, 4, 2, 0);
  for (int g = 0; g < G; ++g) acc[g][2] = _mm512_permutexvar_pd(order, acc[g][2]);
}

// Stores a pair's outputs at f (both rows, or with has_b false row A only)
// and their log scales: sf[q] = sl[q] + under_adj(row q), the call skipped
// for a row with an entry clearly large (as node_registers).
inline void store_pair(const __m512d (&r)[5], bool has_b, const double* sl, double* f, double* sf) {
  const __m512d thr = _mm512_set1_pd(kUnderflowThreshold);
  const unsigned ma = _mm512_cmp_pd_mask(_mm512_max_pd(r[0], r[1]), thr, _CMP_GT_OQ);
  const unsigned m2 = _mm512_cmp_pd_mask(r[2], thr, _CMP_GT_OQ);
  _mm512_storeu_pd(f, r[0]);
  _mm512_storeu_pd(f + 8, r[1]);
  if (has_b) {
    const unsigned mb = _mm512_cmp_pd_mask(_mm512_max_pd(r[3], r[4]), thr, _CMP_GT_OQ);
    _mm512_storeu_pd(f + 16, r[2]);
    _mm512_storeu_pd(f + 24, r[3]);
    _mm512_storeu_pd(f + 32, r[4]);
    const bool large_b = (mb | (m2 >> 4)) != 0;
    sf[1] = sl[1] + (large_b ? 0.0 : under_adj(kN, f + kN));
  } else {
    _mm256_storeu_pd(f + 16, _mm512_castpd512_pd256(r[2]));
  }
  const bool large_a = (ma | (m2 & 0x0Fu)) != 0;
  sf[0] = sl[0] + (large_a ? 0.0 : under_adj(kN, f));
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

// Pairs per group of the branch products: the matrix lanes of one k serve
// kGroup pairs (15 accumulators).
constexpr int kGroup = 3;

// How many groups ahead the gathered rows are asked for.
constexpr int kGroupsAhead = 2;

// The row step in groups of kGroup pairs, software-pipelined: while the
// branch products of group g run (bound by the arithmetic), the node
// vectors of group g + 1 are formed (bound by the gathers) into the other
// half of a double buffer, and the rows of group g + kGroupsAhead are asked
// for.  The node vectors are read back a whole group after they are
// stored, never from the store queue.
void node_branch_avx512(int n, const double* F1, const double* scale1, const int* rep1, const double* F2,
                        const double* scale2, const int* rep2, int count, const double* P, double* F,
                        double* scaleF) {
  if (n != kN || count < 4) {
    avx2_kernels().node_branch(n, F1, scale1, rep1, F2, scale2, rep2, count, P, F, scaleF);
    return;
  }
  PairMatrix pm;
  prepare_pair_matrix(P, pm);
  alignas(64) double xs[2][kGroup * kPair];
  double sl[2][2 * kGroup];
  const int pairs = (count + 1) / 2;
  const int groups = (pairs + kGroup - 1) / kGroup;
  auto pairs_in = [&](int g) { return pairs - g * kGroup < kGroup ? pairs - g * kGroup : kGroup; };
  auto prefetch_group = [&](int g) {
    const int hi = 2 * (g + 1) * kGroup < count ? 2 * (g + 1) * kGroup : count;
    for (int j = 2 * g * kGroup; j < hi; ++j) prefetch_rows(F1, rep1, F2, rep2, j);
  };
  auto form = [&](int g) {
    const int m = pairs_in(g);
    for (int q = 0; q < m; ++q) {
      const int i = 2 * (g * kGroup + q);
      node_pair(F1, scale1, rep1, F2, scale2, rep2, i, i + 1 < count, xs[g & 1] + q * kPair, sl[g & 1] + 2 * q);
    }
  };
  for (int g = 1; g < kGroupsAhead && g < groups; ++g) prefetch_group(g);
  form(0);
  for (int g = 0; g < groups; ++g) {
    if (g + kGroupsAhead < groups) prefetch_group(g + kGroupsAhead);
    if (g + 1 < groups) form(g + 1);
    const double* x = xs[g & 1];
    const double* s = sl[g & 1];
    const int i0 = 2 * g * kGroup;
    const int m = pairs_in(g);
    if (m == kGroup) {
      __m512d acc[kGroup][5];
      branch_pairs<kGroup>(pm, x, acc);
      for (int q = 0; q < kGroup; ++q) {
        const int i = i0 + 2 * q;
        store_pair(acc[q], i + 1 < count, s + 2 * q, F + static_cast<std::size_t>(i) * kN, scaleF + i);
      }
    } else {
      for (int q = 0; q < m; ++q) {
        __m512d acc[1][5];
        branch_pairs<1>(pm, x + q * kPair, acc);
        const int i = i0 + 2 * q;
        store_pair(acc[0], i + 1 < count, s + 2 * q, F + static_cast<std::size_t>(i) * kN, scaleF + i);
      }
    }
  }
}

}  // namespace

const Kernels& avx512_kernels() {
  static const Kernels table = [] {
    Kernels k = avx2_kernels();
    k.node_branch = node_branch_avx512;
    k.isa = Isa::avx512;
    return k;
  }();
  return table;
}

}  // namespace lnl::fast

#else  // built without AVX-512: the AVX2 kernels stand in

namespace lnl::fast {
const Kernels& avx512_kernels() { return avx2_kernels(); }
}  // namespace lnl::fast

#endif
