// Test helpers for the tree tools: random Newick trees with known splits,
// parsing of utreec text, and an independent check of a table's invariants
// and of the unrooted tree it describes.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace lnl::test {

// A rooted tree as generated: node 0 .. ntips-1 are the tips, the others
// internal nodes with two or more children; root is the last node.
struct GenTree {
  struct Node {
    std::vector<int> children;
    double length = 0.1;     // branch above the node
    bool has_length = true;  // written with ":length" in the Newick text
    std::string label;
  };
  int ntips = 0;
  std::vector<Node> nodes;
  std::vector<std::string> names;  // tip names, at most 10 characters
  int root() const { return static_cast<int>(nodes.size()) - 1; }
};

// Branch lengths are drawn as multiples of `grid` (1 .. max_steps of them),
// so that they print exactly with few decimals.
struct GenOptions {
  double multifurcation = 0.2;  // chance that a new node gets 3 to 5 children
  double caterpillar = 0.3;     // chance that a tree grows by always joining the newest clade
  double no_length = 0.1;       // chance that a child is written without ":length"
  double label = 0.3;           // chance that a clade gets a label
  double grid = 1e-6;
  int max_steps = 2000000;
};

inline GenTree random_tree(std::mt19937_64& rng, int ntips, const GenOptions& opt = GenOptions()) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  auto pick = [&](int n) { return static_cast<int>(std::uniform_int_distribution<int>(0, n - 1)(rng)); };
  GenTree t;
  t.ntips = ntips;
  t.nodes.resize(ntips);
  char name[32];
  for (int i = 0; i < ntips; ++i) {
    // Every third name has the full 10 characters.
    std::snprintf(name, sizeof name, i % 3 == 0 ? "tx%08d" : "t%d", i);
    t.names.push_back(name);
  }
  const bool caterpillar = u(rng) < opt.caterpillar;
  std::vector<int> pool(ntips);
  for (int i = 0; i < ntips; ++i) pool[i] = i;
  std::shuffle(pool.begin(), pool.end(), rng);
  while (pool.size() > 1) {
    int k = u(rng) < opt.multifurcation ? 3 + pick(3) : 2;
    k = std::min<int>(k, static_cast<int>(pool.size()));
    GenTree::Node node;
    for (int j = 0; j < k; ++j) {
      const int at = caterpillar && j == 0 ? static_cast<int>(pool.size()) - 1 : pick(static_cast<int>(pool.size()));
      node.children.push_back(pool[at]);
      pool.erase(pool.begin() + at);
    }
    if (u(rng) < opt.label) {
      std::snprintf(name, sizeof name, "n%zu", t.nodes.size());
      node.label = name;
    }
    t.nodes.push_back(node);
    pool.push_back(static_cast<int>(t.nodes.size()) - 1);
  }
  for (auto& n : t.nodes) {
    n.has_length = u(rng) >= opt.no_length;
    n.length = n.has_length ? (1 + pick(opt.max_steps)) * opt.grid : 0.1;
  }
  return t;
}

inline void append_newick(const GenTree& t, int v, std::string& out) {
  const GenTree::Node& n = t.nodes[v];
  if (v < t.ntips) {
    out += t.names[v];
  } else {
    out += '(';
    for (std::size_t j = 0; j < n.children.size(); ++j) {
      if (j > 0) out += ',';
      append_newick(t, n.children[j], out);
    }
    out += ')';
    out += n.label;
  }
  if (v != t.root() && n.has_length) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, ":%.6f", n.length);
    out += buffer;
  }
}

inline std::string newick(const GenTree& t) {
  std::string out;
  append_newick(t, t.root(), out);
  return out + ";\n";
}

// Numbers of a text, read with strtod one after another.
inline std::vector<double> parse_numbers(const std::string& text) {
  std::vector<double> v;
  const char* p = text.c_str();
  for (;;) {
    char* end = nullptr;
    const double x = std::strtod(p, &end);
    if (end == p) break;
    v.push_back(x);
    p = end;
  }
  return v;
}

// Lines of "\"name\"\n" as printed by treeconv, without the quotes.
inline std::vector<std::string> quoted_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    std::string line = text.substr(at, end - at);
    if (line.size() >= 2 && line.front() == '"' && line.back() == '"') line = line.substr(1, line.size() - 2);
    lines.push_back(line);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return lines;
}

