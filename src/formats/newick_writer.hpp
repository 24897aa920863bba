// The tree of a utreec table written as Newick text.
#pragma once

#include <string>

namespace lnl {

// The rooted tree of table (ntaxa - 1 rows, checked as by check_utreec) as
// one line of Newick text ending in ";" and a line feed: tips named by the
// names table (ntaxa entries of 11 bytes, trailing blanks dropped), every
// branch length printed with "%.17g" (read back by strtod to the same
// double); of two internal children the one with the larger number comes
// first, otherwise the children come in table order.  Nothing else is
// written: no internal labels, no root length.
//
// The Newick reader (treecs) numbers internal nodes clade by clade in
// breadth-first order, downward from 2 ntaxa - 2, the children of a clade in
// text order.  Internal children written in decreasing number therefore read back as
// the same table whenever the table is numbered that way, as every table
// converted from Newick is; a table numbered otherwise (by reroot, or by
// hand) reads back with other internal numbers.
std::string utreec_newick(int ntaxa, const double* table, const char* names);

}  // namespace lnl
