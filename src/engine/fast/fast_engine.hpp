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
//    built when the class is evaluated (in parallel over branches) and
//    overwritten by the next class; matrices of tip branches become row
//    tables (a tip's branch vector is row x of its matrix, rescaled once per
//    row; missing data is a row of ones);
//  * patterns in blocks: one block of patterns goes through the whole tree
//    for one (class, rate category) at a time, so that each matrix serves the
//    whole block from cache; within a block, patterns that agree on all tips
//    below a node share that node's vectors (they are computed once, for the
//    distinct sub-patterns only).  Which patterns share is worked out once
//    per block and serves every class and category;
//  * (block, category) tasks in parallel over a pool of threads; every
//    per-pattern value is a function of that pattern alone, so nothing
//    depends on the thread count or the block size; the categories and then
//    the classes of a pattern are combined in their fixed order, and the
//    caller sums the patterns serially.
//
// Peak working memory of one call, with n states, T taxa, C classes, K rate
// categories, M patterns, t threads, blocks of B patterns (512 at most when
// chosen automatically), S node vectors alive at once during the pruning
// pass (at most T - 1; about log2 T on balanced trees, 1 or 2 on
// caterpillars), V the distinct frequency vectors (at most C (2T - 2)) and
// V1 of them decomposed and not yet released (those of the current class
// and of earlier classes still used by later ones; V when the patterns come
// in several chunks):
//
//   doubles:  V1 (2 n^2 + 2n) + V n               decompositions, input vectors
//           + K (T - 2) n^2 + K T (n + 1)^2       matrices of one class
//           + (2C + 2K) Mc                        f_c, m_c of every class and s_k,
//                                                 u_k of the current class, per
//                                                 pattern of the current chunk
//                                                 (Mc = M, or fewer so that this
//                                                 term stays within 8 Mi doubles)
//           + t [(S + 2) B (n + 1) + B]           per-thread vectors
//   ints:     2 Rc + 2 (T - 1) ceil(Mc / B) + Mc  sub-pattern plans of the chunk,
//                                                 Rc = their total number of
//                                                 distinct sub-patterns, at most
//                                                 (T - 1) Mc
//           + t [(T - 1) B + 4 B + 2^17]          per-thread numbering scratch
//           + C (2T - 2) + 2 V                    bookkeeping
//
// So, in bytes, about 8 [V1 (2n^2+2n) + V n + K T (2 n^2 + 2 n + 1) + (2C+2K) Mc
// + t (S+2) B (n+1)] + 4 [2 (T-1) Mc + t (T-1) B] + t 512 KiB: independent
// of C except through the decompositions and the two per-pattern values of
// every class.
#pragma once

#include "engine/fast/kernels.hpp"

namespace lnl::fast {

struct EngineOptions {
  int threads = 0;         // 0: every CPU of the process's affinity mask
  int block_patterns = 0;  // 0: chosen from the problem size
  int chunk_patterns = 0;  // patterns whose per-pattern values are held at once; 0: 8 Mi doubles' worth
  Isa isa = Isa::automatic;
};

// One evaluation's inputs (arrays owned by the caller; layouts as for the
// plain evaluation).  probs and rates are the ncatG gamma categories.
struct MixtureProblem {
  int nchar = 20;
  int ntaxa = 0;
  int npatt = 0;
  const int* patterns = nullptr;  // ntaxa x npatt, taxon-major
  const int* pattern_count = nullptr;  // npatt site counts (read by the gradient only)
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
// first), and a pattern log-likelihood that is NaN or +inf as
// check_pattern_lnl does (status 255).  Classes of weight 0 are left out of
// the sums, as in the plain evaluation.  Requires table_supported and
// states_supported, nchar 1 .. 20, ntaxa >= 2, nclass >= 1, ncatG >= 1.
void mixture_pattern_lnl(const MixtureProblem& problem, const EngineOptions& options, double* pattern_lnl);

// The gradient modes (gmode 1, 2 or 3: a mode of fmix_garp_lnld above 3
// arrives here as 2): writes ln L_i into
// pattern_lnl[i] and adds every pattern's terms of dS/db_v (and, gmode >= 2,
// dS/dalpha, with drates the alpha derivatives of the category rates; gmode
// 3 also dS/dw_c without the final -N) into gradient, pattern after pattern,
// exactly as the plain evaluation does; the caller zeroes the slots first.
// Patterns are taken in parallel with the plain routines of the pruning and
// backward recursions, the matrices of one class at a time built from the
// shared decompositions.  Working memory: the decompositions alive (as for
// mixture_pattern_lnl), 2 K (2T - 2) n^2 doubles of matrices and their
// derivatives, a chunk of per-pattern values of at most 8 Mi doubles
// (4 C T + 2T per pattern), and per thread the work arrays of one pattern,
// about 5 T n + 4 K T doubles.
void mixture_gradient(const MixtureProblem& problem, const EngineOptions& options, int gmode, const double* drates,
                      double* pattern_lnl, double* gradient);

}  // namespace lnl::fast
