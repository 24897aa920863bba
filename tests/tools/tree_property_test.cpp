// Random trees through treeconv and then reroot on every node: every table is
// valid, passes the root check, and describes the generated unrooted tree
// (splits and edge lengths, computed here independently of the tools).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "support/error.hpp"
#include "support/test_support.hpp"
#include "tools/reroot.hpp"
#include "tools/treeconv.hpp"
#include "tree_test_util.hpp"

namespace lnl {
namespace {

using namespace lnl::test;

// Standard output of an in-process run, captured in memory.
class MemoryOut {
 public:
  MemoryOut() : stream_(open_memstream(&data_, &size_)) {}
  ~MemoryOut() {
    if (stream_ != nullptr) std::fclose(stream_);
    std::free(data_);
  }
  std::FILE* stream() { return stream_; }
  std::string text() {
    std::fclose(stream_);
    stream_ = nullptr;
    return std::string(data_, size_);
  }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* stream_;
};

std::string reroot_in_process(int node, int ntaxa, const std::string& table_text) {
  std::FILE* in = fmemopen(const_cast<char*>(table_text.data()), table_text.size(), "r");
  MemoryOut out;
  run_reroot({std::to_string(node), std::to_string(ntaxa)}, in, out.stream());
  std::fclose(in);
  return out.text();
}

// The program, checked byte for byte against the library function.
std::string reroot_program(int node, int ntaxa, const std::string& table_text) {
  const RunResult r = run_program(reroot_path(), {std::to_string(node), std::to_string(ntaxa)}, table_text);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, reroot_in_process(node, ntaxa, table_text)) << "node " << node;
  return r.out;
}

struct Conversion {
  std::string stdout_text;
  std::string table_text;
};

// Collecting mode, in process.
Conversion convert_in_process(const TempDir& dir, const GenTree& t) {
  const std::string tree_path = dir.write("tree.tre", newick(t));
  const std::string out_path = dir.file("out.utreec");
  MemoryOut out;
  run_treeconv({tree_path, out_path, std::to_string(t.ntips)}, stdin, out.stream());
  return {out.text(), read_file(out_path)};
}

// Header mode, through the program, with the taxa in a shuffled order.
Conversion convert_program(const TempDir& dir, const GenTree& t, std::mt19937_64& rng) {
  std::vector<std::string> order = t.names;
  std::shuffle(order.begin(), order.end(), rng);
  std::string header = std::to_string(t.ntips) + " 3\n";
  for (const auto& name : order) header += (name + "          ").substr(0, 10) + "ACD\n";
  const std::string tree_path = dir.write("tree.tre", newick(t));
  const std::string out_path = dir.file("out.utreec");
  const RunResult r = run_program(treeconv_path(), {tree_path, out_path, "0"}, header);
  EXPECT_EQ(r.status, 0) << r.out;
  return {r.out, read_file(out_path)};
}

std::string trim_right(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// Checks one converted tree and all its rerootings; returns the number of
// tables checked.
int check_tree(const GenTree& t, const Conversion& conv,
               const std::function<std::string(int, int, const std::string&)>& reroot) {
  const int n = t.ntips;
  EXPECT_LE(n, kMaxTips);
  const std::vector<std::string> lines = quoted_lines(conv.stdout_text);
  EXPECT_EQ(static_cast<int>(lines.size()), 2 * n + (n - 2));
  if (static_cast<int>(lines.size()) != 2 * n + (n - 2)) return 0;

  // Tip numbers from the names table printed the second time.
  std::vector<int> tip_number(n, -1);
  for (int i = 0; i < n; ++i) {
    const std::string name = trim_right(lines[n + i]);
    for (int g = 0; g < n; ++g)
      if (t.names[g] == name) tip_number[g] = i;
  }
  for (int g = 0; g < n; ++g) EXPECT_GE(tip_number[g], 0) << t.names[g];

  const std::vector<double> table = parse_numbers(conv.table_text);
  EXPECT_EQ(table_fault(n, table), "") << newick(t);
  if (!table_fault(n, table).empty()) return 0;
  const SplitLengths splits = table_splits(n, table);
  EXPECT_EQ(compare_splits(splits, gen_splits(t, tip_number), 1e-9, true), "") << newick(t);

  // Label line i belongs to node n + i: the clade with the same tip set, or
  // a chain node (no such clade, empty label).
  {
    std::map<Split, std::string> clade_label;
    std::vector<Split> gen_below(t.nodes.size(), SplitBuilder::empty());
    for (int g = 0; g < n; ++g) gen_below[g] = SplitBuilder::tip(tip_number[g]);
    for (int v = n; v < t.root(); ++v) {
      for (int c : t.nodes[v].children) SplitBuilder::add(gen_below[v], gen_below[c]);
      clade_label[gen_below[v]] = t.nodes[v].label;
    }
    std::vector<Split> below(2 * n - 1, SplitBuilder::empty());
    for (int i = 0; i < n; ++i) below[i] = SplitBuilder::tip(i);
    for (int r = 0; r < n - 2; ++r) {
      for (int f = 0; f < 2; ++f) SplitBuilder::add(below[n + r], below[static_cast<int>(table[4 * r + f])]);
      const auto it = clade_label.find(below[n + r]);
      EXPECT_EQ(lines[2 * n + r], it == clade_label.end() ? std::string() : it->second) << "node " << n + r;
    }
  }

  int checked = 1;
  for (int node = 0; node <= 2 * n - 3; ++node) {
    const std::string text = reroot(node, n, conv.table_text);
    const std::vector<double> rerooted = parse_numbers(text);
    const std::string fault = table_fault(n, rerooted);
    EXPECT_EQ(fault, "") << "node " << node << " of " << newick(t);
    if (!fault.empty()) continue;
    // Six printed decimals: each length is off by at most 5e-7, the halved
    // edge by twice that.
    EXPECT_EQ(compare_splits(splits, table_splits(n, rerooted), 1e-6 + 1e-12), "")
        << "node " << node << " of " << newick(t);
    ++checked;
  }
  return checked;
}

GenOptions options_for(int i) {
  GenOptions opt;
  opt.multifurcation = (i % 3 == 0) ? 0.0 : (i % 3 == 1 ? 0.2 : 0.6);
  return opt;
}

// `count` random trees in process, after the sizes in `fixed`; returns the
// number of tables checked.
int check_random_trees(std::uint64_t seed, int count, const std::vector<int>& fixed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  TempDir dir;
  int tables = 0;
  for (int i = 0; i < count; ++i) {
    // Mostly small trees, now and then one of up to 200 taxa.
    const int n = i < static_cast<int>(fixed.size()) ? fixed[i] : 3 + static_cast<int>(197 * u(rng) * u(rng) * u(rng));
    const GenTree t = random_tree(rng, n, options_for(i));
    tables += check_tree(t, convert_in_process(dir, t), reroot_in_process);
  }
  return tables;
}

// Two halves of one property run, to keep each test short.
TEST(TreeProperty, RandomTreesInProcessFirstHalf) {
  EXPECT_GT(check_random_trees(20240611, 150, {3, 3, 3, 4, 4, 4, 5, 5, 200}), 5000);
}

TEST(TreeProperty, RandomTreesInProcessSecondHalf) { EXPECT_GT(check_random_trees(1861, 150, {200, 199, 3, 4}), 5000); }

TEST(TreeProperty, RandomTreesThroughThePrograms) {
  std::mt19937_64 rng(77);
  TempDir dir;
  int i = 0;
  for (int n : {3, 5, 9, 17, 33}) {
    const GenTree t = random_tree(rng, n, options_for(++i));
    check_tree(t, convert_program(dir, t, rng), reroot_program);
  }
}

}  // namespace
}  // namespace lnl
