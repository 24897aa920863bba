// Groups of nodes, empirical compositions, node-frequency files.
#include "fit/node_groups.hpp"

#include <cstring>

#include "support/error.hpp"

namespace lnl {

// Turns a list of group names by node into groups of nodes, and derives from them the compositions
// that the fit is compared with. Nodes are visited in increasing number, so each group's list
// comes out sorted and groups are numbered by first appearance: "a - b a" gives a = {0, 3} and b =
// {2}. read_node_groups adds the file format and its checks on top.
std::vector<NodeGroup> node_groups(const std::vector<std::string>& group_of_node) {
  std::vector<NodeGroup> groups;
  for (std::size_t v = 0; v < group_of_node.size(); ++v) {
    const std::string& name = group_of_node[v];
    if (name == "-") continue;
    NodeGroup* g = nullptr;
    for (NodeGroup& h : groups)
      if (h.name == name) g = &h;
    if (g == nullptr) {
      groups.push_back({name, {}});
      // Taken after push_back, which may move the existing groups in memory.
      g = &groups.back();
    }
    g->nodes.push_back(static_cast<int>(v));
  }
  return groups;
}

std::vector<NodeGroup> read_node_groups(std::FILE* f, int nnode) {
  std::vector<std::string> names;
  // Room for 64 characters and the zero byte: reading one more than the 63 allowed shows a name
  // that is too long instead of splitting it in two.
  char word[65];
  int count = 0;
  while (std::fscanf(f, "%64s", word) == 1) {
    if (std::strlen(word) > 63) fail(1, "groups file: a group name is longer than 63 characters\n");
    // Surplus words are counted but not stored, so the message can give the true count.
    if (count++ < nnode) names.push_back(word);
  }
  if (count != nnode)
    fail(1, "groups file: %i words, %i expected (the group of every node, the root last)\n", count, nnode);
  std::vector<NodeGroup> groups = node_groups(names);
  if (groups.empty()) fail(1, "groups file: every node is held (\"-\"): no group to fit\n");
  return groups;
}

std::vector<double> empirical_composition(const NodeGroup& group, int ntaxa, const double* utreec,
                                          const int* patterns, const int* pattern_count, int npatt) {
  std::vector<int> tips;
  for (int v : group.nodes)
    if (v < ntaxa) tips.push_back(v);
  if (tips.empty()) {
    // The tips below the group's nodes (rows list children before parents).
    std::vector<char> below(2 * static_cast<std::size_t>(ntaxa) - 1, 0);
    for (int v : group.nodes) below[static_cast<std::size_t>(v)] = 1;
    // Row r describes node ntaxa + r. Going from the root's row down, a parent is handled before
    // its children, so one pass carries the marks to the tips.
    for (int r = ntaxa - 2; r >= 0; --r)
      if (below[static_cast<std::size_t>(ntaxa + r)] != 0)
        for (int side = 0; side < 2; ++side) below[static_cast<std::size_t>(utreec[4 * r + side])] = 1;
    for (int t = 0; t < ntaxa; ++t)
      if (below[static_cast<std::size_t>(t)] != 0) tips.push_back(t);
  }
  std::vector<double> counts(20, 0.0);
  for (int t : tips)
    for (int p = 0; p < npatt; ++p) {
      const int x = patterns[static_cast<std::size_t>(t) * npatt + p];
      // Codes outside 0 to 19 are missing data. Each pattern counts as many times as it has sites.
      if (x >= 0 && x < 20) counts[static_cast<std::size_t>(x)] += pattern_count[p];
    }
  double total = 0.0;
  for (double c : counts) total += c;
  // A group with no observed state keeps 20 zeros instead of dividing by zero.
  if (total > 0.0)
    for (double& c : counts) c = c / total;
  return counts;
}

std::string node_freqs_text(const std::vector<double>& nodefreqs) {
  std::string text;
  for (std::size_t at = 0; at + 20 <= nodefreqs.size(); at += 20) {
    for (int a = 0; a < 20; ++a) text += strprintf(a == 0 ? "%.17g" : " %.17g", nodefreqs[at + a]);
    text += "\n";
  }
  return text;
}

}  // namespace lnl
