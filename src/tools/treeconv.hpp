// The `treeconv` program: converts the first Newick tree of a file into a
// utreec table file and prints the names table and the internal-node labels.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace lnl {

// Reads the names of a sequence-file header from `in`: two integers as by
// "%i %i" (taxa, sites), the rest of that line, then the first 10 bytes of
// each of the next ntaxa lines, whatever they are, skipping the rest of each
// line.  Sets `ntaxa` and returns the names table (11 bytes per taxon, the
// last one zero; empty when ntaxa <= 0).  Throws lnl::Error(1, ...) when the
// header lacks its two numbers, or when input ends before the header's line
// feed or inside a name.
std::vector<char> read_header_names(std::FILE* in, int& ntaxa);

// The program: args are the command-line arguments after the program name
// (`treefile outfile ntaxa`, taken from the end).  `in` is read only in header
// mode (ntaxa <= 0); names and labels go to `out`.  Every fault is thrown as
// lnl::Error with its message and status.
void run_treeconv(const std::vector<std::string>& args, std::FILE* in, std::FILE* out);

}  // namespace lnl
