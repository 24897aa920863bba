// The shares of a distributed run: the cost estimate against a direct count
// of distinct sub-patterns, and the contiguous cost-balanced split.
#include "mpi/partition.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

#include "engine/reference_model.hpp"

namespace lnl::mpi {
namespace {

// The cost of every pattern counted directly: for every block and internal
// node, the sets of tip-state tuples below the node seen so far.
std::vector<double> direct_costs(int n, int ntaxa, int npatt, const std::vector<int>& patterns,
                                 const std::vector<double>& tree) {
  const int nnode = 2 * ntaxa - 1;
  std::vector<std::vector<int>> below(static_cast<std::size_t>(nnode));  // tips under every node
  for (int v = 0; v < ntaxa; ++v) below[v] = {v};
  for (int r = 0; r < ntaxa - 1; ++r) {
    for (int side = 0; side < 2; ++side) {
      const auto& c = below[static_cast<int>(tree[4 * r + side])];
      below[ntaxa + r].insert(below[ntaxa + r].end(), c.begin(), c.end());
    }
  }
  std::vector<double> cost(static_cast<std::size_t>(npatt), 1.0);
  for (int p0 = 0; p0 < npatt; p0 += kCostBlock) {
    for (int v = ntaxa; v < nnode; ++v) {
      std::set<std::vector<int>> seen;
      for (int i = p0; i < std::min(npatt, p0 + kCostBlock); ++i) {
        std::vector<int> sub;
        for (int t : below[v]) sub.push_back(std::min(patterns[t * npatt + i], n));
        if (seen.insert(sub).second) cost[i] += 1.0;
      }
    }
  }
  return cost;
}

TEST(PatternCosts, CountNewSubPatternsPerBlock) {
  std::mt19937 rng(5);
  struct Case {
    int ntaxa, npatt;
    double missing;
  };
  // Over one block and across block boundaries; with missing-data codes
  // 21, 22, 23 and 100 all counting as one state.
  for (const Case c : {Case{2, 40, 0.0}, Case{9, 1300, 0.3}, Case{30, 600, 0.1}}) {
    const std::vector<double> tree = test::random_tree(c.ntaxa, rng, 0.05, 0.5);
    std::vector<int> patterns = test::random_patterns(20, c.ntaxa, c.npatt, rng, c.missing);
    // Few states at the tips, so that sub-patterns repeat.
    for (int& x : patterns)
      if (x < 20) x %= 3;
    EXPECT_EQ(pattern_costs(20, c.ntaxa, c.npatt, patterns.data(), tree.data()),
              direct_costs(20, c.ntaxa, c.npatt, patterns, tree))
        << c.ntaxa << " taxa";
  }
}

TEST(PatternCosts, TablesTheFastEngineRefusesCostOneEach) {
  // Node 0 listed twice: the plain evaluation takes such a table.
  const std::vector<double> tree = {0, 1, 0.1, 0.1, 0, 3, 0.1, 0.1};
  const std::vector<int> patterns(3 * 5, 0);
  EXPECT_EQ(pattern_costs(20, 3, 5, patterns.data(), tree.data()), std::vector<double>(5, 1.0));
  EXPECT_TRUE(pattern_costs(20, 3, 0, nullptr, tree.data()).empty());
}

TEST(SplitByCost, ContiguousSharesOfAboutEqualCost) {
  struct Case {
    std::vector<double> costs;
    int parts;
    std::vector<int> bounds;
  };
  const std::vector<Case> cases = {
      {std::vector<double>(10, 1.0), 3, {0, 3, 7, 10}},
      {std::vector<double>(10, 1.0), 1, {0, 10}},
      {{1, 1, 1, 8, 1, 1, 1, 1, 1}, 2, {0, 4, 9}},        // the heavy pattern where it is nearer the half
      {{5, 1, 1, 1, 1, 1}, 2, {0, 1, 6}},                // the first pattern alone is half
      {{1, 1}, 4, {0, 1, 1, 2, 2}},                      // more parts than patterns: empty shares
      {{3}, 4, {0, 0, 1, 1, 1}},                         // one pattern: rank 0 idle, rank 1 evaluates
      {{}, 3, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(split_by_cost(c.costs, c.parts), c.bounds) << c.costs.size() << "/" << c.parts;
}

TEST(SplitByCost, SharesCoverEveryPatternOnceInOrder) {
  std::mt19937 rng(9);
  std::uniform_real_distribution<double> u(1.0, 500.0);
  for (int parts : {1, 2, 3, 7, 64}) {
    std::vector<double> costs(1000);
    for (double& x : costs) x = u(rng);
    const std::vector<int> b = split_by_cost(costs, parts);
    ASSERT_EQ(b.size(), static_cast<std::size_t>(parts) + 1);
    EXPECT_EQ(b.front(), 0);
    EXPECT_EQ(b.back(), 1000);
    double total = 0;
    for (double x : costs) total += x;
    for (int r = 0; r < parts; ++r) {
      ASSERT_LE(b[r], b[r + 1]);
      double share = 0;
      for (int i = b[r]; i < b[r + 1]; ++i) share += costs[i];
      // Off the ideal share by at most one pattern at either end.
      EXPECT_NEAR(share, total / parts, 1000.0) << parts << " parts, share " << r;
    }
  }
}

}  // namespace
}  // namespace lnl::mpi
