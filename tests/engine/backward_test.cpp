// The backward recursion: outside vectors against the forward likelihood at
// every node, and branch derivatives against an unscaled long-double pruning
// in which the branch's matrix is replaced by its derivative.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "engine/backward.hpp"
#include "engine/pruning.hpp"
#include "engine/reference_model.hpp"
#include "engine/transition.hpp"
#include "models/exchangeability.hpp"
#include "models/gamma.hpp"

namespace lnl {
namespace {

// Shape of one test tree. For a caterpillar only maxlen is used, as make_run passes it alone to
// the tree builder, so minlen has no effect there.
struct Case {
  int ntaxa;
  double minlen, maxlen;
  bool caterpillar;
};

// Everything one run needs, in flat arrays. freqs holds n entries per node with the root's row
// last, at index 2 * nt - 2, and pats is tip-major: pattern i of tip j sits at j * npatt + i.
struct TreeRun {
  int n = 20, nt = 0, ncatG = 3;
  std::vector<double> tree, freqs, rates, P, dP;
  std::vector<int> pats;
  int npatt = 0;
};

// Builds a repeatable run: tree, frequencies and patterns draw from one seeded generator in that
// order, so reordering the calls changes the data of every random case. The final 1 given to
// Mmake_rt_mix goes with a real dP buffer, which the derivative test reads. npatt must be at least
// 2 because patterns 0 and 1 are overwritten below.
TreeRun make_run(const Case& c, unsigned seed, int npatt) {
  std::mt19937 rng(seed);
  TreeRun r;
  r.nt = c.ntaxa;
  r.npatt = npatt;
  std::vector<double> exchange(400);
  JTT_exchangeability(exchange.data());
  r.tree = c.caterpillar ? test::caterpillar(c.ntaxa, c.maxlen) : test::random_tree(c.ntaxa, rng, c.minlen, c.maxlen);
  r.freqs = test::random_freqs(r.n, r.nt, 1, rng, 1.3);
  std::vector<double> probs(r.ncatG);
  r.rates.resize(r.ncatG);
  DiscreteGamma(probs.data(), r.rates.data(), r.ncatG, 0.8, 0.8);
  const std::size_t size = transition_block_size(r.n, r.nt, 1, r.ncatG);
  r.P.resize(size);
  r.dP.resize(size);
  Mmake_rt_mix(r.n, r.nt, r.tree.data(), 1, r.freqs.data(), exchange.data(), r.ncatG, r.rates.data(), r.P.data(),
               r.dP.data(), 1);
  r.pats = test::random_patterns(r.n, r.nt, npatt, rng, 0.2);
  // Codes 100 and 101 both lie at or above n = 20, which is what marks a tip as missing.
  for (int j = 0; j < r.nt; ++j) r.pats[j * npatt] = 100 + j % 2;  // pattern 0: all missing
  r.pats[1] = 3;                                                    // pattern 1: tip 0 observed
  return r;
}

// Gathers one column of the tip-major table, since the recursions take one state per tip.
std::vector<int> states_of(const TreeRun& r, int i) {
  std::vector<int> st(r.nt);
  for (int j = 0; j < r.nt; ++j) st[j] = r.pats[j * r.npatt + i];
  return st;
}

// Cutting the tree at any branch must give the same likelihood: the outside vector times the
// branch vector, summed over states, with both log scales added back. With 6 taxa that is 10
// branches checked against one forward value.
TEST(Backward, OutsideVectorsReproduceTheLikelihoodAtEveryNode) {
  for (const Case& c : {Case{2, 0.05, 0.5, false}, Case{6, 0.05, 0.5, false}, Case{40, 0.01, 1.0, false},
                        Case{2000, 2.0, 2.0, true}}) {
    TreeRun r = make_run(c, 30 + c.ntaxa, 4);
    const int n = r.n, nt = r.nt;
    const double* root = &r.freqs[(2 * nt - 2) * n];
    PruningWork w(n, nt);
    for (int g = 0; g < r.ncatG; ++g)
      for (int i = 0; i < r.npatt; ++i) {
        const std::vector<int> st = states_of(r, i);
        const double* P = &r.P[transition_run_offset(n, nt, r.ncatG, 0, g)];
        // The forward pass has to come first, because backward_probs reads the branch vectors and
        // scales it leaves in the workspace.
        forward_probs(n, nt, st.data(), r.tree.data(), P, w.nodevec.data(), w.nodescale.data(), w.branchvec.data(),
                      w.branchscale.data());
        double s = 0;
        // Internal nodes are numbered from 0 in nodevec, so the root is row nt - 2, while in
        // freqs, which counts the tips too, it is row 2 * nt - 2.
        for (int k = 0; k < n; ++k) s += root[k] * w.nodevec[(nt - 2) * n + k];
        const double lnl = std::log(s) + w.nodescale[nt - 2];
        backward_probs(n, nt, r.tree.data(), root, P, w.branchvec.data(), w.branchscale.data(), w.outside.data(),
                       w.outsidescale.data());
        for (int v = 0; v < 2 * nt - 2; ++v) {
          double sum = 0;
          for (int j = 0; j < n; ++j) sum += w.outside[v * n + j] * w.branchvec[v * n + j];
          ASSERT_LT(test::rel_diff(std::log(sum) + w.outsidescale[v] + w.branchscale[v], lnl), 1e-12)
              << "ntaxa " << nt << " cat " << g << " pattern " << i << " node " << v;
        }
        // Pattern 0 is left out: with every tip missing the vectors stay near one and nothing
        // needs rescaling.
        if (c.ntaxa == 2000 && i > 0) {
          EXPECT_LT(w.nodescale[nt - 2], -1000.0);  // rescaling did happen
        }
      }
  }
}

// The likelihood is linear in each branch's matrix, so putting dP in place of P on one branch and
// pruning again gives that branch's derivative exactly. This serves as the reference for d *
// exp(e).
TEST(Backward, BranchDerivativesEqualPruningWithTheDerivativeMatrix) {
  for (const Case& c : {Case{2, 0.05, 0.5, false}, Case{5, 0.05, 0.5, false}, Case{25, 0.01, 1.0, false},
                        Case{2000, 2.0, 2.0, true}}) {
    TreeRun r = make_run(c, 60 + c.ntaxa, 3);
    const int n = r.n, nt = r.nt, nb = 2 * nt - 2;
    const double* root = &r.freqs[(2 * nt - 2) * n];
    // Every branch of the small trees; a spread of branches of the deep one.
    std::vector<int> branches;
    // With 2000 taxa there are 3998 branches, so the stride gives 0, 157, ..., 3925, which is 26
    // of them. The next line adds a second tip, the last tip (1999) and the two highest-numbered
    // branches.
    for (int v = 0; v < nb; v += (nt > 100 ? 157 : 1)) branches.push_back(v);
    if (nt > 100) branches.insert(branches.end(), {1, nt - 1, nb - 1, nb - 2});
    for (int g = 0; g < r.ncatG; ++g) {
      const std::size_t run = transition_run_offset(n, nt, r.ncatG, 0, g);
      std::vector<test::LMatrix> lP(nb), ldP(nb);
      std::vector<const long double*> mats(nb);
      for (int v = 0; v < nb; ++v) {
        lP[v].assign(r.P.begin() + run + v * n * n, r.P.begin() + run + (v + 1) * n * n);
        ldP[v].assign(r.dP.begin() + run + v * n * n, r.dP.begin() + run + (v + 1) * n * n);
        mats[v] = lP[v].data();
      }
      for (int i = 0; i < r.npatt; ++i) {
        const std::vector<int> st = states_of(r, i);
        // The 7.0 filler makes an entry that was never written stand out, notably where exact
        // zeros are expected below.
        std::vector<double> d(nb, 7.0), e(nb, 7.0);
        double scale = 0;
        lik_deriv_site_1rate(n, nt, st.data(), root, r.tree.data(), &r.P[run], &r.dP[run], d.data(), e.data(), &scale,
                             1);
        for (int v = 0; v < nt; ++v) {
          // A missing tip contributes a sum over a full row of P, which is one at any branch
          // length, so its derivative is exactly zero.
          if (st[v] >= n) {
            EXPECT_EQ(d[v], 0.0);
            EXPECT_EQ(e[v], 0.0);
          }
        }
        for (int v : branches) {
          if (v < nt && st[v] >= n) continue;
          // The exact derivative given dP, and the same pruning with |dP|,
          // the size of the terms that cancel in it.
          mats[v] = ldP[v].data();
          const long double ref = test::ref_pruning(n, nt, r.tree, mats, st.data(), root);
          test::LMatrix absdP = ldP[v];
          for (auto& x : absdP) x = std::fabs(x);
          mats[v] = absdP.data();
          // The error is measured against this sum, not against ref, because ref can nearly
          // cancel. Terms of 5.0 and -4.9 leave 0.1 but have size 9.9, and rounding error follows
          // the 9.9.
          const long double size = test::ref_pruning(n, nt, r.tree, mats, st.data(), root);
          // Must be put back before the next branch: only one matrix may be replaced at a time,
          // and absdP dies at the end of this pass.
          mats[v] = lP[v].data();
          // The exponential is taken in long double because in double it would become zero once e
          // falls below about -745.
          const long double got = static_cast<long double>(d[v]) * std::exp(static_cast<long double>(e[v]));
          ASSERT_GT(size, 0.0L);
          EXPECT_LT(static_cast<double>(std::fabs(got - ref) / size), 1e-12)
              << "ntaxa " << nt << " cat " << g << " pattern " << i << " branch " << v << " got "
              << static_cast<double>(got) << " ref " << static_cast<double>(ref) << " size "
              << static_cast<double>(size);
        }
      }
    }
  }
}

}  // namespace
}  // namespace lnl
