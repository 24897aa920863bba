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

// True when the table is one the fast evaluation handles: every child number
// a whole node number below 2 ntaxa - 2 read by truncation, every non-root
// node the child of exactly one row, internal children before their parents.
// (The plain evaluation assumes as much; other tables go to it.)
bool table_supported(int ntaxa, const double* utreec);

// True when no state code is negative.
bool states_supported(int ntaxa, int npatt, const int* patterns);

}  // namespace lnl::fast
