// The tree of a utreec table written as Newick text.
#pragma once

#include <string>

namespace lnl {

// The rooted tree of table (ntaxa - 1 rows, checked as by check_utreec) as
// one line of Newick text ending in ";" and a line feed: tips named by the
// names table (ntaxa entries of 11 bytes, trailing blanks dropped), every
// branch length printed with "%.17g" (read back by strtod to the same
// double), children in table order.  Nothing else is written: no internal
// labels, no root length.
std::string utreec_newick(int ntaxa, const double* table, const char* names);

}  // namespace lnl
