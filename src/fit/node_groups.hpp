// Groups of nodes whose composition lnlfit fits: the groups file, the
// empirical composition of a group, and the node-frequency file of a fit.
//
// Groups file: 2 ntaxa - 1 words separated by blanks or line feeds, the
// group of node 0, 1, ..., the root last (the numbering of the tree
// table); a word is a group's name, "-" a node whose vectors are held as
// read.  The root is a group of its own or tied to another by its name.
// Groups are numbered in the order of their first node.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace lnl {

struct NodeGroup {
  std::string name;
  std::vector<int> nodes;  // increasing
};

// The groups of a list naming the group of every node ("-": held).
std::vector<NodeGroup> node_groups(const std::vector<std::string>& group_of_node);

// Reads a groups file for a tree of nnode nodes.  Throws lnl::Error(1, ...)
// for a count of words other than nnode, a word longer than 63 characters,
// or a file in which every node is "-".
std::vector<NodeGroup> read_node_groups(std::FILE* f, int nnode);

// The amino-acid composition of a group: the frequencies of the 20 states
// among the sequences of the group's tips or, for a group without a tip, of
// the tips below its nodes; missing data not counted, nothing added (an
// amino acid never seen has frequency 0).  patterns: ntaxa x npatt,
// taxon-major, with their counts; utreec: the tree table.
std::vector<double> empirical_composition(const NodeGroup& group, int ntaxa, const double* utreec,
                                          const int* patterns, const int* pattern_count, int npatt);

// The text of a node-frequency file (lnlprof -f): one line per class and
// node, class by class, 20 numbers written with "%.17g" so that they read
// back as the same doubles.
std::string node_freqs_text(const std::vector<double>& nodefreqs);

}  // namespace lnl
