/*
 * Scans finished per-pattern log-likelihoods and, once one is unusable, recomputes that single
 * pattern class by class to find out what to report. The scan is one pass, while the recomputation
 * runs just on the failing path and can afford to rebuild the matrices with plain routines. For
 * each counted class the branch matrices are tested first, then the pruning result of each rate
 * category, and the first failure ends the run through error2.
 */
#include "engine/evaluation_checks.hpp"

#include <cmath>
#include <cstddef>
#include <vector>

#include "engine/pruning.hpp"
#include "engine/transition.hpp"
#include "models/gamma.hpp"
#include "support/error.hpp"

namespace lnl {

// isnan is needed besides the comparison because NaN equals nothing: {-3.2, -inf, NaN} gives 2,
// and a count of 0 gives -1.
int first_unusable_pattern(int count, const double* pattern_lnl) {
  for (int i = 0; i < count; ++i)
    if (std::isnan(pattern_lnl[i]) || pattern_lnl[i] == HUGE_VAL) return i;
  return -1;
}

void check_pattern_lnl(int nchar, int ntaxa, int npatt, const int* patterns, const double* utreec, int nclass,
                       const double* nodefreqs, const double* weights, const double* exchange, int ncatG,
                       const double* rates, const double* pattern_lnl) {
  const int bad = first_unusable_pattern(npatt, pattern_lnl);
  if (bad < 0) return;
  std::vector<int> states(static_cast<std::size_t>(ntaxa));
  // Patterns are stored one taxon after another, so one site is gathered with stride npatt: with
  // npatt = 100 and bad = 7, taxon 2 reads entry 207.
  for (int j = 0; j < ntaxa; ++j) states[j] = patterns[static_cast<std::size_t>(j) * npatt + bad];
  refuse_pattern_lnl(nchar, ntaxa, bad, states.data(), utreec, nclass, nodefreqs, weights, exchange, ncatG, rates);
}

void refuse_pattern_lnl(int nchar, int ntaxa, int bad, const int* states, const double* utreec, int nclass,
                        const double* nodefreqs, const double* weights, const double* exchange, int ncatG,
                        const double* rates) {
  const int n = nchar;
  // The root is the last node and has no branch above it: 4 taxa give 7 nodes and 6 branches.
  const int nnode = 2 * ntaxa - 1;
  const int nbranch = nnode - 1;
  const std::size_t nn = static_cast<std::size_t>(n) * n;
  const std::vector<char> counted = counted_classes(nclass, weights);
  std::vector<double> P(static_cast<std::size_t>(ncatG) * nbranch * nn);
  double fr[kMaxStates], work[kMaxStates * kMaxStates], W[kMaxStates * kMaxStates], Lam[kMaxStates],
      Q[kMaxStates * kMaxStates];
  for (int c = 0; c < nclass; ++c) {
    if (!counted[c]) continue;
    for (int r = 0; r < ntaxa - 1; ++r) {
      for (int side = 0; side < 2; ++side) {
        // A row of utreec holds two child nodes and then their two branch lengths, all as doubles,
        // hence the cast.
        const int v = static_cast<int>(utreec[4 * r + side]);
        // v places a matrix in P, so an index outside the branches is skipped before anything is
        // written.
        if (v < 0 || v >= nbranch) continue;
        const double* f = nodefreqs + (static_cast<std::size_t>(c) * nnode + v) * n;
        for (int k = 0; k < n; ++k) fr[k] = f[k];
        Mdecompose(n, exchange, fr, work, W, Lam, Q);
        const RateSystem rs{n, fr, W, Lam, Q};
        for (int g = 0; g < ncatG; ++g) {
          double* M = P.data() + (static_cast<std::size_t>(g) * nbranch + v) * nn;
          Mtransition(rs, rates[g] * utreec[4 * r + 2 + side], M, nullptr);
          for (std::size_t e = 0; e < nn; ++e)
            if (!std::isfinite(M[e]))
              error2(strprintf("the transition probabilities of class %i on the branch above node %i cannot be "
                               "computed (frequencies or branch length out of range)",
                               c, v)
                         .c_str());
        }
      }
    }
    const double* rootfreq = nodefreqs + (static_cast<std::size_t>(c) * nnode + nnode - 1) * n;
    for (int g = 0; g < ncatG; ++g) {
      double scale = 0.0;
      const double s = lik_deriv_site_1rate(n, ntaxa, states, rootfreq, utreec,
                                            P.data() + static_cast<std::size_t>(g) * nbranch * nn, nullptr, nullptr,
                                            nullptr, &scale, 0);
      if (!std::isfinite(s) || !std::isfinite(scale))
        error2(strprintf("the likelihood of site pattern %i in class %i cannot be computed (root frequencies out of "
                         "range)",
                         bad, c)
                   .c_str());
    }
  }
  // Reached when every counted class gave finite values by itself, so just the pattern can be
  // named.
  error2(strprintf("the likelihood of site pattern %i cannot be computed", bad).c_str());
}

}  // namespace lnl
