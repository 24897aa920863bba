// The mixture log-likelihood against brute force, against its own classes
// evaluated alone, and its edge cases and
// refusals (the deep-tree comparison is in deep_test.cpp).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "likelihood/mixture_fixture.hpp"
#include "support/error.hpp"

namespace lnl {
namespace {

using test::Problem;

// Tests the mixture function and its wrapper evaluate_mixture in three ways: against a long double
// sum built from reference matrices, by relations between runs of related problems, and by the
// status and text of refusals. Most tests draw a seeded random problem, change one thing and call
// Problem::eval, which protects the node vectors by copying them. Calls that bypass eval pass
// their own copy f, which lets a test look at the vectors afterwards. Sentinel values such as
// -12345 show which slots were left unwritten.
TEST(Mixture, EqualsBruteForceWithIndependentMatrices) {
  for (int ntaxa = 2; ntaxa <= 5; ++ntaxa) {
    // Three classes, unequal weights summing to 1.1 (so the weight term
    // shows), missing data, root vectors summing to 0.7.
    Problem p = test::make_problem(ntaxa, 5, 3, 40 + ntaxa, 0.25, 0.7);
    p.weights = {0.5, 0.35, 0.25};
    const Problem::Result got = p.eval(0);
    const std::vector<double> rates = test::category_rates(p.alpha, p.ncatG);
    const test::RefTree tree = test::ref_tree(ntaxa, p.tree);
    const int nnode = 2 * ntaxa - 1;
    std::vector<long double> lik(p.npatt, 0.0L);
    for (int c = 0; c < p.nclass; ++c) {
      // The root is the last node and has no branch above it, so its vector weights the states at
      // the root and only nnode - 1 matrices are needed. With 3 taxa, nodes 0 to 3 have matrices
      // and node 4 is the root.
      const double* root = &p.freqs[(c * nnode + nnode - 1) * p.n];
      for (int k = 0; k < p.ncatG; ++k) {
        std::vector<test::LMatrix> mats(nnode - 1);
        // The matrix depends on class and node through the frequency vector, and on the category
        // through the time, rate times branch length.
        for (int v = 0; v < nnode - 1; ++v)
          mats[v] = test::ref_transition(
              p.n, test::ref_rate_matrix(p.n, p.exchange.data(), &p.freqs[(c * nnode + v) * p.n]),
              static_cast<long double>(rates[k]) * tree.length[v]);
        for (int i = 0; i < p.npatt; ++i) {
          std::vector<int> st(ntaxa);
          // States lie tip by tip: with 5 patterns, tip 2 of pattern 3 is at 2 * 5 + 3 = 13.
          for (int j = 0; j < ntaxa; ++j) st[j] = p.patterns[j * p.npatt + i];
          // Categories are equally likely, hence the division by ncatG. Likelihoods are added over
          // classes and categories first; the logarithm comes only after both loops.
          lik[i] += p.weights[c] * test::ref_brute_likelihood(p.n, tree, mats, st.data(), root) / p.ncatG;
        }
      }
    }
    long double S = 0;
    for (int i = 0; i < p.npatt; ++i) {
      const long double l = std::log(lik[i]);
      EXPECT_NEAR(got.pattern_lnl[i], static_cast<double>(l), 5e-11) << "ntaxa " << ntaxa << " pattern " << i;
      S += l * p.counts[i];
    }
    // S carries the term N * (1 - sum of weights) besides the pattern sum. With weights summing to
    // 1.1 and N = 12 that is -1.2, so a result without the term would fail.
    S += p.total() * (1.0L - 1.1L);
    EXPECT_NEAR(got.S, static_cast<double>(S), 5e-10) << "ntaxa " << ntaxa;
    EXPECT_EQ(got.pattern_lnl[p.npatt], -12345.0);  // nothing written past npatt
  }
}

TEST(Mixture, CombinesItsClassesSiteBySite) {
  // These weights sum to 1, so no weight term enters, and the single-class runs use weight 1,
  // which makes their pattern values plain class log-likelihoods.
  const Problem p = test::make_problem(12, 40, 3, 7, 0.15);
  const Problem::Result mix = p.eval(0);
  std::vector<Problem::Result> single;
  for (int c = 0; c < p.nclass; ++c) single.push_back(p.single_class(c).eval(0));
  for (int i = 0; i < p.npatt; ++i) {
    long double L = 0;
    // The mixture averages likelihoods, not logarithms: weights 0.5 and 0.5 on likelihoods 0.2 and
    // 0.4 give log(0.3).
    for (int c = 0; c < p.nclass; ++c) L += p.weights[c] * std::exp(static_cast<long double>(single[c].pattern_lnl[i]));
    EXPECT_NEAR(mix.pattern_lnl[i], static_cast<double>(std::log(L)), 1e-12) << i;
  }
}

TEST(Mixture, RootCheckAndNoPatterns) {
  // Four taxa; the root row lists (2, 5) or, failing, (5, 2).
  Problem p = test::make_problem(4, 3, 2, 3);
  // Tips are 0 to 3; the first row makes node 4, the second node 5, and the root row joins 2 and
  // 5. The check wants 2p - 3 = 5 as the second child.
  p.tree = {0, 1, 0.1, 0.2, 3, 4, 0.3, 0.1, 2, 5, 0.2, 0.05};
  EXPECT_TRUE(std::isfinite(p.eval(0).S));
  // The lengths change places along with the children, so this is the same tree and only the order
  // is refused.
  p.tree = {0, 1, 0.1, 0.2, 3, 4, 0.3, 0.1, 5, 2, 0.05, 0.2};
  std::vector<double> lnl(3, 9.0);
  std::vector<double> f = p.freqs;
  try {
    fmix_garp_lnld(p.n, 4, 3, p.patterns.data(), p.counts.data(), p.tree.data(), p.alpha, 2, f.data(),
                   p.weights.data(), p.exchange.data(), 4, nullptr, 0, lnl.data());
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.status(), 1);
    EXPECT_EQ(e.message(), "utreec[1,p]=2p-3 needed for rooted routine\n");
  }
  EXPECT_EQ(lnl, std::vector<double>(3, 9.0));  // stopped before the first pattern

