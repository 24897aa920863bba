/*
 * Turns a binary tree table into parent links, branch lengths and labels, and answers questions
 * about ancestors and clades from them. A tree arrives as a Newick file or as a table of numbers,
 * with a names table of fixed-width entries; both routes end in the NodeMap constructor, which
 * derives the upward links once. Queries then walk down through the stored table (clade,
 * tips_below) or up through the parent links (mrca). Names given by a caller become tip numbers
 * through tips_named before mrca can use them.
 */
#include "prep/nodes.hpp"

#include <algorithm>
#include <map>

#include "formats/alignment.hpp"
#include "formats/newick.hpp"
#include "formats/utreec.hpp"
#include "support/error.hpp"

namespace lnl::prep {

namespace {

// Entry t starts at kNameStride * t and gives kNameLength characters. Trailing blanks go, inner
// ones stay; for an all-blank entry find_last_not_of gives npos, npos + 1 is 0, and the name
// becomes empty.
std::vector<std::string> trimmed_names(int ntaxa, const std::vector<char>& table) {
  std::vector<std::string> names;
  for (int t = 0; t < ntaxa; ++t) {
    std::string name(table.data() + kNameStride * t, kNameLength);
    name.erase(name.find_last_not_of(" ") + 1);
    names.push_back(name.substr(0, name.find('\0')));
  }
  return names;
}

}  // namespace

NodeMap::NodeMap(int ntaxa, const std::vector<double>& table, std::vector<std::string> names,
                 std::vector<std::string> labels)
    : ntaxa_(ntaxa), table_(table), names_(std::move(names)), labels_(std::move(labels)) {
  parent_.assign(static_cast<std::size_t>(nnode()), -1);
  length_.assign(static_cast<std::size_t>(nnode()), 0.0);
  // Row r holds two children, then their two branch lengths, and describes node ntaxa + r. With 3
  // taxa and rows (0, 1) and (2, 3), nodes 0 and 1 get parent 3, nodes 2 and 3 get parent 4. Node
  // 4, the root, is no row's child and keeps the -1 that ends the climb in mrca.
  for (int r = 0; r < ntaxa - 1; ++r) {
    for (int k = 0; k < 2; ++k) {
      const int child = utreec_child(table_[4 * static_cast<std::size_t>(r) + k]);
      parent_[static_cast<std::size_t>(child)] = ntaxa + r;
      length_[static_cast<std::size_t>(child)] = table_[4 * static_cast<std::size_t>(r) + 2 + k];
    }
  }
}

std::string NodeMap::label(int v) const {
  const int i = v - ntaxa_;
  if (i < 0 || i >= static_cast<int>(labels_.size())) return "";
  return labels_[static_cast<std::size_t>(i)];
}

std::vector<int> NodeMap::clade(int v) const {
  std::vector<int> nodes{v};
  // The vector is its own work list: children are appended while the loop runs, so it goes by
  // index, as push_back may move the elements.
  for (std::size_t k = 0; k < nodes.size(); ++k) {
    const int u = nodes[k];
    if (u >= ntaxa_) {
      const std::size_t row = static_cast<std::size_t>(u - ntaxa_);
      nodes.push_back(utreec_child(table_[4 * row]));
      nodes.push_back(utreec_child(table_[4 * row + 1]));
    }
  }
  std::sort(nodes.begin(), nodes.end());
  return nodes;
}

std::vector<int> NodeMap::tips_below(int v) const {
  std::vector<int> tips;
  for (int u : clade(v))
    if (u < ntaxa_) tips.push_back(u);
  return tips;
}

int NodeMap::mrca(const std::vector<int>& tips) const {
  // Every node on the path from the first tip to the root, then the lowest
  // of them that lies above every other tip.
  std::vector<int> depth_of(static_cast<std::size_t>(nnode()), -1);
  std::vector<int> path;
  for (int v = tips.at(0); v >= 0; v = parent(v)) path.push_back(v);
  for (std::size_t k = 0; k < path.size(); ++k) depth_of[static_cast<std::size_t>(path[k])] = static_cast<int>(k);
  // Positions in path grow towards the root, so the largest meeting point covers all tips. With
  // path 0, 3, 4, a tip 1 below node 3 meets it at position 1 and the answer is node 3.
  std::size_t lowest = 0;
  for (int tip : tips) {
    int v = tip;
    while (depth_of[static_cast<std::size_t>(v)] < 0) v = parent(v);
    lowest = std::max(lowest, static_cast<std::size_t>(depth_of[static_cast<std::size_t>(v)]));
  }
  return path[lowest];
}

std::vector<int> NodeMap::tips_named(const std::vector<std::string>& names) const {
  std::map<std::string, int> number;
  for (int t = 0; t < ntaxa_; ++t) number.emplace(names_[static_cast<std::size_t>(t)], t);
  std::vector<int> tips;
  std::vector<char> seen(static_cast<std::size_t>(ntaxa_), 0);
  for (const std::string& name : names) {
    const auto found = number.find(name);
    if (found == number.end()) fail(1, "taxon %s is not among the %d taxa\n", name.c_str(), ntaxa_);
    if (seen[static_cast<std::size_t>(found->second)]++) fail(1, "taxon %s is given twice\n", name.c_str());
    tips.push_back(found->second);
  }
  if (tips.empty()) fail(1, "no taxa given\n");
  return tips;
}

std::vector<char> alignment_names(std::FILE* seqfile, int& ntaxa) {
  CharAlignment a = read_seqc(seqfile);
  ntaxa = a.ntaxa;
  if (ntaxa < 2) fail(1, "seqfile: at least 2 taxa needed, the header gives %i\n", ntaxa);
  return std::move(a.names);
}

std::vector<char> names_table(const std::vector<std::string>& names) {
  // The blanks added below fill only kNameLength characters, so the rest of each stride stays NUL.
  std::vector<char> table(names.size() * kNameStride, '\0');
  for (std::size_t t = 0; t < names.size(); ++t) {
    if (names[t].size() > static_cast<std::size_t>(kNameLength))
      fail(1, "names: %s is longer than %d characters\n", names[t].c_str(), kNameLength);
    std::string padded = names[t];
    padded.resize(kNameLength, ' ');
    std::copy(padded.begin(), padded.end(), table.begin() + static_cast<std::ptrdiff_t>(t * kNameStride));
  }
  return table;
}

std::vector<std::string> parse_name_list(const std::string& text) {
  std::vector<std::string> names;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    // Moved on before the checks, so that continue cannot loop on the same line.
    at = end + 1;
    const std::size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos || line[first] == '#') continue;
    const std::size_t last = line.find_first_of(" \t\r", first);
    names.push_back(line.substr(first, last == std::string::npos ? std::string::npos : last - first));
  }
  return names;
}

