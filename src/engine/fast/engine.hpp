// The fast evaluation of the mixture log-likelihood, kept between calls.
//
// It computes exactly the numbers of the plain evaluation (one pruning pass
// per pattern, class and rate category over the full transition block, and
// the backward recursion in the gradient modes), bit for bit, with a
// different organisation of the work:
//
//  * one eigendecomposition per distinct frequency vector (the exact bytes
//    of the vector before normalisation: decompositions.hpp);
//  * the transition matrices of every class, built from the
//    decompositions in parallel over branches, tip branches as row tables
//    (class_tables.hpp);
//  * patterns in spans, vectors computed once per class and category for
//    the distinct sub-patterns of a span only (subpatterns.hpp); a span is
//    the whole range unless the memory the pass may use
//    (EngineOptions::span_memory) or the threads to feed ask for several
//    (choose_span); one span goes through the whole tree for one (class,
//    category) at a time, each row forming its node vectors and at once
//    the branch vectors above them (likelihood_pass.hpp); when the threads
//    ask for spans shorter than twice the tips, the subtrees of at most a
//    quarter of the tips are instead taken whole over the range, one
//    (subtree, category) a task, and only the rows above them in spans
//    (a TreeCut, tree_plan.hpp: the same vectors, shared over the whole
//    range below the cut); the gradient
//    pass takes blocks of a few dozen patterns down and back up the tree
//    for every category of a class (gradient_pass.hpp, its kernels in
//    gradient_kernels.hpp);
//  * tasks in parallel over a pool of threads kept for the engine's life
//    (task_setup.hpp); every per-pattern value is a function of that pattern
//    alone, so nothing depends on the thread count or the block size; the
//    categories and then the classes of a pattern are combined in their
//    fixed order (engine/mixture_combine.hpp), and every sum over
//    patterns runs in pattern order (the gradient's slots in parallel);
//  * classes of weight 0 are left out of the class sums and of the
//    gradient terms of the branches and alpha, as in the plain evaluation
//    (counted_classes; the weights of the evaluation decide, so new weights
//    recombine with the classes they leave in); a pattern log-likelihood
//    that is NaN or +inf is refused as the plain evaluation refuses it
//    (check_pattern_lnl: status 255), which costs one look at each value on
//    ordinary inputs.
//
// Between calls it keeps the decompositions, the matrices of every class,
// the sub-pattern plans of the pattern range last evaluated and, per class
// and pattern of that range, the class likelihood f_c and its log scale m_c.
// A setter marks what it touches: a branch length the matrices of that
// branch in every class, the categories (alpha) every matrix, a non-root
// vector the matrices of its branch in its class when its bytes change (the
// decomposition of new bytes is made once, on the next evaluation), a root
// vector its class's likelihoods; new weights mark nothing (the class
// likelihoods are recombined).  An evaluation rebuilds the marked matrices,
// re-runs the likelihood pass of the classes touched and recombines.
//
// Memory (with keep; without it, the matrices of two classes and the
// decompositions of the classes in progress), with n states, T taxa, C
// classes, K categories, M patterns of the range, t threads, spans of B
// patterns, S slots (node tables alive at once: about log2 T on balanced
// trees, at most T - 1), D the distinct sub-patterns of all nodes and
// spans (at most (T - 1) M) and V distinct vectors: V (2 n^2 + 3n) doubles
// of decompositions (W, Lam, the vector as given and normalised, and the
// generator Q), C K T (2 n^2 + 2n + 1) of matrices, (2C + 2K) M of
// per-pattern values, 2 D + M ints of plans and T M bytes of patterns (none
// when codes are given without keep: they are read in place); per thread
// the branch vectors of the span's nodes, (n + 1) doubles for each
// sub-pattern of the largest row of every table (layout_slots: at most S
// tables, rows waiting for their parents packed into them by size), at most
// S B (n + 1) doubles, and (S + 4) B ints of numbering scratch; with a
// cut, also the subtrees' plans (within the 2 D + M ints), K (n + 1)
// doubles for each sub-pattern of every subtree's top, and per thread the
// tables of the subtrees' rows over the whole range (SlotLayout), the cut
// kept only while these fit in span_memory.  B is the
// whole range when t (S (n + 1) 8 + 16 + 4 (S + 4)) B bytes fit in
// span_memory (256 MiB unless set), else as many patterns as fit; with more
// threads than one, the fewest spans that keep every thread's tables
// within 8 MiB (kThreadTables; about 512 patterns at least; the tables
// counted as memory_order_tables of B vectors each, which the memory order
// holds at once) and give the threads 1.5 (span, category) tasks each or
// more in rounds filled to 85% (choose_span).  Tables of 2 MiB and more are
// offered to the kernel for huge pages (allocate_aligned).  The gradient
// modes add K (2T - 2) 2 n^2 doubles of derivative matrices, R M doubles of
// gradient terms (R = 2T - 1) and 3 (T - 1) M ints of plans, and per thread
// (2 (T - 1) + O) Bg (n + 1) + 2 K (2T - 2) Bg + 2 Bg n doubles (O outside
// vectors alive at once, about log2 T; Bg = 64 or 32
// patterns, doubled in the shared order while a thread's vectors stay
// within 64 MiB and the threads keep three blocks each, then cut to fill
// whole rounds of the threads).
// A composition request makes Bg 64 (up to 64 taxa) or 32 patterns
// whatever the threads, and adds, for W wanted vectors of one class, W K n^2
// doubles of sums, the same again for every block in flight (about one per
// thread) and Bg n doubles of scratch per thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/fast/kernels.hpp"
#include "engine/fast/tree_plan.hpp"
#include "support/progress.hpp"

