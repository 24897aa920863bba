// Node-frequency files for the common designs: amino-acid compositions of
// groups of sequences put on the nodes of a tree, class by class.
#pragma once

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "prep/nodes.hpp"

namespace lnl::prep {

using Counts = std::array<double, 20>;   // amino acids in the order ARNDCQEGHILKMFPSTWYV
using Profile = std::array<double, 20>;

// The amino-acid counts of every taxon (state codes 0..19 of an alignment
// read as lnlprof reads it; every other code is not counted).
std::vector<Counts> taxon_counts(int ntaxa, int nsite, const std::vector<int>& states);

// (counts + pseudocount) / their sum, amino acid by amino acid.  Throws
// lnl::Error(1, ...) when the sum is 0.
Profile composition(const Counts& counts, double pseudocount);

// One class of a frequency file: a vector for every node.
using ClassFreqs = std::vector<Profile>;

// Every node: the composition of all sequences.
ClassFreqs flat_class(const NodeMap& tree, const std::vector<Counts>& counts, double pseudocount);
// The nodes of the clade below `clade_root` (itself included): the
// composition of the clade's sequences; every other node, the root included:
// that of the other sequences.
ClassFreqs clade_class(const NodeMap& tree, const std::vector<Counts>& counts, double pseudocount, int clade_root);
// Every node: the composition of the sequences of the tips below it (a tip:
// its own sequence; the root: all sequences).
ClassFreqs below_class(const NodeMap& tree, const std::vector<Counts>& counts, double pseudocount);
// Every node: `profile`.
ClassFreqs profile_class(const NodeMap& tree, const Profile& profile);

// Profiles, 20 numbers each (any white space between them), each divided
// by its sum.  Throws lnl::Error(1, ...) for a count of numbers that is not
// a multiple of 20, text that is not a number, and entries that are not
// positive and finite.
std::vector<Profile> parse_profiles(const std::string& text, const std::string& source);

// Refuses a class in which a non-root node has a zero frequency (lnlprof
// needs them positive): the message names the class, node and amino acid.
void check_positive(const std::vector<ClassFreqs>& classes, int root);

// One line of 20 frequencies ("%.10f") per node, class after class.
void write_freqs(std::FILE* out, const std::vector<ClassFreqs>& classes);

}  // namespace lnl::prep
