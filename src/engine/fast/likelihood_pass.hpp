// The likelihood pass: one span of patterns through the whole tree for one
// (class, rate category), computing the vectors of the span's distinct
// sub-patterns only.  A row forms its node vectors and at once the branch
// vectors above them (Kernels::node_branch), so only branch vectors are
// stored: a node's table lives from its row to its parent's row, in the
// slot the plan gives it, and its parent gathers its rows from there.
#pragma once

#include <cstddef>
#include <vector>

#include "engine/fast/class_tables.hpp"
#include "engine/fast/kernels.hpp"
#include "engine/fast/storage.hpp"
#include "engine/fast/subpatterns.hpp"
#include "engine/fast/tree_plan.hpp"

namespace lnl::fast {

// Where the branch vectors of every row live in a thread's buffer: the
// buffer is cut into tables, each row below the root takes a table while
// its node awaits its parent's row, and a table holds as many vectors as
// the largest row it serves in any span, so that memory (and the pages
// first touched) follows the sub-patterns rather than the span.
struct SlotLayout {
  std::vector<int> table;           // by row r below the root: its table
  std::vector<std::size_t> offset;  // by table, and one past the last: where it starts, in vectors
  int root = 0;                     // distinct sub-patterns at the root, at most
  std::vector<int> order;           // the rows in the order the pass takes them (memory_order)
  std::vector<int> from;            // a cut's subtrees: by subtree, and one past the last, where its rows start in order

  bool operator==(const SlotLayout&) const = default;
};

// The tables for the spans' rows, taken in the order that holds the fewest
// vectors at once (memory_order of the largest row of every span, so that
// the tables take less memory and more of them stay in the caches; the
// vectors are the same in any order), or in table order when that lays
// out fewer: a row takes, of
// the tables no waiting node holds, the smallest that is large enough, else
// the largest (grown), else a new one; its internal children's tables are
// then free.
SlotLayout layout_slots(const TreePlan& plan, const std::vector<BlockPlan>& spans);

// The layouts of a cut (TreeCut): the subtrees' rows, each subtree over the
// whole range (whole[j] its numbering), one subtree after the other in the
// order that holds the fewest vectors, a top writing its vectors to the
// CutVectors instead of a table; and the upper rows over the spans, the
// tops' vectors read from the CutVectors.
SlotLayout layout_subtrees(const TreePlan& plan, const TreeCut& cut, const std::vector<BlockPlan>& whole);
SlotLayout layout_upper(const TreePlan& plan, const TreeCut& cut, const std::vector<BlockPlan>& spans);

// The branch vectors above the tops of a cut's subtrees over the whole
// range, for every category.
struct CutVectors {
  int subtrees = 0;
  std::vector<std::size_t> offset;  // by k subtrees + j (category k, subtree j), and one past the last: in vectors
  AlignedDoubles vec;
  std::vector<double> scale;

  void resize(int nchar, int ncatG, const TreeCut& cut, const std::vector<BlockPlan>& whole) {
    subtrees = cut.subtrees();
    offset.assign(static_cast<std::size_t>(ncatG) * subtrees + 1, 0);
    for (int k = 0; k < ncatG; ++k)
      for (int j = 0; j < subtrees; ++j) {
        const std::size_t at = static_cast<std::size_t>(k) * subtrees + j;
        offset[at + 1] = offset[at] + static_cast<std::size_t>(whole[j].distinct[cut.top[j]]);
      }
    vec.reset(offset.back() * static_cast<std::size_t>(nchar));
    scale.assign(offset.back(), 0.0);
  }
  double* vectors(int nchar, int k, int j) {
    return vec.data() + offset[static_cast<std::size_t>(k) * subtrees + j] * static_cast<std::size_t>(nchar);
  }
  double* scales(int k, int j) { return scale.data() + offset[static_cast<std::size_t>(k) * subtrees + j]; }
};

// Bytes of a cut's vectors at most: every top's sub-patterns distinct.
inline std::size_t cut_bytes(int nchar, int ncatG, int subtrees, int count) {
  return static_cast<std::size_t>(ncatG) * static_cast<std::size_t>(subtrees) * static_cast<std::size_t>(count) *
         (static_cast<std::size_t>(nchar) + 1) * sizeof(double);
}

// Vectors of one (span, category) pruning pass, one per thread.
struct PruneWork {
  SlotLayout layout;
  AlignedDoubles vec;            // branch vectors above internal nodes, slot after slot (n each)
  std::vector<double> vecscale;  // their log scales
  std::vector<double> rootlik;   // scaled likelihoods of the root's sub-patterns
  std::vector<double> rootscale;

