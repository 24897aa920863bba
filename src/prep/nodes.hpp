// The nodes of a utreec table as lnlprof numbers them: parent, branch
// length, children and the tips below each node; most recent common
// ancestors and clades.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace lnl::prep {

// The tree of a utreec table (tips 0 .. ntaxa-1, row r is node ntaxa + r,
// the root 2*ntaxa - 2), with the taxon names (without padding blanks) and,
// when it came from a Newick tree, the label of every internal node.
class NodeMap {
 public:
  // `table`: 4*(ntaxa-1) numbers that passed check_utreec.
  NodeMap(int ntaxa, const std::vector<double>& table, std::vector<std::string> names,
          std::vector<std::string> labels = {});

  int ntaxa() const { return ntaxa_; }
  int nnode() const { return 2 * ntaxa_ - 1; }
  int root() const { return 2 * ntaxa_ - 2; }
  int parent(int v) const { return parent_[static_cast<std::size_t>(v)]; }        // -1 for the root
  double length(int v) const { return length_[static_cast<std::size_t>(v)]; }     // branch above v
  const std::string& name(int tip) const { return names_[static_cast<std::size_t>(tip)]; }
  // The label of node v: empty for tips, the root, chain nodes and unlabelled clades.
  std::string label(int v) const;
  const std::vector<double>& table() const { return table_; }

  // The tips below v (v itself for a tip), in increasing order.
  std::vector<int> tips_below(int v) const;
  // v and every node below it, in increasing order.
  std::vector<int> clade(int v) const;
  // The most recent common ancestor of `tips` (at least one).
  int mrca(const std::vector<int>& tips) const;

  // The tip numbers of `names`, matched to the taxa's names.  Throws
  // lnl::Error(1, ...) naming an unknown or repeated name.
  std::vector<int> tips_named(const std::vector<std::string>& names) const;

 private:
  int ntaxa_;
  std::vector<double> table_;
  std::vector<std::string> names_;
  std::vector<std::string> labels_;
  std::vector<int> parent_;
  std::vector<double> length_;
};

// The tree of a run, read as lnlprof reads it: a Newick file matched to the
// names of an alignment (`names`, 10-character entries of 11 bytes), or a
// utreec table.  Throws the readers' messages.
NodeMap node_map_from_newick(std::FILE* tree, int ntaxa, const std::vector<char>& names);
NodeMap node_map_from_table(std::FILE* table, int ntaxa, const std::vector<char>& names, const char* source);

// The names table of an alignment read as lnlprof reads it.
std::vector<char> alignment_names(std::FILE* seqfile, int& ntaxa);

// A names table (11 bytes an entry) from names of at most 10 characters.
std::vector<char> names_table(const std::vector<std::string>& names);

// Names, one per line: the first word of every line that is not blank and
// does not start with "#" (so a name map of alnconv serves as well).
std::vector<std::string> parse_name_list(const std::string& text);

// Prints one line per node: number, parent, branch length, number of tips
// below, label, and the tips below (names separated by ","), tab-separated
// under a header line.
void print_node_table(std::FILE* out, const NodeMap& map);

}  // namespace lnl::prep
