// The pruning recursion against brute-force sums over internal states (with
// independently computed matrices) and against an unscaled long-double pass
// on trees deep enough to need rescaling.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "engine/pruning.hpp"
#include "engine/reference_model.hpp"
#include "engine/transition.hpp"
#include "models/exchangeability.hpp"
#include "models/gamma.hpp"

namespace lnl {
namespace {

// under_adj works in place: it divides the vector by a factor and returns the factor's log, or
// returns 0 and changes nothing. A factor at or below 1e-150 has a negative log, so 0 cannot be
// mistaken for a rescaling.
TEST(UnderAdj, RescalesOnlyWhenEveryEntryIsAtMostTheThreshold) {
  const double tiny = 1e-200;
  struct Case {
    const char* what;
    std::vector<double> x;
    double factor;  // 0: left alone
  };
  // The threshold itself counts as small: 1e-150 is rescaled, 1.0000001e-150 is not. Rows with a
  // negative entry depend on order. With -1e-160 last the vector is left alone, but when 2e-200
  // follows it, 2e-200 becomes the factor although its magnitude is smaller.
  const std::vector<Case> cases = {
      {"all exactly at the threshold", {1e-150, 1e-150, 1e-150}, 1e-150},
      {"largest in the middle", {tiny, 3e-151, 1e-160}, 3e-151},
      {"one entry just above", {tiny, 1.0000001e-150, tiny}, 0},
      {"first entry above", {2e-150, tiny, tiny}, 0},
      {"all zero", {0, 0, 0}, 0},
      {"largest magnitude negative", {tiny, tiny, -1e-160}, 0},
      {"negative entry passed over later", {tiny, -1e-160, 2 * tiny}, 2 * tiny},
      {"negative first, positive later", {-1e-160, 1e-170, 2e-170}, 2e-170},
      {"ordinary vector", {0.3, 0.2, 0.5}, 0},
  };
  for (const Case& c : cases) {
    std::vector<double> x = c.x;
    const double s = under_adj(static_cast<int>(x.size()), x.data());
    if (c.factor == 0) {
      EXPECT_EQ(s, 0.0) << c.what;
      EXPECT_EQ(x, c.x) << c.what;
    } else {
      EXPECT_EQ(s, std::log(c.factor)) << c.what;
      // In the row with 3e-151 in the middle, that entry becomes exactly 1 and 1e-160 becomes
      // about 3.3e-10. Exact equality holds the function to a plain division by the factor.
      for (std::size_t k = 0; k < x.size(); ++k) EXPECT_EQ(x[k], c.x[k] / c.factor) << c.what;
    }
  }
  // The table is written around this literal, so a changed constant has to fail here and the rows
  // be revised with it.
  EXPECT_EQ(kUnderflowThreshold, 1e-150);
}

// original is the copy of freqs taken before Mmake_rt_mix, which is handed a writable pointer to
// freqs. Reference matrices are built from original, so they do not depend on what that call does
// to its argument.
struct Inputs {
  int n = 20, ntaxa = 0, ncatG = 4;
  std::vector<double> exchange, tree, freqs, original, rates, P, dP;
};

// Only a positive mode allocates dP and passes it on; otherwise dP stays empty and a null pointer
// goes in its place. The tree is drawn before the frequencies from the same generator, so their
// order is part of what a seed means.
Inputs make_inputs(int ntaxa, unsigned seed, double rootsum, int mode = 0) {
  std::mt19937 rng(seed);
  Inputs in;
  in.ntaxa = ntaxa;
  in.exchange.resize(400);
  WAG_exchangeability(in.exchange.data());
  in.tree = test::random_tree(ntaxa, rng);
  in.freqs = test::random_freqs(in.n, ntaxa, 1, rng, rootsum);
  in.original = in.freqs;
  std::vector<double> probs(in.ncatG);
  in.rates.resize(in.ncatG);
  DiscreteGamma(probs.data(), in.rates.data(), in.ncatG, 0.6, 0.6);
  const std::size_t size = transition_block_size(in.n, ntaxa, 1, in.ncatG);
  in.P.resize(size);
  in.dP.resize(mode > 0 ? size : 0);
  Mmake_rt_mix(in.n, ntaxa, in.tree.data(), 1, in.freqs.data(), in.exchange.data(), in.ncatG, in.rates.data(),
               in.P.data(), mode > 0 ? in.dP.data() : nullptr, mode);
  return in;
}

// The brute-force sum runs over every assignment of states to the internal nodes. Five taxa have 4
// of them, giving 20^4 = 160000 terms, and each further taxon multiplies that by 20, hence the
// small limit.
TEST(Pruning, EqualsBruteForceOverInternalStates) {
  for (int ntaxa = 2; ntaxa <= 5; ++ntaxa) {
    Inputs in = make_inputs(ntaxa, 100 + ntaxa, 0.8);  // root vector sums to 0.8
    std::mt19937 rng(7 * ntaxa);
    const int npatt = 6;
    std::vector<int> pats = test::random_patterns(in.n, ntaxa, npatt, rng, 0.25);
    const test::RefTree tree = test::ref_tree(ntaxa, in.tree);
    const int nnode = 2 * ntaxa - 1;
    const double* root = &in.freqs[(nnode - 1) * in.n];
    for (int g = 0; g < in.ncatG; ++g) {
      std::vector<test::LMatrix> mats(nnode - 1);
      // These matrices are computed from the rate matrix and rate times branch length, not copied
      // from P, so an error in the transition code shows up here as well as one in the recursion.
      for (int v = 0; v < nnode - 1; ++v)
        mats[v] = test::ref_transition(in.n, test::ref_rate_matrix(in.n, in.exchange.data(), &in.original[v * in.n]),
                                       static_cast<long double>(in.rates[g]) * tree.length[v]);
      const double* P = &in.P[transition_run_offset(in.n, ntaxa, in.ncatG, 0, g)];
      for (int i = 0; i < npatt; ++i) {
        std::vector<int> st(ntaxa);
        for (int j = 0; j < ntaxa; ++j) st[j] = pats[j * npatt + i];
        // Starts at 1 so that the zero expected below must have been written by the call. That
        // zero also allows s to be compared with the reference directly, with no scale to add.
        double scale = 1;
        const double s = lik_deriv_site_1rate(in.n, ntaxa, st.data(), root, in.tree.data(), P, nullptr, nullptr,
                                              nullptr, &scale, 0);
        EXPECT_EQ(scale, 0.0);
        const long double ref = test::ref_brute_likelihood(in.n, tree, mats, st.data(), root);
        // Short branches in slow categories make small off-diagonal
        // probabilities, which the spectral route gets to ~1e-11 relative.
        EXPECT_LT(test::rel_diff(s, ref), 5e-11) << "ntaxa " << ntaxa << " cat " << g << " pattern " << i;
      }
    }
  }
}

TEST(Pruning, MissingDataRootVectorAndModeEdgeCases) {
  Inputs in = make_inputs(5, 21, 0.0);
  const int nt = in.ntaxa;
  const double* root = &in.freqs[(2 * nt - 2) * in.n];
  double rootsum = 0;
  // The expected value is summed from the vector itself, so the check does not rely on how the
  // frequencies were normalised.
  for (int k = 0; k < in.n; ++k) rootsum += root[k];
  double scale = 1;

  // Every tip missing: all vectors are ones (to rounding), s = sum of root.
  std::vector<int> st(nt, 23);
  double s = lik_deriv_site_1rate(in.n, nt, st.data(), root, in.tree.data(), in.P.data(), nullptr, nullptr, nullptr,
                                  &scale, 0);
  EXPECT_NEAR(s, rootsum, 1e-13);
  EXPECT_EQ(scale, 0.0);

  // All missing-data codes are the same thing, bit for bit.
  st = {3, 20, 7, 0, 19};
  std::vector<double> results;
  // The codes run from n = 20, the first value that is not a state, to one far beyond it. Equal
  // bits mean the size of the code has no influence on the result.
  for (int code : {20, 21, 22, 23, 100}) {
    st[1] = code;
    results.push_back(lik_deriv_site_1rate(in.n, nt, st.data(), root, in.tree.data(), in.P.data(), nullptr, nullptr,
                                           nullptr, &scale, 0));
  }
  for (double r : results) EXPECT_EQ(r, results[0]);

  // A root vector of twice the size doubles s; mode 0 touches no
  // derivative array; a reused workspace gives the same bits.
  std::vector<double> root2(root, root + in.n);
  // Doubling is exact in binary floating point, so two == 2 * one can be asked for without a
  // tolerance.
  for (auto& x : root2) x *= 2;
  // Filler values that must survive both calls below, one with mode 0 and one with mode -3: a
  // negative mode is held to the same rule as zero. dP is null in both.
  std::vector<double> bd(2 * nt - 2, 42.0), bs(2 * nt - 2, 43.0);
  const double one = lik_deriv_site_1rate(in.n, nt, st.data(), root, in.tree.data(), in.P.data(), nullptr,
                                          bd.data(), bs.data(), &scale, 0);
  const double two = lik_deriv_site_1rate(in.n, nt, st.data(), root2.data(), in.tree.data(), in.P.data(), nullptr,
                                          bd.data(), bs.data(), &scale, -3);
  EXPECT_EQ(two, 2 * one);
  for (double x : bd) EXPECT_EQ(x, 42.0);
  for (double x : bs) EXPECT_EQ(x, 43.0);
  PruningWork work(in.n, 3);  // sized for another tree: resized as needed
  double scale_w = 1;
  EXPECT_EQ(one, lik_deriv_site_1rate(in.n, nt, st.data(), root, in.tree.data(), in.P.data(), nullptr, nullptr,
                                      nullptr, &scale_w, 0, work));
  EXPECT_EQ(scale_w, scale);
}

// Compares the rescaled recursion with a plain one on a 2000-tip caterpillar, where the products
// shrink far past the range of double.
TEST(Pruning, DeepTreeRescalesAndMatchesUnscaledLongDouble) {
  const int n = 20, nt = 2000;
  std::mt19937 rng(5);
  std::vector<double> exchange(400);
  LG_exchangeability(exchange.data());
  const std::vector<double> tree = test::caterpillar(nt, 1.5);
  std::vector<double> freqs = test::random_freqs(n, nt, 1, rng, 1.0);
  const double rate = 1.0;
  std::vector<double> P(transition_block_size(n, nt, 1, 1));
  Mmake_rt_mix(n, nt, tree.data(), 1, freqs.data(), exchange.data(), 1, &rate, P.data(), nullptr, 0);
  std::vector<test::LMatrix> lmats(2 * nt - 2);
  std::vector<const long double*> mats(2 * nt - 2);
  for (int v = 0; v < 2 * nt - 2; ++v) {
    // The reference uses the same matrix values, merely widened, so a difference comes from the
    // recursion and its scaling and not from the matrices. With a single rate category, branch v
    // starts at v * n * n.
    lmats[v].assign(P.begin() + v * n * n, P.begin() + (v + 1) * n * n);
    mats[v] = lmats[v].data();
  }
  const double* root = &freqs[(2 * nt - 2) * n];
  std::vector<int> pats = test::random_patterns(n, nt, 3, rng, 0.1);
  for (int i = 0; i < 3; ++i) {
    std::vector<int> st(nt);
    for (int j = 0; j < nt; ++j) st[j] = pats[j * 3 + i];
    double scale = 0;
    const double s = lik_deriv_site_1rate(n, nt, st.data(), root, tree.data(), P.data(), nullptr, nullptr, nullptr,
                                          &scale, 0);
    const long double ref = test::ref_pruning(n, nt, tree, mats, st.data(), root);
    // This needs a long double with a wider exponent range than double. The likelihood is below
    // e^-1000, about 1e-434, while the smallest double is near 5e-324; a reference that
    // underflowed to zero stops the test here, before its log is taken.
    ASSERT_GT(ref, 0.0L);
    EXPECT_LT(scale, -1000.0);  // far below what a double can hold unscaled
    EXPECT_GT(s, 0.0);
    // The comparison is made on logs, as s * exp(scale) would itself underflow in double.
    EXPECT_LT(test::rel_diff(std::log(s) + scale, std::log(ref)), 1e-12) << i;
  }
}

}  // namespace
}  // namespace lnl
