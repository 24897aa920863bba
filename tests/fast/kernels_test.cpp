// The kernels of every instruction set against the plain routines:
// fprob_edge and the node product on vectors placed around the rescaling
// threshold, Mij_nod on decompositions of random rate matrices, the
// outside vectors and derivatives against the backward recursion.
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "engine/backward.hpp"
#include "engine/fast/gradient_kernels.hpp"
#include "engine/fast/kernels.hpp"
#include "engine/pruning.hpp"
#include "engine/reference_model.hpp"
#include "engine/transition.hpp"
#include "models/rate_matrix.hpp"

namespace lnl::fast {
namespace {

// The scalar table is in the list on every machine. A vector table goes in only when the CPU
// reports support, since running its instructions elsewhere would stop the whole test program with
// an illegal instruction.
std::vector<const Kernels*> every_kernel_table() {
  std::vector<const Kernels*> all = {&scalar_kernels()};
  if (avx2_supported()) all.push_back(&avx2_kernels());
  if (avx512_supported()) all.push_back(&avx512_kernels());
  return all;
}

// Gradient kernels have tables of their own, picked by the same CPU checks, so a test loops over
// one list or the other but not a mixture.
std::vector<const GradientKernels*> every_gradient_table() {
  std::vector<const GradientKernels*> all = {&scalar_gradient_kernels()};
  if (avx2_supported()) all.push_back(&avx2_gradient_kernels());
  if (avx512_supported()) all.push_back(&avx512_gradient_kernels());
  return all;
}

// Stricter than == in one way and looser in another: 0.0 and -0.0 differ here, while two NaNs with
// the same bits agree. With == a matching NaN result would count as a failure.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Input vectors that probe every branch of under_adj, for n states.
std::vector<std::vector<double>> probe_vectors(int n, std::mt19937& rng) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<std::vector<double>> v;
  // Calls fill(k) for each state in ascending order. The fills that use u draw from the shared
  // generator, so a probe inserted in the middle changes the random values after it, and also the
  // positions that the tests below select by index.
  auto add = [&](auto fill) {
    std::vector<double> x(n);
    for (int k = 0; k < n; ++k) x[k] = fill(k);
    v.push_back(x);
  };
  add([&](int) { return u(rng); });                                    // ordinary
  add([&](int) { return 1e-150; });                                    // all at the threshold
  add([&](int k) { return k == n - 1 ? 1.0000001e-150 : 1e-200; });    // one just above
  add([&](int) { return 0.0; });                                       // all zero
  // The remainder keeps the special index inside the vector for small n: with n = 20 or 4 it is
  // entry 2, with n = 1 it is entry 0 and the negative value is the whole vector.
  add([&](int k) { return k == 2 % n ? -1e-160 : 1e-170 * u(rng); });  // largest by size negative
  add([&](int k) { return k == 1 % n ? -1.0 : 1e-170; });              // a large negative entry
  add([&](int k) { return 1e-160 * (u(rng) + 0.1) * (k + 1); });       // tiny, rescaled
  add([&](int k) { return k == 0 ? nan : 1e-170; });                   // not a number
  // NaN compares false with everything, so its position can matter to a running maximum. The probe
  // above has it first among tiny entries; here it sits among ordinary ones, at entry 10 for n =
  // 20 and entry 2 for n = 4.
  add([&](int k) { return k == n / 2 ? nan : u(rng); });
  add([&](int k) { return k == 0 ? std::numeric_limits<double>::infinity() : 1e-170; });
  return v;
}

// Builds two small tables of factor vectors, lets each kernel multiply rows picked through index
// arrays, and recomputes every product with a plain loop and under_adj.
TEST(FastKernels, NodeProductsEqualThePlainRecursion) {
  std::mt19937 rng(5);
  // Twenty states fill five AVX2 registers of four doubles but two and a half AVX-512 registers of
  // eight; four states fill one AVX2 register exactly; a single state fills neither, so leftover
  // entries are covered too.
  for (int n : {20, 4, 1}) {
    const std::vector<std::vector<double>> probes = probe_vectors(n, rng);
    // Every pair (a, b) of probes, with the second factor 1 or a probe.
    std::vector<double> F1, F2, s1, s2;
    std::vector<int> rep1, rep2;
    const int np = static_cast<int>(probes.size());
    for (int a = 0; a < np; ++a) {
      F1.insert(F1.end(), probes[a].begin(), probes[a].end());
      // Each row has its own scale, so a kernel that reads the scale of the wrong row gives a
      // different sum.
      s1.push_back(-1.5 * a);
    }
    for (int b = 0; b < np; ++b) {
      std::vector<double> x = probes[b];
      // Rows 0, 3, 6 and 9 become all ones, which leaves the first factor unchanged in the
      // product. The other rows shrink by 1e-10, so a product can drop below the threshold
      // although its first factor lies above it.
      for (double& e : x) e = b % 3 == 0 ? 1.0 : e * 1e-10;
      F2.insert(F2.end(), x.begin(), x.end());
      s2.push_back(-0.25 * b);
    }
    // Ten probes on each side give 100 pairs, the second index running fastest: pair 37 joins row
    // 3 of F1 with row 7 of F2.
    for (int a = 0; a < np; ++a)
      for (int b = 0; b < np; ++b) {
        rep1.push_back(a);
        rep2.push_back(b);
      }
    const int count = static_cast<int>(rep1.size());
    for (const Kernels* kern : every_kernel_table()) {
      std::vector<double> L(static_cast<std::size_t>(count) * n), sL(count);
      kern->node(n, F1.data(), s1.data(), rep1.data(), F2.data(), s2.data(), rep2.data(), count, L.data(), sL.data());
      for (int i = 0; i < count; ++i) {
        std::vector<double> want(n);
        for (int k = 0; k < n; ++k) want[k] = F2[rep2[i] * n + k] * F1[rep1[i] * n + k];
        // under_adj rescales want in place and returns the amount to add to the scale. The
        // brackets fix the order of the additions; floating-point addition is not associative, so
        // another grouping could change the last bits.
        const double ws = (under_adj(n, want.data()) + s1[rep1[i]]) + s2[rep2[i]];
        EXPECT_TRUE(same_bits(ws, sL[i])) << "isa " << static_cast<int>(kern->isa) << " n " << n << " pair " << i;
        for (int k = 0; k < n; ++k)
          ASSERT_TRUE(same_bits(want[k], L[i * n + k])) << static_cast<int>(kern->isa) << " pair " << i << " k " << k;
      }
    }
  }
}

TEST(FastKernels, FusedRowStepsEqualTheNodeProductThenFprobEdgeOrTheRootSum) {
  // node_branch: the node product of every pair of probes (scales as
  // forward_probs adds them), then fprob_edge of the product; node_root:
  // the product, then lik_deriv_site_1rate's sum against the root vector.
  // Counts around the kernels' groups (3 and 4 vectors, 3 pairs) and chunks (48).
  std::mt19937 rng(9);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (int n : {20, 4, 1}) {
    const std::vector<std::vector<double>> probes = probe_vectors(n, rng);
    const int np = static_cast<int>(probes.size());
    std::vector<double> F1, F2, s1, s2, P(static_cast<std::size_t>(n) * n), pi(n);
    for (double& x : P) x = u(rng);
    P[0] = -0.01;
    for (double& x : pi) x = u(rng);
    for (int a = 0; a < np; ++a) {
      F1.insert(F1.end(), probes[a].begin(), probes[a].end());
      s1.push_back(-1.5 * a);
      // The second factor is taken three probes further on, so equal row numbers do not pair a
      // probe with itself. Rows 0, 3, 6 and 9 are again replaced by ones, which here stand in for
      // probes 3, 6, 9 and 2.
      std::vector<double> x = probes[(a + 3) % np];
      for (double& e : x) e = a % 3 == 0 ? 1.0 : e * 1e-10;
      F2.insert(F2.end(), x.begin(), x.end());
      s2.push_back(-0.25 * a);
    }
    std::vector<int> rep1, rep2;
    // Here the first index runs fastest, because the short counts below use only the front of this
    // list. The first ten pairs run through all the first factors against row 0 of F2, which is
    // all ones.
    for (int a = 0; a < np; ++a)
      for (int b = 0; b < np; ++b) {
        rep1.push_back(b);
        rep2.push_back(a);
      }
    // Each count takes that many pairs from the front of the list. The values 47 and 49 lie on
    // either side of one chunk of 48, and 97 is two chunks and one vector more.
    for (int count : {static_cast<int>(rep1.size()), 1, 2, 3, 4, 5, 6, 7, 11, 13, 47, 49, 53, 97}) {
      for (const Kernels* kern : every_kernel_table()) {
        const std::string what = "isa " + std::to_string(static_cast<int>(kern->isa)) + " n " + std::to_string(n) +
                                 " count " + std::to_string(count);
        // Outputs start at -1.0 so that an entry the kernel leaves unwritten does not pass for a
        // computed zero.
        std::vector<double> F(static_cast<std::size_t>(count) * n, -1.0), sF(count, -1.0), s(count, -1.0),
            sc(count, -1.0);
        kern->node_branch(n, F1.data(), s1.data(), rep1.data(), F2.data(), s2.data(), rep2.data(), count, P.data(),
                          F.data(), sF.data());
        kern->node_root(n, F1.data(), s1.data(), rep1.data(), F2.data(), s2.data(), rep2.data(), count, pi.data(),
                        s.data(), sc.data());
        for (int i = 0; i < count; ++i) {
          std::vector<double> L(n), want(n);
          for (int k = 0; k < n; ++k) L[k] = F2[rep2[i] * n + k] * F1[rep1[i] * n + k];
          // This must come before fprob_edge and the root sum below: under_adj changes L in place,
          // and both have to work on the rescaled product together with the scale that belongs to
          // it.
          const double sL = (under_adj(n, L.data()) + s1[rep1[i]]) + s2[rep2[i]];
          const int states[1] = {0};
          const double ws = fprob_edge(n, 0, 0, states, P.data(), L.data(), sL, want.data());
          ASSERT_TRUE(same_bits(ws, sF[i])) << what << " vector " << i;
          for (int k = 0; k < n; ++k) ASSERT_TRUE(same_bits(want[k], F[i * n + k])) << what << " vector " << i;
          double root = 0.0;
          // Summed from state 0 upwards, one term at a time. A kernel that added the terms in
          // another order could round differently and fail the comparison.
          for (int k = 0; k < n; ++k) root += pi[k] * L[k];
          ASSERT_TRUE(same_bits(root, s[i])) << what << " root " << i;
          ASSERT_TRUE(same_bits(sL, sc[i])) << what << " root scale " << i;
        }
      }
    }
  }
}

TEST(FastKernels, BranchVectorsEqualFprobEdge) {
  std::mt19937 rng(6);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (int n : {20, 4, 1}) {
    std::vector<double> P(static_cast<std::size_t>(n) * n);
    for (double& x : P) x = u(rng);
    P[0] = -0.01;  // slightly negative entries come out of the spectral route
    const std::vector<std::vector<double>> probes = probe_vectors(n, rng);
    std::vector<double> L, sL;
    for (std::size_t a = 0; a < probes.size(); ++a) {
      L.insert(L.end(), probes[a].begin(), probes[a].end());
      sL.push_back(-2.0 * static_cast<double>(a));
    }
    // Odd and even counts (the vector kernels take patterns in pairs).
    for (int count : {static_cast<int>(probes.size()), static_cast<int>(probes.size()) - 1, 1}) {
      for (const Kernels* kern : every_kernel_table()) {
        std::vector<double> F(static_cast<std::size_t>(count) * n), sF(count);
        // Unlike the node kernels, this one takes no index array: the input vectors lie one after
        // another, vector i at L + i * n, with its scale at sL[i].
        kern->branch(n, P.data(), L.data(), sL.data(), count, F.data(), sF.data());
        for (int i = 0; i < count; ++i) {
          std::vector<double> want(n);
          const int states[1] = {0};
          const double ws = fprob_edge(n, 0, 0, states, P.data(), L.data() + i * n, sL[i], want.data());
          EXPECT_TRUE(same_bits(ws, sF[i])) << "isa " << static_cast<int>(kern->isa) << " n " << n << " vector " << i;
          for (int k = 0; k < n; ++k)
            ASSERT_TRUE(same_bits(want[k], F[i * n + k])) << static_cast<int>(kern->isa) << " vector " << i << " " << k;
        }
      }
    }
  }
}

TEST(FastKernels, TransitionMatricesEqualMijNod) {
  std::mt19937 rng(7);
  // Six states leave two entries over after one AVX2 register, and do not fill a single AVX-512
  // register.
  for (int n : {20, 6}) {
    const std::vector<double> exchange = test::random_exchange(n, rng);
    for (int trial = 0; trial < 6; ++trial) {
      std::vector<double> fr = test::random_freqs(n, 2, 1, rng);  // first vector used
      // Cutting the array to n entries keeps the first node's vector and drops the rest.
      fr.resize(n);
      // Only the last trial does this, and the vector is not normalised again afterwards.
      if (trial == 5) fr[1] = 1e-6;  // a nearly absent state
      // Sized for at most 20 states, 400 being 20 * 20; a larger n in the loop above would write
      // past these arrays.
      double work[400], W[400], Lam[20];
      // One decomposition serves all the lengths below. Mij_nod and the kernels read the same W
      // and Lam, so a difference can come only from building the matrix, not from the eigenvalues.
      GetWLam(n, exchange.data(), fr.data(), work, W, Lam);
      for (double t : {0.0, 1e-9, 0.013, 0.4, 2.5, 60.0, 1e5}) {
        std::vector<double> want(static_cast<std::size_t>(n) * n), got(want.size());
        Mij_nod(n, fr.data(), W, Lam, want.data(), t);
        for (const Kernels* kern : every_kernel_table()) {
          // Cleared before each kernel, since got is reused: otherwise the correct matrix of the
          // previous kernel could hide entries that this one does not write.
          std::fill(got.begin(), got.end(), -1.0);
          kern->transition(n, fr.data(), W, Lam, got.data(), t);
          for (std::size_t e = 0; e < want.size(); ++e)
            ASSERT_TRUE(same_bits(want[e], got[e])) << "isa " << static_cast<int>(kern->isa) << " n " << n
                                                    << " t " << t << " entry " << e;
        }
      }
    }
  }
}


TEST(FastKernels, OutsideVectorsAndDerivativesEqualTheBackwardRecursion) {
  // bprob_edge (before its rescaling) and Mfn_iedge_site, on every count up
  // to past the widest lane group, with probe vectors as node, outside and
  // sibling vectors gathered through a scrambled index.
  std::mt19937 rng(8);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (int n : {20, 4, 1}) {
    const std::size_t nn = static_cast<std::size_t>(n) * n;
    std::vector<double> P(nn), PT(nn), dP(nn);
    for (double& x : P) x = u(rng);
    for (double& x : dP) x = u(rng) - 0.5;
    P[0] = -0.01;
    // The outside kernel takes the transposed matrix, while the plain routines read P itself. The
    // copy is made after P[0] is set, or the two would disagree in that entry.
    for (int i = 0; i < n; ++i)
      for (int m = 0; m < n; ++m) PT[m * n + i] = P[i * n + m];
    const std::vector<std::vector<double>> probes = probe_vectors(n, rng);
    std::vector<double> rows;  // probes, then random vectors: 40 rows
    for (const auto& p : probes) rows.insert(rows.end(), p.begin(), p.end());
    while (rows.size() < 40 * static_cast<std::size_t>(n)) rows.push_back(u(rng));
    // Must equal the 40 rows filled above, since both the scrambled index and the reversed copy
    // below use it to stay inside rows.
    const int nrows = 40;
    for (int count : {1, 2, 3, 7, 8, 15, 16, 17, 31, 32, 33, 40}) {
      std::vector<int> rep(count);
      // 7 and 40 have no common factor, so the indices 3, 10, 17, 24, 31, 38, 5 and so on do not
      // repeat within 40 patterns. Pattern 0 already takes row 3, the all-zero probe.
      for (int i = 0; i < count; ++i) rep[i] = (i * 7 + 3) % nrows;
      // Outside vectors of the patterns: rows in reverse order.
      std::vector<double> Bv(static_cast<std::size_t>(count) * n);
      // Pattern 0 gets row 39 and pattern 39 gets row 0. The probes are rows 0 to 9, so they serve
      // as outside vectors only from pattern 30 on; smaller counts see random ones here.
      for (int i = 0; i < count; ++i)
        std::copy(rows.begin() + (nrows - 1 - i) * n, rows.begin() + (nrows - i) * n, Bv.begin() + i * n);
      for (const GradientKernels* kern : every_gradient_table()) {
        const std::string what = "isa " + std::to_string(static_cast<int>(kern->isa)) + " n " + std::to_string(n) +
                                 " count " + std::to_string(count);
        std::vector<double> Bc(static_cast<std::size_t>(count) * n, -1.0), d(count, -1.0);
        kern->outside(n, PT.data(), Bv.data(), rows.data(), rep.data(), count, Bc.data());
        kern->derivative(n, dP.data(), rows.data(), rep.data(), Bv.data(), count, d.data());
        for (int i = 0; i < count; ++i) {
          // Node 1 is the parent (outside row 1), node 0 the child.
          std::vector<double> outside(2 * static_cast<std::size_t>(n)), scale(2, 0.0);
          std::copy(Bv.begin() + i * n, Bv.begin() + (i + 1) * n, outside.begin() + n);
          const double* fsib = rows.data() + static_cast<std::size_t>(rep[i]) * n;
          for (int x = 0; x < n; ++x) {
            double sum = 0.0;  // bprob_edge's sum, before its under_adj
            // The sibling's entry is multiplied into each term. Taking it out of the sum would be
            // equal algebraically but could round differently.
            for (int m = 0; m < n; ++m) sum += outside[n + m] * P[x * n + m] * fsib[x];
            ASSERT_TRUE(same_bits(sum, Bc[i * n + x])) << what << " pattern " << i << " entry " << x;
          }
          // bprob_edge writes the child's outside vector to row 0, already rescaled. The kernel's
          // raw sums therefore go through under_adj, on a copy, before the two are compared.
          bprob_edge(n, 1, 0, P.data(), fsib, 0.0, outside.data(), scale.data());
          std::vector<double> mine(Bc.begin() + i * n, Bc.begin() + (i + 1) * n);
          under_adj(n, mine.data());
          for (int x = 0; x < n; ++x) ASSERT_TRUE(same_bits(outside[x], mine[x])) << what << " rescaled " << i;
          double want, want_scale;
          // The gathered row now plays the child's own vector, and both scales go in as zero, so
          // the kernel's unscaled derivative can be compared directly.
          Mfn_iedge_site(n, dP.data(), fsib, 0.0, Bv.data() + i * n, 0.0, &want, &want_scale);
          ASSERT_TRUE(same_bits(want, d[i])) << what << " derivative " << i << ": " << want << " vs " << d[i];
        }
      }
    }
  }
}

TEST(FastKernels, ScaledTermsEqualTheFormulaPatternByPattern) {
  // acc[i] + exp_diff(s[i] - ref[i]) * (d[i] * factor) for every pattern:
  // scales that all agree (the shortcut), one that differs at each place,
  // by a finite, an infinite or a missing amount, and two infinite scales
  // (their difference not a number).
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (int count : {1, 3, 4, 5, 8, 13, 64}) {
    std::vector<double> ref(count), d(count), acc0(count);
    for (int i = 0; i < count; ++i) {
      // Whole multiples, from -8 to 7, of one constant, so the scales vary between patterns while
      // s and ref can still agree exactly.
      ref[i] = std::floor(8.0 * u(rng)) * 0.6931471805599453;
      d[i] = u(rng);
      acc0[i] = u(rng);
    }
    // In each pair the first vector is s and the second ref; this first case has them equal
    // throughout.
    std::vector<std::pair<std::vector<double>, std::vector<double>>> cases = {{ref, ref}};
    // The difference is moved through every position, so a shortcut that tests only some of the
    // patterns, or skips the leftover ones, is caught. A shift of -inf makes the factor exp(-inf)
    // = 0, so the term adds nothing.
    for (int at = 0; at < count; ++at)
      for (double shift : {-1.0, 0.5, -inf, nan}) {
        cases.push_back({ref, ref});
        cases.back().first[at] += shift;
      }
    cases.push_back({ref, ref});
    // Equal infinities give inf - inf, which is NaN and not 0. A shortcut that compared the scales
    // themselves would take the factor 1 here; the formula needs the difference.
    cases.back().first[count - 1] = cases.back().second[count - 1] = inf;
    for (const auto& [sc, r] : cases)
      for (const GradientKernels* kern : every_gradient_table()) {
        // The kernel adds into acc in place, so each one starts from a fresh copy.
        std::vector<double> acc = acc0;
        kern->scaled_terms(count, sc.data(), r.data(), d.data(), 0.375, acc.data());
        for (int i = 0; i < count; ++i) {
          const double diff = sc[i] - r[i];
          // The product with 0.375 is bracketed because it is formed before the exponential factor
          // is applied; the grouping decides the rounding.
          const double want = acc0[i] + (diff == 0.0 ? 1.0 : std::exp(diff)) * (d[i] * 0.375);
          // Any NaN is accepted where the formula gives NaN, since its sign and payload bits may
          // depend on the instructions that produced it.
          ASSERT_TRUE(same_bits(want, acc[i]) || (std::isnan(want) && std::isnan(acc[i])))
              << "isa " << static_cast<int>(kern->isa) << " count " << count << " pattern " << i;
        }
      }
  }
}

}  // namespace
}  // namespace lnl::fast