NodeMap node_map_from_newick(std::FILE* tree, int ntaxa, const std::vector<char>& names) {
  // read_treecs takes a writable names pointer; the copy keeps the caller's table unchanged.
  std::vector<char> copy = names;
  std::vector<double> table(4 * static_cast<std::size_t>(ntaxa - 1));
  std::vector<std::string> labels = read_treecs(tree, ntaxa, copy.data(), table.data(), true);
  return NodeMap(ntaxa, table, trimmed_names(ntaxa, names), std::move(labels));
}

NodeMap node_map_from_table(std::FILE* file, int ntaxa, const std::vector<char>& names, const char* source) {
  std::vector<double> table(4 * static_cast<std::size_t>(ntaxa - 1));
  const int got = read_utreec(file, ntaxa, table.data());
  // Checked before check_utreec, since entries that were not read are still 0.0 and would look
  // like data. 4 taxa need 12 numbers.
  if (got != 4 * (ntaxa - 1))
    fail(1, "%s holds only %d of the %d numbers of a table for %d taxa\n", source, got, 4 * (ntaxa - 1), ntaxa);
  check_utreec(ntaxa, table.data(), source);
  return NodeMap(ntaxa, table, trimmed_names(ntaxa, names));
}

void print_node_table(std::FILE* out, const NodeMap& map) {
  std::fprintf(out, "node\tparent\tlength\tntips\tlabel\ttips\n");
  for (int v = 0; v < map.nnode(); ++v) {
    const std::vector<int> tips = map.tips_below(v);
    // The root has no branch above it: its parent is -1 and its length a mere 0.0, hence the
    // dashes.
    if (v == map.root())
      std::fprintf(out, "%d\t-\t-\t%zu\t%s\t", v, tips.size(), map.label(v).c_str());
    else
      std::fprintf(out, "%d\t%d\t%.10f\t%zu\t%s\t", v, map.parent(v), map.length(v), tips.size(),
                   map.label(v).c_str());
    for (std::size_t k = 0; k < tips.size(); ++k)
      std::fprintf(out, "%s%s", k ? "," : "", map.name(tips[k]).c_str());
    std::fputc('\n', out);
  }
}

}  // namespace lnl::prep
