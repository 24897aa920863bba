// Newick text to utreec table: reading the first tree of a file, scanning
// its clades, numbering tips and internal nodes (multifurcations become
// chains of binary nodes joined by branches of length 0).
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace lnl {

// Reads the tree text: blanks, tabs, line feeds and carriage returns dropped,
// [comments] dropped, up to and including the first ";".  text receives the
// bytes stored (ending with ";").  Returns the number of bytes stored counting
// the ";" and a terminating zero byte (text.size() + 1), -1 when the stream
// ends (or holds a byte 0xFF) before a ";", -2 when it ends inside a
// comment, -3 as soon as the first character kept is not "(" (nothing
// further is read), -4 at the first NUL byte.
long read_tree(std::FILE* stream, std::string& text);

// Scans one child of a clade: start is the child's first character, end the
// position of the clade's closing ")".  Sets next to the start of the
// following child (after the "," or after end), label_start/label_end to the
// child's name or label as the half-open range [label_start, label_end)
// (label_start == start for a tip), and returns the branch length (strtod of
// the text after ":", 0.1 when there is no ":").
double get_dlist(const std::string& text, std::size_t start, std::size_t end, std::size_t& next,
                 std::size_t& label_start, std::size_t& label_end);

// Converts the tree text (as read by read_tree) into table (4*(ntaxa-1)
// doubles).  match_names: tip names (cut or blank-padded to 10 characters)
// are looked up in names (ntaxa entries of 11 bytes); otherwise they are
// written into names in the order the conversion meets them.  Returns the
// ntaxa-2 labels of the internal non-root nodes: entry i is the label of node
// ntaxa + i (empty for chain nodes and unlabelled clades).
// Throws lnl::Error(1, ...): "treecs: unable to find %s among taxa\n", or a
// "treefile: ..." message for a tree that cannot be represented.
std::vector<std::string> treecs(int ntaxa, const std::string& text, char* names, double* table,
                                bool match_names);

// Throws the "treefile: ..." message for a result of read_tree that is not a
// tree text (the stream ended before ";" or inside a comment, the text does
// not start with "(", a NUL byte).
void check_tree_read(long stored);

// read_tree, throwing "treefile: ..." when the stream ends before ";" or
// inside a comment.  Returns the tree text.
std::string read_tree_text(std::FILE* stream);

// read_tree and treecs, throwing "treefile: ..." when the stream ends before
// ";" or inside a comment.  Returns the labels.
std::vector<std::string> read_treecs(std::FILE* stream, int ntaxa, char* names, double* table, bool match_names);

// read_treecs with the labels dropped.
void read_treecsnl(std::FILE* stream, int ntaxa, char* names, double* table, bool match_names);

}  // namespace lnl