  void resize(int nchar, const SlotLayout& want) {
    if (layout == want && !rootlik.empty()) return;
    layout = want;
    const std::size_t total = want.offset.back();
    vec.reset(total * static_cast<std::size_t>(nchar));
    vecscale.assign(total, 0.0);
    rootlik.assign(static_cast<std::size_t>(want.root) + 1, 0.0);
    rootscale.assign(static_cast<std::size_t>(want.root) + 1, 0.0);
  }
};

// Bytes of one thread's PruneWork and NumberingWork per pattern of span
// capacity, at most (every slot as large as the span).
inline std::size_t prune_bytes_per_pattern(int nchar, int nslots) {
  return static_cast<std::size_t>(nslots) * (static_cast<std::size_t>(nchar) + 1) * sizeof(double) +
         2 * sizeof(double) + (static_cast<std::size_t>(nslots) + 4) * sizeof(int);
}

// The working memory the likelihood pass may use for its vectors unless
// told otherwise: enough for the whole alignment of most problems at one
// thread (200 taxa x 100,000 patterns), small against the machines it runs
// on.
inline constexpr std::size_t kDefaultSpanMemory = std::size_t{256} << 20;

// With several threads, each thread's tables are kept to about this size
// (but about kThreadSpanFloor patterns at least): longer spans share more
// sub-patterns, but every thread's tables are first touched at once and
// fewer tasks share out less evenly (the evaluation alone on 7 threads of
// a machine with 512 KiB of second-level cache a core, medians of 25: 200 x
// 20,000 in spans of 3,962 patterns 0.056 s, of 1,415 0.059 s, of 512 0.061
// s, in one span for each of the four categories 0.089 s; 100 x 10,000 x 10
// in spans of 3,300 patterns 0.087 s against 0.098 s in spans of 1,414).
inline constexpr std::size_t kThreadTables = std::size_t{8} << 20;
inline constexpr std::size_t kThreadSpanFloor = 512;

// Patterns per span.  requested > 0 is used as given; otherwise the span
// holds every pattern of the range unless the threads' vectors would pass
// `memory` bytes (0: kDefaultSpanMemory) or there are threads to feed: then
// the range is cut into the fewest spans that keep each thread's tables
// within kThreadTables, give every thread one and a half (span, category)
// tasks or more and fill the rounds of tasks to 85% or more.
// bytes_per_pattern bounds the vectors for `memory` (every slot as large as
// the span); table_bytes_per_pattern estimates a thread's tables for
// kThreadTables (the tables that memory_order holds at once: fewer).
int choose_span(int requested, int count, int threads, int ncatG, std::size_t bytes_per_pattern,
                std::size_t memory, std::size_t table_bytes_per_pattern);

// Scaled likelihoods s and log scales u of every pattern of the span for
// category k (pattern p0 + i at s[i], u[i]).
void prune_category(int nchar, const TreePlan& plan, const ClassTables& ct, const Kernels& kern, const BlockPlan& bp,
                    PruneWork& w, int k, double* s, double* u);

// The same for a cut: subtree j's rows over the whole range (bp = its
// numbering), the top's vectors into cv; or (j < 0) the upper rows of a
// span, the tops' vectors read from cv, and s and u as above.
void prune_cut(int nchar, const TreePlan& plan, const TreeCut& cut, const ClassTables& ct, const Kernels& kern,
               const BlockPlan& bp, PruneWork& w, int k, int j, CutVectors& cv, double* s, double* u);

}  // namespace lnl::fast
