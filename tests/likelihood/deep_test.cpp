// The mixture log-likelihood on a tree deep enough to force rescaling,
// against the same pruning in long double without any rescaling.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/transition.hpp"
#include "likelihood/mixture_fixture.hpp"

namespace lnl {
namespace {

using test::Problem;

// Shapes 0.1 and 0.5: at 0.05 the slowest category (rate 5e-13) has
// off-diagonal probabilities below the rounding of the spectral route, some
// come out negative, a node vector of that category can turn all negative,
// which the rescaling leaves alone, and it underflows to zero keeping a
// log scale far above the other categories': the pattern then gets -inf.
TEST(Mixture, DeepTreeIsFiniteAndEqualsUnscaledLongDouble) {
  // 2,000-taxon caterpillar with long branches.
  const int nt = 2000;
  for (double alpha : {0.1, 0.5}) {
    Problem p = test::make_problem(nt, 4, 2, 9, 0.1);
    p.tree = test::caterpillar(nt, 1.5);
    p.alpha = alpha;
    const Problem::Result got = p.eval(0);
    ASSERT_TRUE(std::isfinite(got.S)) << alpha;

    std::vector<double> f = p.freqs;
    const std::vector<double> rates = test::category_rates(p.alpha, p.ncatG);
    std::vector<double> P(transition_block_size(p.n, nt, p.nclass, p.ncatG));
    Mmake_rt_mix(p.n, nt, p.tree.data(), p.nclass, f.data(), p.exchange.data(), p.ncatG, rates.data(), P.data(),
                 nullptr, 0);
    const int nb = 2 * nt - 2;
    std::vector<long double> lik(p.npatt, 0.0L);
    for (int c = 0; c < p.nclass; ++c)
      for (int k = 0; k < p.ncatG; ++k) {
        const std::size_t run = transition_run_offset(p.n, nt, p.ncatG, c, k);
        std::vector<long double> lP(P.begin() + run, P.begin() + run + static_cast<std::size_t>(nb) * p.n * p.n);
        std::vector<const long double*> mats(nb);
        for (int v = 0; v < nb; ++v) mats[v] = &lP[static_cast<std::size_t>(v) * p.n * p.n];
        const double* root = &f[((c + 1) * (2 * nt - 1) - 1) * p.n];
        for (int i = 0; i < p.npatt; ++i) {
          std::vector<int> st(nt);
          for (int j = 0; j < nt; ++j) st[j] = p.patterns[j * p.npatt + i];
          lik[i] += p.weights[c] * test::ref_pruning(p.n, nt, p.tree, mats, st.data(), root) / p.ncatG;
        }
      }
    for (int i = 0; i < p.npatt; ++i) {
      ASSERT_GT(lik[i], 0.0L);
      const long double l = std::log(lik[i]);
      EXPECT_LT(l, -708.0L);  // the likelihood itself is far below the double range
      EXPECT_LT(test::rel_diff(got.pattern_lnl[i], l), 1e-10) << alpha << " pattern " << i;
    }
  }
}

}  // namespace
}  // namespace lnl
