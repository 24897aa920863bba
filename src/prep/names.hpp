// Taxon names for the strict format: unique names of at most 10 characters
// made from arbitrary ones, the two-column map between them, and the
// renaming of the tips of a Newick tree through that map.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace lnl::prep {

// The short names of `originals`, in order:
//  1. every character that is not printable ASCII, or is one of
//     ( ) [ ] , : ; ' " (characters that a tree or the strict format cannot
//     carry in a name), becomes "_"; an empty name becomes "seq";
//  2. the result, cut to its first 10 characters, is the name unless an
//     earlier taxon has it already;
//  3. otherwise the name is the result cut shorter and followed by "_" and
//     the smallest number from 2 up that makes it unique ("Ref.H.BE_2").
std::vector<std::string> short_names(const std::vector<std::string>& originals);

struct NameMap {
  std::vector<std::string> short_names;
  std::vector<std::string> originals;
};

// One line per taxon: the short name, a tab, the original name.
void write_name_map(std::FILE* out, const NameMap& map);

// Reads a map written by write_name_map: on every line the first word, then
// (after one tab, or blanks) the rest of the line.  Blank lines and lines
// starting with "#" are skipped.  Throws lnl::Error(1, ...) for a line
// without a second column and for a name given twice in either column.
NameMap parse_name_map(const std::string& text, const std::string& source);

// Replaces the name of every tip of every tree in `newick` (the name after
// a "(" or a ","; internal labels, branch lengths and [comments] are kept
// as they are) by its partner in the map: original to short, or short to
// original when `to_original`.  Names that need it are written in quotes.
// Throws lnl::Error(1, ...) naming the first tip that the map lacks.
std::string rename_tree_tips(const std::string& newick, const NameMap& map, bool to_original, int& renamed);

}  // namespace lnl::prep
