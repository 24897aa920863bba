// The tree as the fast engine walks it: the rows of the table in order, the
// branch length above every node, and where each internal node's vectors
// live while the pruning pass needs them.
#pragma once

#include <cstddef>
#include <vector>

namespace lnl::fast {

struct TreePlan {
  int ntaxa = 0;
  int nrow = 0;
  std::vector<int> child;      // 2 per row
  std::vector<double> length;  // branch length above node v (v < 2T - 2)
  std::vector<int> row_of;     // by node v < 2T - 2: 2 r + side of the row entry that names it
  std::vector<int> slot;       // vector slot of internal node ntaxa + r, by r
  int nslots = 0;
  // The gradient pass's way down from the root: the rows below the root in
  // the order that uses their outside vectors (outside_rows), each row's
  // outside vectors' slot (outside_slot, by row; -1 for the root) and the
  // number of slots.  A slot is taken when the parent's row makes the
  // vectors and given back once the row has used them; at each row the
  // child of fewer tips goes on first while the other waits, so that about
  // log2 T slots suffice.
  std::vector<int> outside_rows;
  std::vector<int> outside_slot;
  int outside_slots = 0;
};

// The plan of a table (table_supported).  reuse_slots: a node's vectors
// take over a slot whose node's parent row is done (the likelihood pass,
// which keeps a node's branch vectors until its parent's row has read
// them); otherwise every internal node keeps its own slot r (the gradient
// pass, which reads them again on the way down).
TreePlan make_plan(int ntaxa, const double* utreec, bool reuse_slots = true);

// An order of the rows (children before parents, the root last) in which
// a pass that holds every row's output, need[r] vectors, from its row to
// its parent's row holds the fewest at once: at each row, the child whose
// subtree holds more at its peak (counting the other child's output held
// meanwhile) goes first, as in the register allocation of expression
// trees.  Ties keep the table's order of the children.
std::vector<int> memory_order(const TreePlan& plan, const std::vector<std::size_t>& need);

// The most rows' outputs held at once in memory_order when every row needs
// the same (the root's own output counted): about log2 T on balanced trees
// and 2 on a caterpillar, where the table's order can need up to T - 1
// slots.
int memory_order_tables(const TreePlan& plan);

// Subtrees low in the tree that threads can take whole: each is computed
// over every pattern of the range by one task (its sub-patterns shared over
// the whole range, as in one span), and the rows above them, the upper
// rows (whose sub-patterns are nearly all distinct), in spans of patterns
// as usual.  A subtree is a node of at most `most_tips` tips (and at least
// two) whose parent has more; the root row is always an upper row.
struct TreeCut {
  std::vector<int> part;   // by row: its subtree, or -1 for an upper row
  std::vector<int> top;    // by subtree: its top row (the row of the subtree's node)
  std::vector<int> rows;   // the rows of every subtree, subtree after subtree, each in table order
  std::vector<int> first;  // by subtree, and one past the last: where its rows start in `rows`
  std::vector<int> upper;  // the upper rows in table order (the root's last)

  int subtrees() const { return static_cast<int>(top.size()); }
};

TreeCut cut_tree(const TreePlan& plan, int most_tips);

// True when the table is one the fast evaluation handles: every child number
// a whole node number below 2 ntaxa - 2 read by truncation, every non-root
// node the child of exactly one row, internal children before their parents.
// (The plain evaluation assumes as much; other tables go to it.)
bool table_supported(int ntaxa, const double* utreec);

// True when no state code is negative.
bool states_supported(int ntaxa, int npatt, const int* patterns);

}  // namespace lnl::fast