// Empty when the table (4*(ntaxa-1) numbers) is a valid rooted binary tree
// in the system's numbering, else a description of the first fault.
inline std::string table_fault(int ntaxa, const std::vector<double>& table) {
  if (static_cast<int>(table.size()) != 4 * (ntaxa - 1)) return "wrong size";
  const int nnodes = 2 * ntaxa - 1;
  std::vector<int> seen(nnodes, 0);
  for (int r = 0; r < ntaxa - 1; ++r) {
    const double c1 = table[4 * r], c2 = table[4 * r + 1];
    for (double c : {c1, c2}) {
      if (c != std::floor(c) || c < 0 || c >= nnodes - 1) return "row " + std::to_string(r) + ": bad child";
      if (c >= ntaxa + r) return "row " + std::to_string(r) + ": child after its parent";
      ++seen[static_cast<int>(c)];
    }
    if (!(c1 < c2)) return "row " + std::to_string(r) + ": children not in increasing order";
  }
  for (int v = 0; v < nnodes - 1; ++v)
    if (seen[v] != 1) return "node " + std::to_string(v) + " listed " + std::to_string(seen[v]) + " times";
  if (ntaxa >= 2 && table[4 * (ntaxa - 2) + 1] != 2 * ntaxa - 3) return "root check fails";
  return "";
}

// A split as the tip set on the side without tip 0 (trees of up to
// kMaxTips tips; fixed size keeps the checks fast in unoptimised builds).
constexpr int kMaxTips = 256;
using Split = std::array<std::uint64_t, kMaxTips / 64>;

class SplitBuilder {
 public:
  explicit SplitBuilder(int ntips) : ntips_(ntips) {}
  static Split empty() { return Split{}; }
  static Split tip(int i) {
    Split s{};
    s[i / 64] |= std::uint64_t{1} << (i % 64);
    return s;
  }
  static void add(Split& into, const Split& other) {
    for (std::size_t w = 0; w < into.size(); ++w) into[w] |= other[w];
  }
  Split normal(Split s) const {
    if (s[0] & 1) {
      for (std::size_t w = 0; w < s.size(); ++w) {
        const int bits = std::clamp(ntips_ - 64 * static_cast<int>(w), 0, 64);
        const std::uint64_t mask = bits == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
        s[w] = ~s[w] & mask;
      }
    }
    return s;
  }

 private:
  int ntips_;
};

// Edge lengths of the unrooted tree by split, sorted by split: every branch
// adds its length to the split it defines, so the two branches at the root
// add up to one edge.
struct SplitLength {
  Split split;
  double length;
};
using SplitLengths = std::vector<SplitLength>;

inline SplitLengths merge_splits(SplitLengths branches) {
  std::sort(branches.begin(), branches.end(),
            [](const SplitLength& a, const SplitLength& b) { return a.split < b.split; });
  SplitLengths out;
  for (const SplitLength& b : branches) {
    if (!out.empty() && out.back().split == b.split)
      out.back().length += b.length;
    else
      out.push_back(b);
  }
  return out;
}

inline SplitLengths table_splits(int ntaxa, const std::vector<double>& table) {
  SplitBuilder b(ntaxa);
  std::vector<Split> below(2 * ntaxa - 1, SplitBuilder::empty());
  for (int i = 0; i < ntaxa; ++i) below[i] = SplitBuilder::tip(i);
  SplitLengths branches;
  for (int r = 0; r < ntaxa - 1; ++r) {
    for (int f = 0; f < 2; ++f) {
      const int c = static_cast<int>(table[4 * r + f]);
      SplitBuilder::add(below[ntaxa + r], below[c]);
      branches.push_back({b.normal(below[c]), table[4 * r + 2 + f]});
    }
  }
  return merge_splits(std::move(branches));
}

// The same for a generated tree, with the tips numbered by `tip_number`.
inline SplitLengths gen_splits(const GenTree& t, const std::vector<int>& tip_number) {
  SplitBuilder b(t.ntips);
  std::vector<Split> below(t.nodes.size(), SplitBuilder::empty());
  for (int i = 0; i < t.ntips; ++i) below[i] = SplitBuilder::tip(tip_number[i]);
  SplitLengths branches;
  for (int v = t.ntips; v <= t.root(); ++v)  // children are created before parents
    for (int c : t.nodes[v].children) {
      SplitBuilder::add(below[v], below[c]);
      branches.push_back({b.normal(below[c]), t.nodes[c].length});
    }
  return merge_splits(std::move(branches));
}

// Empty when both hold the same splits with lengths within `tolerance`,
// ignoring splits of length 0 in `a` when `drop_zero_in_a` (the chain edges of
// a resolved multifurcation).
inline std::string compare_splits(const SplitLengths& a, const SplitLengths& b, double tolerance,
                                  bool drop_zero_in_a = false) {
  std::size_t j = 0;
  for (const SplitLength& x : a) {
    if (drop_zero_in_a && x.length == 0) continue;
    if (j == b.size() || b[j].split != x.split) return "the trees differ in their splits";
    if (std::fabs(b[j].length - x.length) > tolerance)
      return "edge length " + std::to_string(x.length) + " became " + std::to_string(b[j].length);
    ++j;
  }
  if (j != b.size()) return "the second tree has more splits";
  return "";
}

}  // namespace lnl::test
