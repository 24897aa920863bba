// The mixture log-likelihood of a protein alignment on a fixed rooted tree,
// and its derivatives.
//
// Model: every mixture class c has its own frequency vector at every node of
// the tree; the branch above node v evolves under the rate matrix of the
// shared exchangeabilities and the vector of v in class c (normalised to mean
// rate 1); rates vary among sites by a discrete gamma of ncatG equally likely
// categories with shape alpha (mean 1).  The likelihood of a pattern is the
// weighted sum over classes of the category average of the tree likelihood.
// The result is
//   S = sum_i n_i ln L_i + N (1 - sum_c w_c),
// the log-likelihood plus the Lagrangian term of the weight constraint
// (multiplier N = number of sites), which vanishes when the weights sum to 1.
//
// Layouts (node numbering of the utreec table: tips 0 .. ntaxa-1, internal
// node ntaxa + r described by row r, root 2 ntaxa - 2 in the last row):
//   patterns   ntaxa x npatt ints, taxon-major: taxon j of pattern i at
//              j * npatt + i; codes 0 .. nchar-1 are states, every code of
//              nchar or more is missing data.
//   utreec     ntaxa - 1 rows of (child1, child2, bl1, bl2) doubles; children
//              before parents; the root row's second child must be node
//              2 ntaxa - 3.
//   nodefreqs  nclass x (2 ntaxa - 1) x nchar doubles, class, node, state.
//              SIDE EFFECT: the vector of every non-root node is normalised
//              in place (divided by its sum).  The root vectors are the root
//              distributions and are used as given (not normalised).
//   weights    nclass doubles; exchange nchar x nchar, symmetric.
//   gradient   the parameter vector: slot v (0 <= v <= 2 ntaxa - 3) is the
//              branch above node v, slot 2 ntaxa - 2 is alpha, slot
//              2 ntaxa - 1 + c the weight of class c.
//
// Self-contained: this header needs only the standard library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace lnl {

// The mixture log-likelihood S (above) of npatt weighted site patterns.
//   pattern_lnl  out: ln L_i for i < npatt (entries beyond are not touched).
//   mode         0 or less: S only, gradient not touched (may be null).
//                1: also dS/db_v into gradient[0 .. 2 ntaxa - 3];
//                2 (and any mode above 3): also dS/dalpha into slot
//                2 ntaxa - 2, the alpha derivative of the category rates
//                taken as a forward difference with step 1e-6;
//                3: also dS/dw_c into slot 2 ntaxa - 1 + c.
//                Each mode first sets its own slots to 0 and leaves the
//                others as they were.  S and pattern_lnl do not depend on
//                the mode, bit for bit.
// A pattern impossible under every class gives ln L_i = -inf (and S = -inf).
// Classes of weight 0 are left out of the sums over classes (their values,
// NaN included, change nothing; the weight derivatives still have them),
// unless every weight is 0.
// Errors (lnl::Error): nclass < 1, ncatG < 2, ntaxa < 2 or nchar outside
// 1..20 (status 1); alpha not positive (status 255, through error2; alpha <=
// -1 as "LnGamma not implemented for x<0"); gamma rates that are not finite
// and increasing (status 255); a tree whose root row's second child is not
// node 2 ntaxa - 3 ("utreec[1,p]=2p-3 needed for rooted routine", status 1;
// not checked when npatt is 0); a pattern log-likelihood that is NaN or +inf
// (status 255, through error2, naming the class and node whose transition
// probabilities cannot be computed, or the class and pattern).
double fmix_garp_lnld(int nchar, int ntaxa, int npatt, const int* patterns, const int* pattern_count,
                      const double* utreec, double alpha, int nclass, double* nodefreqs, const double* weights,
                      const double* exchange, int ncatG, double* gradient, int mode, double* pattern_lnl);

// ---------------------------------------------------------------------------
// C++ interface for callers such as optimisers.
//
//   lnl::MixtureInputs in;
//   in.ntaxa = ...; in.npatt = ...; in.patterns = pats; in.pattern_count = counts;
//   in.utreec = tree; in.alpha = 0.5; in.nclass = 2; in.nodefreqs = freqs;
//   in.weights = w; in.exchange = exch;            // e.g. from LG_exchangeability
//   lnl::MixtureResult r = lnl::evaluate_mixture(in, lnl::kGradientAll);
//   // r.lnl, r.pattern_lnl, r.gradient[lnl::branch_slot(v)], ...
//
// The inputs are views of caller-owned arrays, never changed: the vectors
// are normalised in a copy, so that the same inputs give the same bits on
// every call (and those of fmix_garp_lnld on a fresh copy of nodefreqs).
// evaluate_mixture checks the sizes against ntaxa, npatt, nclass and nchar
// and refuses what lnl::Evaluator refuses (likelihood/evaluator.hpp), with
// lnl::Error; it is one evaluation of an Evaluator, which callers that
// evaluate many times should keep instead.

inline constexpr int kLikelihoodOnly = 0;   // S and the pattern log-likelihoods
inline constexpr int kGradientBranches = 1; // + branch-length derivatives
inline constexpr int kGradientAlpha = 2;    // + the alpha derivative
inline constexpr int kGradientAll = 3;      // + the class-weight derivatives

struct MixtureInputs {
  int nchar = 20;                        // number of states, 1 .. 20
  int ntaxa = 0;                         // tips, at least 2
  int npatt = 0;                         // site patterns
  std::span<const int> patterns;         // ntaxa * npatt, taxon-major
  std::span<const std::uint8_t> pattern_codes;  // lnlprof's driver: the same as bytes, patterns left empty
  std::span<const int> pattern_count;    // npatt site counts
  std::span<const int> site_to_pattern;  // optional: pattern of every site (gives site_lnl)
  std::span<const double> utreec;        // 4 * (ntaxa - 1)
  double alpha = 1.0;                    // gamma shape, > 0
  int nclass = 1;                        // mixture classes, at least 1
  std::span<const double> nodefreqs;     // nclass * (2 ntaxa - 1) * nchar (not changed)
  std::span<const double> weights;       // nclass
  std::span<const double> exchange;      // nchar * nchar
  int ncatG = 4;                         // gamma categories, at least 2
};

struct MixtureResult {
  double lnl = 0.0;                  // S
  std::vector<double> pattern_lnl;   // npatt entries, ln L_i
  std::vector<double> site_lnl;      // pattern_lnl[site_to_pattern[s]] (empty without a site map)
  std::vector<double> gradient;      // nclass + 2 ntaxa - 1 slots; those the mode does not fill are 0
};

// Gradient slots: the branch above node v, alpha, and the weight of class c.
inline int branch_slot(int v) { return v; }
inline int alpha_slot(int ntaxa) { return 2 * ntaxa - 2; }
inline int weight_slot(int ntaxa, int c) { return 2 * ntaxa - 1 + c; }
inline std::size_t gradient_size(int ntaxa, int nclass) {
  return static_cast<std::size_t>(nclass) + 2 * static_cast<std::size_t>(ntaxa) - 1;
}

// Evaluates S, the pattern (and site) log-likelihoods and, for mode > 0, the
// gradient (the numbers of fmix_garp_lnld), with the fast engine.
MixtureResult evaluate_mixture(const MixtureInputs& inputs, int mode);

}  // namespace lnl