  // Without patterns: 0, and no root check, in every mode.
  p.npatt = 0;
  // The tree is still the refused one, so a finished call shows that the root check was passed
  // over.
  p.patterns.clear();
  p.counts.clear();
  for (int mode : {0, 1, 3}) {
    const Problem::Result r = p.eval(mode);
    EXPECT_EQ(r.S, 0.0);
    EXPECT_EQ(r.pattern_lnl[0], -12345.0);
    if (mode == 3) {
      // The bound is 9 slots: 6 branches, the shape and 2 weights. They must be set to 0 even
      // without patterns, not left at the sentinel that eval puts there.
      for (int s = 0; s < 2 * 4 - 1 + 2; ++s) EXPECT_EQ(r.gradient[s], 0.0);
    }
  }
}

TEST(Mixture, CountsRootScaleAndImpossiblePatterns) {
  Problem p = test::make_problem(7, 10, 3, 5, 0.2, 1.0);
  p.weights = {0.2, 0.3, 0.6};  // sum 1.1
  const Problem::Result base = p.eval(0);
  const double N = static_cast<double>(p.total());
  // The part of S that comes from the weights alone: with N = 30 it is -3.
  const double term = N * (1.0 - 1.1);

  Problem twice = p;
  // Counts enter S only, so the pattern values must keep their bits. Both the pattern sum and N
  // double, and with them the weight term.
  for (auto& c : twice.counts) c *= 2;
  const Problem::Result r2 = twice.eval(0);
  EXPECT_EQ(0, std::memcmp(r2.pattern_lnl.data(), base.pattern_lnl.data(), p.npatt * sizeof(double)));
  EXPECT_NEAR(r2.S - 2 * term, 2 * (base.S - term), 1e-10);

  // Root vectors summing to 2 double every class likelihood.
  Problem doubled = p;
  const int nnode = 2 * p.ntaxa - 1;
  // Root vectors are used at the scale given. If they were normalised like a distribution, the
  // factor 2 would vanish and the pattern values would not rise by log 2.
  for (int c = 0; c < p.nclass; ++c)
    for (int k = 0; k < p.n; ++k) doubled.freqs[(c * nnode + nnode - 1) * p.n + k] *= 2;
  const Problem::Result rd = doubled.eval(0);
  for (int i = 0; i < p.npatt; ++i) EXPECT_NEAR(rd.pattern_lnl[i], base.pattern_lnl[i] + std::log(2.0), 1e-12);

  // A pattern impossible under every class: -inf, a legitimate value.
  Problem zero = p;
  // With all root entries 0 the class likelihoods are 0 whatever the tips show. Counts are at
  // least 1, so one such pattern is enough to take S to minus infinity.
  for (int c = 0; c < p.nclass; ++c)
    for (int k = 0; k < p.n; ++k) zero.freqs[(c * nnode + nnode - 1) * p.n + k] = 0.0;
  const Problem::Result rz = zero.eval(0);
  EXPECT_EQ(rz.pattern_lnl[0], -std::numeric_limits<double>::infinity());
  EXPECT_EQ(rz.S, -std::numeric_limits<double>::infinity());
}

TEST(Mixture, RefusesArgumentsWithoutAResult) {
  const Problem base = test::make_problem(4, 3, 2, 1);
  struct Case {
    const char* what;
    int nchar, ntaxa, nclass, ncatG;
    double alpha;
    int status;
    std::string message;  // empty: only checked to be one line
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Bad dimensions end with status 1, bad shapes with 255. The shapes -1 and -2 are reported by
  // LnGamma, while -0.5 gets the general message, so the texts also pin down which check speaks
  // first.
  const std::vector<Case> cases = {
      {"no class", 20, 4, 0, 4, 0.7, 1, ""},
      {"one category", 20, 4, 2, 1, 0.7, 1, ""},
      {"one taxon", 20, 1, 2, 4, 0.7, 1, ""},
      {"no states", 0, 4, 2, 4, 0.7, 1, ""},
      {"too many states", 21, 4, 2, 4, 0.7, 1, ""},
      {"alpha zero", 20, 4, 2, 4, 0.0, 255, "\nError: gamma shape alpha must be positive (alpha=0).\n"},
      {"alpha negative", 20, 4, 2, 4, -0.5, 255, "\nError: gamma shape alpha must be positive (alpha=-0.5).\n"},
      {"alpha NaN", 20, 4, 2, 4, nan, 255, "\nError: gamma shape alpha must be positive (alpha=nan).\n"},
      {"alpha -1", 20, 4, 2, 4, -1.0, 255, "\nError: LnGamma not implemented for x<0.\n"},
      {"alpha -2", 20, 4, 2, 4, -2.0, 255, "\nError: LnGamma not implemented for x<0.\n"},
      {"alpha too small for four rates", 20, 4, 2, 4, 1e-5, 255,
       "\nError: gamma shape alpha=1e-05 gives rate categories that are not finite and increasing.\n"},
  };
  for (const Case& c : cases) {
    // Fresh arrays for each case, with room to spare: 4 taxa and 2 classes need 2 * 4 - 1 + 2 = 9
    // gradient slots. Mode 3 asks for the full gradient.
    std::vector<double> f = base.freqs, lnl(3, 0.0), grad(20, 0.0);
    try {
      fmix_garp_lnld(c.nchar, c.ntaxa, 3, base.patterns.data(), base.counts.data(), base.tree.data(), c.alpha, c.nclass,
                     f.data(), base.weights.data(), base.exchange.data(), c.ncatG, grad.data(), 3, lnl.data());
      ADD_FAILURE() << c.what << ": no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.status(), c.status) << c.what;
      if (c.message.empty()) {
        // The first line break must be the last character, so text after a line break fails the
        // test.
        EXPECT_EQ(e.message().find('\n'), e.message().size() - 1) << c.what << ": " << e.message();
      } else {
        EXPECT_EQ(e.message(), c.message) << c.what;
      }
    }
    // An evaluation normalises the vectors in place; a changed f would show that work had begun
    // before the refusal.
    EXPECT_EQ(f, base.freqs) << c.what << ": evaluation started";
  }
}

TEST(Mixture, ShapesFromAThousandthToTenThousandGiveFiniteResults) {
  Problem p = test::make_problem(10, 20, 2, 13, 0.1);
  for (double alpha : {1e-3, 1e-2, 0.05, 1.0, 50.0, 1e3, 1e4}) {
    p.alpha = alpha;
    const Problem::Result r = p.eval(3);
    EXPECT_TRUE(std::isfinite(r.S)) << alpha;
    for (int i = 0; i < p.npatt; ++i) EXPECT_TRUE(std::isfinite(r.pattern_lnl[i])) << alpha;
    for (int s = 0; s < 2 * p.ntaxa - 1 + p.nclass; ++s) {
      // Slot 18 of 21 is the shape derivative, after branches 0 to 17 and before the two weights.
      // Only the shape 1e-3 falls under the limit; from 1e-2 on the slot is checked too.
      if (s == 2 * p.ntaxa - 2 && alpha < 2e-3) continue;  // see the alpha-derivative note in gradient_test
      EXPECT_TRUE(std::isfinite(r.gradient[s])) << alpha << " slot " << s;
    }
  }
}

TEST(MixtureApi, EvaluatesLikeTheFunctionAndChecksSizes) {
  const Problem p = test::make_problem(6, 8, 2, 17, 0.1);
  const Problem::Result ref = p.eval(3);
  std::vector<double> f = p.freqs;
  // Sites repeat pattern 3, come out of order and leave some patterns unused, and their number
  // differs from npatt, so site values must be looked up through this table.
  const std::vector<int> sites = {0, 3, 3, 7, 1};
  MixtureInputs in;
  in.ntaxa = p.ntaxa;
  in.npatt = p.npatt;
  in.patterns = p.patterns;
  in.pattern_count = p.counts;
  in.site_to_pattern = sites;
  in.utreec = p.tree;
  in.alpha = p.alpha;
  in.nclass = p.nclass;
  in.nodefreqs = f;
  in.weights = p.weights;
  in.exchange = p.exchange;
  const MixtureResult r = evaluate_mixture(in, kGradientAll);
  EXPECT_EQ(r.lnl, ref.S);
  EXPECT_EQ(0, std::memcmp(r.pattern_lnl.data(), ref.pattern_lnl.data(), p.npatt * sizeof(double)));
  // The sizes must agree before the byte comparison, which takes its length from r. The reference
  // array is two slots longer, and those sentinels stay out of it.
  ASSERT_EQ(r.gradient.size(), gradient_size(p.ntaxa, p.nclass));
  EXPECT_EQ(0, std::memcmp(r.gradient.data(), ref.gradient.data(), r.gradient.size() * sizeof(double)));
  ASSERT_EQ(r.site_lnl.size(), sites.size());
  for (std::size_t s = 0; s < sites.size(); ++s) EXPECT_EQ(r.site_lnl[s], r.pattern_lnl[sites[s]]);
  // With 6 taxa the branches fill slots 0 to 9, the shape is at 10 and the weights follow at 11
  // and 12, so class 1 sits at 2 * 6 = 12.
  EXPECT_EQ(alpha_slot(p.ntaxa), 2 * p.ntaxa - 2);
  EXPECT_EQ(weight_slot(p.ntaxa, 1), 2 * p.ntaxa);
  // The caller's vectors are left as they were, so a second call gives the
  // same bits.
  EXPECT_EQ(0, std::memcmp(f.data(), p.freqs.data(), f.size() * sizeof(double)));
  const MixtureResult again = evaluate_mixture(in, kGradientAll);
  EXPECT_EQ(0, std::memcmp(&again.lnl, &r.lnl, sizeof(double)));
  EXPECT_EQ(0, std::memcmp(again.gradient.data(), r.gradient.data(), r.gradient.size() * sizeof(double)));

  MixtureInputs bad = in;
  // One weight for two classes: the sizes contradict each other.
  bad.weights = std::span<const double>(p.weights.data(), 1);
  EXPECT_THROW(evaluate_mixture(bad, 0), Error);
  // Starting again from the good inputs leaves the site table as the only cause of the second
  // error. Patterns are numbered 0 to 7, so 8 is the first number out of range.
  bad = in;
  const std::vector<int> wrong_site = {8};
  bad.site_to_pattern = wrong_site;
  EXPECT_THROW(evaluate_mixture(bad, 0), Error);
}

}  // namespace
}  // namespace lnl