namespace lnl::fast {

struct EngineOptions {
  int threads = 0;         // 0: every CPU of the process's affinity mask
  int block_patterns = 0;  // 0: chosen from the problem size (both passes)
  // Bytes the likelihood pass's vectors may take, over all threads (0: 256
  // MiB); they decide how many patterns share sub-patterns at once.
  std::size_t span_memory = 0;
  // > 0: the likelihood pass cuts the tree into the subtrees of at most
  // this many tips, each computed whole over the range, and the upper rows
  // in spans, whatever the threads and the memory (for tests).  0: it does
  // so when the threads would split the range and the vectors fit.
  int subtree_tips = 0;
  Isa isa = Isa::automatic;
  // true: keep the matrices of every class and every decomposition between
  // calls.  false (one evaluation): the matrices of two classes at a time
  // (the next one's built during the pass of the one before), the
  // decompositions made class by class and reduced to the normalised vector
  // after the last class that uses them, so that memory does not grow with
  // the number of classes beyond the vectors themselves.
  bool keep = true;
  // Whether gradient modes will be asked for (more work: more threads).
  bool gradient = true;
  // The gradient modes in the shared order of gradient_block_shared
  // (gradient_pass.hpp): less work, values equal to rounding to those of
  // the plain evaluation and the same bits whatever the threads, the blocks
  // or the instruction set, but not the plain evaluation's bits.  Ignored
  // while a composition request is set (those passes keep the plain order).
  bool shared_gradient = false;
  // Told the likelihood pass's tasks (block and category) and classes as
  // they are done; null: nothing told.
  Progress* progress = nullptr;
};

// The inputs, copied by the engine (layouts as for the plain evaluation).
// The engine reads the patterns as one-byte codes: from `codes` when given
// (without keep read in place, so they must outlive the engine), otherwise
// from a copy of `patterns` it makes itself (every code above 255 read as
// 255: all codes of nchar or more are missing data alike).
// The table must be table_supported and the states non-negative; nchar
// 1 .. 20, ntaxa >= 2, nclass >= 1, ncatG >= 1.
struct EngineProblem {
  int nchar = 20;
  int ntaxa = 0;
  int npatt = 0;
  const int* patterns = nullptr;       // ntaxa x npatt, taxon-major
  const std::uint8_t* codes = nullptr; // or the same as bytes (then patterns is not read)
  const int* pattern_count = nullptr;  // npatt site counts
  const double* utreec = nullptr;      // ntaxa - 1 rows
  int nclass = 1;
  const double* nodefreqs = nullptr;   // as given; never written
  const double* weights = nullptr;
  const double* exchange = nullptr;
  int ncatG = 4;
  const double* probs = nullptr;       // the ncatG gamma categories
  const double* rates = nullptr;
};

class Engine {
 public:
  Engine(const EngineProblem& problem, const EngineOptions& options);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  void set_branch_length(int v, double length);                      // v < 2T - 2
  void set_categories(const double* probs, const double* rates);    // ncatG each
  void set_weights(const double* weights);                           // nclass
  void set_node_freq(int c, int v, const double* freqs);            // nchar; the root included

  // Patterns [p0, p1): ln L_i into pattern_lnl[i - p0].  gmode 1, 2 or 3
  // also adds, pattern after pattern, each pattern's terms of dS/db_v (and,
  // gmode >= 2, dS/dalpha, drates being the alpha derivatives of the
  // category rates; gmode 3 also dS/dw_c, without the -N) into gradient,
  // exactly as the plain evaluation does; the caller sets the slots first.
  // The root row's second child must be node 2T - 3 when p1 > p0.  A value
  // that is NaN or +inf throws lnl::Error (status 255) with the plain
  // evaluation's message (the pattern numbered in [0, npatt)).
  // With a composition request (set_composition_request), gmode 1, 2 or 3
  // also writes dS/df of every wanted vector into composition (one row of
  // nchar per wanted vector, in the order of (class, node)), the pattern
  // terms of [p0, p1) (composition_pass.hpp).
  // gradient_squares (gmode > 0, may be null): also adds, in the same order,
  // every pattern's n_i t^2 for each slot's pattern term t = d ln L_i / dx
  // (a weight slot's t: L_ic / L_i), the diagonal of the outer product of
  // the pattern gradients that a caller can use as a curvature estimate (for
  // a weight it is the exact curvature, -d2S/dw_c^2).
  // sum_block > 0: the sums of gradient and gradient_squares restart every
  // sum_block patterns (from p0), block b's into the slots from
  // b (2T - 1 + nclass) on, so that one pass over a range gives the sums of
  // its fixed blocks (the composition derivatives stay the range's).
  void evaluate(int gmode, int p0, int p1, const double* drates, double* pattern_lnl, double* gradient,
                double* composition = nullptr, double* gradient_squares = nullptr, int sum_block = 0);

  // The vectors whose composition derivatives the gradient modes make:
  // nclass x (2 ntaxa - 1) flags, the root's last in each class (null:
  // none).  While any is wanted, the gradient pass takes blocks of a size
  // fixed by the tree alone, so that their sums do not depend on the
  // threads or a requested block size.
  void set_composition_request(const char* wanted);
  // EngineOptions::shared_gradient from the next evaluation on.
  void set_shared_gradient(bool shared);
  int composition_rows() const;

  // The normalised vector of non-root node v in class c (made now if its
  // decomposition is pending).
  const double* normalised_freq(int c, int v);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace lnl::fast
