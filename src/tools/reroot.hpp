// Moving the root of a utreec table to the middle of the branch above a
// chosen node, and the `reroot` program built on it.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace lnl {

// Where node v hangs in a table: its parent p, v's own branch length a, the
// sibling s and the sibling's branch length b.
struct ParentRecord {
  int parent;
  double length;
  int sibling;
  double sibling_length;
};

// Finds the row that lists `node`, searching from row max(0, node - ntaxa + 1)
// upward (no parent can sit in an earlier row of a valid table).  Throws
// lnl::Error(1, ...) when no row lists it.
ParentRecord find_parent(int ntaxa, const double* table, int node);

// Writes into `new_table` (ntaxa - 1 rows, not aliasing `old_table`) the
// table of the same unrooted tree rooted in the middle of the branch above
// `node`.  Tips keep their numbers; internal nodes are renumbered so that the
// result is again a valid table.  `old_table` must be valid (check_utreec) and
// `node` a non-root node of it (0 <= node <= 2*ntaxa - 3), ntaxa >= 2.
void reroot_table(int ntaxa, int node, const double* old_table, double* new_table);

// The program: args are the command-line arguments after the program name
// (`node ntaxa`, taken from the end).  Reads the table from `in` and prints
// the new one on `out` with "%i %i %f %f\n".  Every fault is thrown as
// lnl::Error with its message and status.
void run_reroot(const std::vector<std::string>& args, std::FILE* in, std::FILE* out);

}  // namespace lnl
