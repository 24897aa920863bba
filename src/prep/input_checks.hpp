// Warnings about inputs that are read as specified but are probably not
// what the user meant: numeric files with more numbers than a run reads,
// root vectors that do not sum to 1, alignments mostly made of missing data
// and columns without any amino acid.  They go to a separate stream
// (standard error) and never change what a program does.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace lnl::prep {

// n with a "," between groups of three digits: 3080 -> "3,080".
std::string grouped(long long n);

// Counts the numbers (as by "%lf") left in `stream` up to the first text
// that is not one or the end.
long long count_remaining_numbers(std::FILE* stream);

// "<program>: warning: <role> holds N numbers; the first M are used: <what>".
// Nothing when extra is 0.
void warn_extra_numbers(std::FILE* err, const char* program, const char* role, long long used, long long extra,
                        const std::string& what);

// The missing data of an alignment's state codes (codes of 20 and more).
struct MissingData {
  long long cells = 0;
  long long missing = 0;
  int sites_without_amino_acid = 0;  // columns missing in every taxon
  int all_gap_sites = 0;             // of those, columns of gaps only
};
MissingData missing_data(int ntaxa, int nsite, const std::vector<int>& states);

// Warns when more than half of the cells are missing, and when some columns
// hold no amino acid at all.
void warn_missing_data(std::FILE* err, const char* program, const char* source, const MissingData& m);

// Warns for every class whose root vector (node 2*ntaxa - 2) sums to a value
// more than 1e-6 away from 1.
void warn_root_sums(std::FILE* err, const char* program, int ntaxa, int nclass, const std::vector<double>& freqs);

}  // namespace lnl::prep
