// The utreec table: ntaxa - 1 rows of (child1, child2, bl1, bl2) as doubles,
// row r being internal node ntaxa + r and the last row the root, with its
// two text forms.
#pragma once

#include <cstdio>

namespace lnl {

// The node number held in a child field: truncated toward zero.  Values
// outside int's range and NaN give -1 (no table that passes check_utreec
// holds such values).
int utreec_child(double value);

// Writes rows 0 .. ntaxa-2, each with row_format applied to
// (int child1, int child2, double bl1, double bl2).  Nothing for ntaxa < 2.
void write_utreec(std::FILE* stream, int ntaxa, const double* table, const char* row_format);

// write_utreec with "%i %i %.10f %.10f\n".
void pr_utreec(std::FILE* stream, int ntaxa, const double* table);

// Row format of the rerooting tool.
inline constexpr const char* kRerootRowFormat = "%i %i %f %f\n";
inline constexpr const char* kUtreecRowFormat = "%i %i %.10f %.10f\n";

// Reads 4*(ntaxa-1) numbers as by "%lf" into table, in order; stops at the
// first that cannot be read and returns how many were read (the caller
// reports a short table with its own message).  Reads nothing for ntaxa < 2.
int read_utreec(std::FILE* stream, int ntaxa, double* table);

// Checks the invariants the tree recursions rely on: every child number is a
// node 0 .. 2*ntaxa-3 (after truncation), every non-root node is the child of
// exactly one row, and every internal child's row comes before its parent's.
// The order of the two children within a row is not checked.  Throws
// lnl::Error(1, ...) with one line that starts with source (e.g.
// "utreecfile") and names the row.
void check_utreec(int ntaxa, const double* table, const char* source);

}  // namespace lnl
