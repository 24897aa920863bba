// The fast evaluation of the per-pattern mixture log-likelihoods.
//
// It computes exactly the numbers of the plain evaluation (one pruning pass
// per pattern, class and rate category over the full transition block), bit
// for bit, with a different organisation of the work:
//
//  * one eigendecomposition per distinct input frequency vector (the exact
//    bytes of the vector before normalisation); vectors shared by several
//    nodes or classes share it, and every node's vector still receives its
//    normalised form;
//  * classes one after the other: the transition matrices of one class are
//    built when the class is evaluated and released afterwards; matrices of
//    tip branches become row tables (a tip's branch vector is row x of its
//    matrix, rescaled once per row; missing data is a row of ones);
//  * patterns in blocks: one block of patterns goes through the whole tree
//    for one (class, rate category) at a time, so that each matrix serves the
//    whole block from cache; within a block, patterns that agree on all tips
//    below a node share that node's vectors (they are computed once, for the
//    distinct sub-patterns only);
//  * blocks in parallel over a pool of threads; every per-pattern value is a
//    function of that pattern alone, so nothing depends on the thread count
//    or the block size; the caller sums the patterns serially.
//
// Peak working memory of one call, in doubles, with n states, T taxa, C
// classes, K rate categories, M patterns, D distinct frequency vectors alive
// at once (at most C * (2T - 2), and D = number of distinct vectors of one
// class for inhomogeneous sets), t threads and blocks of B patterns:
//
//   D * (n^2 + 2n)                               decompositions
// + K * [(T - 2) n^2 + T (n + 1)^2]              matrices of one class
// + 2 * C * Mc                                   f_c, m_c per pattern
//                                                (Mc = M, or a chunk of
//                                                patterns when 2 C M doubles
//                                                would exceed 8 Mi doubles)
// + t * [(S + 2) * B * (n + 1) + 2 K B]          per-thread vectors (S live
//                                                node vectors, at most T - 1,
//                                                about log2 T on balanced
//                                                trees)
// + t * 3 (T - 1) B / 2 + t * 2^17 / 2            per-thread pattern ids and
//                                                lookup tables (ints)
//
// plus C * (2T - 2) ints of bookkeeping.  With several pattern chunks every
// decomposition is kept for the whole call (D = all distinct vectors).
#pragma once

#include "engine/fast/kernels.hpp"

namespace lnl::fast {

struct EngineOptions {
  int threads = 0;         // 0: every CPU of the process's affinity mask
  int block_patterns = 0;  // 0: chosen from the problem size
  Isa isa = Isa::automatic;
};

// One evaluation's inputs (arrays owned by the caller; layouts as for the
// plain evaluation).  probs and rates are the ncatG gamma categories.
struct MixtureProblem {
  int nchar = 20;
  int ntaxa = 0;
  int npatt = 0;
  const int* patterns = nullptr;  // ntaxa x npatt, taxon-major
  const double* utreec = nullptr; // ntaxa - 1 rows
  int nclass = 1;
  double* nodefreqs = nullptr;    // non-root vectors normalised in place
  const double* weights = nullptr;
  const double* exchange = nullptr;
  int ncatG = 4;
  const double* probs = nullptr;
  const double* rates = nullptr;
};

// True when the table is one the fast evaluation handles: every child number
// a whole node number below 2 ntaxa - 2 read by truncation, every non-root
// node the child of exactly one row, internal children before their parents.
// (The plain evaluation assumes as much; other tables go to it.)
bool table_supported(int ntaxa, const double* utreec);

// True when no state code is negative.
bool states_supported(int ntaxa, int npatt, const int* patterns);

// Writes ln L_i into pattern_lnl[i] for every pattern, after normalising the
// non-root vectors of nodefreqs in place.  Throws lnl::Error(1, "utreec[1,p]=
// 2p-3 needed for rooted routine\n") when there are patterns and the root
// row's second child is not node 2 ntaxa - 3 (the vectors are normalised
// first).  Requires table_supported and states_supported, nchar 1 .. 20,
// ntaxa >= 2, nclass >= 1, ncatG >= 1.
void mixture_pattern_lnl(const MixtureProblem& problem, const EngineOptions& options, double* pattern_lnl);

}  // namespace lnl::fast
