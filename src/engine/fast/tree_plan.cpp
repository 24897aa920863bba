#include "engine/fast/tree_plan.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>

namespace lnl::fast {

namespace {

// The tips below every row (children before parents in the table).
std::vector<int> row_tips(const TreePlan& plan) {
  const int T = plan.ntaxa;
  std::vector<int> tips(static_cast<std::size_t>(std::max(plan.nrow, 0)), 0);
  for (int r = 0; r < plan.nrow; ++r)
    for (int side = 0; side < 2; ++side) {
      const int v = plan.child[2 * r + side];
      tips[r] += v < T ? 1 : tips[v - T];
    }
  return tips;
}

void plan_outside(TreePlan& plan) {
  const int T = plan.ntaxa;
  const int R = plan.nrow;
  plan.outside_rows.clear();
  plan.outside_slot.assign(static_cast<std::size_t>(std::max(R, 0)), -1);
  plan.outside_slots = 0;
  if (R < 2) return;
  const std::vector<int> tips = row_tips(plan);
  std::vector<int> free_slots, stack;
  // The rows whose outside vectors the row r makes, and the slots they take
  // (r's own still held: it is read while they are written); then onto the
  // stack, the child of more tips below, so that the other is used first.
  auto make_children = [&](int r) {
    int rows[2], count = 0;
    for (int side = 0; side < 2; ++side) {
      const int v = plan.child[2 * r + side];
      if (v < T) continue;
      rows[count++] = v - T;
      if (free_slots.empty()) {
        plan.outside_slot[v - T] = plan.outside_slots++;
      } else {
        plan.outside_slot[v - T] = free_slots.back();
        free_slots.pop_back();
      }
    }
    if (count == 2 && tips[rows[0]] < tips[rows[1]]) std::swap(rows[0], rows[1]);
    for (int i = 0; i < count; ++i) stack.push_back(rows[i]);
  };
  make_children(R - 1);
  while (!stack.empty()) {
    const int r = stack.back();
    stack.pop_back();
    plan.outside_rows.push_back(r);
    make_children(r);
    free_slots.push_back(plan.outside_slot[r]);
  }
}

}  // namespace

TreePlan make_plan(int ntaxa, const double* utreec, bool reuse_slots) {
  TreePlan plan;
  plan.ntaxa = ntaxa;
  plan.nrow = ntaxa - 1;
  plan.child.resize(2 * static_cast<std::size_t>(plan.nrow));
  plan.length.assign(2 * static_cast<std::size_t>(ntaxa) - 2, 0.0);
  plan.row_of.assign(2 * static_cast<std::size_t>(ntaxa) - 2, 0);
  plan.slot.assign(static_cast<std::size_t>(plan.nrow), -1);
  std::vector<int> free_slots;
  for (int r = 0; r < plan.nrow; ++r) {
    // The row's own slot is taken while its children's are still held: it
    // is written while they are read, in any order.
    if (!reuse_slots || free_slots.empty()) {
      plan.slot[r] = plan.nslots++;
    } else {
      plan.slot[r] = free_slots.back();
      free_slots.pop_back();
    }
    for (int side = 0; side < 2; ++side) {
      const int v = static_cast<int>(utreec[4 * r + side]);
      plan.child[2 * r + side] = v;
      plan.length[v] = utreec[4 * r + 2 + side];
      plan.row_of[v] = 2 * r + side;
      // A child's vectors are dead once its parent's row is done.
      if (reuse_slots && v >= ntaxa) free_slots.push_back(plan.slot[v - ntaxa]);
    }
  }
  plan_outside(plan);
  return plan;
}

namespace {

// The peaks of memory_order: peak[r], the most held at once while row r's
// subtree is computed, its output included; first[r] and second[r], the
// child rows in the order computed (-1: none).
struct Peaks {
  std::vector<std::size_t> peak;
  std::vector<int> first, second;
};

Peaks memory_peaks(const TreePlan& plan, const std::vector<std::size_t>& need) {
  const int T = plan.ntaxa;
  const int R = plan.nrow;
  Peaks p;
  p.peak.assign(static_cast<std::size_t>(R), 0);
  p.first.assign(static_cast<std::size_t>(R), -1);
  p.second.assign(static_cast<std::size_t>(R), -1);
  std::vector<std::size_t>& peak = p.peak;
  for (int r = 0; r < R; ++r) {  // children's rows come first in the table
    int a = plan.child[2 * r] >= T ? plan.child[2 * r] - T : -1;
    int b = plan.child[2 * r + 1] >= T ? plan.child[2 * r + 1] - T : -1;
    if (a < 0) std::swap(a, b);
    const std::size_t own = need[r];
    if (a < 0) {
      peak[r] = own;
    } else if (b < 0) {
      p.first[r] = a;
      peak[r] = std::max(peak[a], need[a] + own);
    } else {
      const std::size_t all = need[a] + need[b] + own;
      const std::size_t a_first = std::max({peak[a], need[a] + peak[b], all});
      const std::size_t b_first = std::max({peak[b], need[b] + peak[a], all});
      if (b_first < a_first) std::swap(a, b);
      p.first[r] = a;
      p.second[r] = b;
      peak[r] = std::min(a_first, b_first);
    }
  }
  return p;
}

}  // namespace

int memory_order_tables(const TreePlan& plan) {
  if (plan.nrow <= 0) return 0;
  const Peaks p = memory_peaks(plan, std::vector<std::size_t>(static_cast<std::size_t>(plan.nrow), 1));
  return static_cast<int>(p.peak[static_cast<std::size_t>(plan.nrow) - 1]);
}

std::vector<int> memory_order(const TreePlan& plan, const std::vector<std::size_t>& need) {
  const int R = plan.nrow;
  std::vector<int> order;
  if (R <= 0) return order;
  const Peaks p = memory_peaks(plan, need);
  const std::vector<int>& first = p.first;
  const std::vector<int>& second = p.second;
  // Post-order from the root: a row's subtrees in their order, then the row.
  order.reserve(static_cast<std::size_t>(R));
  std::vector<std::pair<int, int>> stack;  // (row, children pushed)
  stack.emplace_back(R - 1, 0);
  while (!stack.empty()) {
    auto& [r, pushed] = stack.back();
    if (pushed == 0) {
      pushed = 1;
      const int a = first[r], b = second[r];
      if (b >= 0) stack.emplace_back(b, 0);
      if (a >= 0) stack.emplace_back(a, 0);  // on top: computed first
    } else {
      order.push_back(r);
      stack.pop_back();
    }
  }
  return order;
}

TreeCut cut_tree(const TreePlan& plan, int most_tips) {
  const int T = plan.ntaxa;
  const int R = plan.nrow;
  TreeCut cut;
  cut.part.assign(static_cast<std::size_t>(R), -1);
  const std::vector<int> tips = row_tips(plan);
  // Rows in a subtree: at most most_tips tips, below the root.  A top is
  // such a row whose parent row is not one; the subtrees are numbered in
  // the table order of their tops.
  std::vector<char> low(static_cast<std::size_t>(R), 0), low_parent(static_cast<std::size_t>(R), 0);
  for (int r = 0; r + 1 < R; ++r) low[r] = tips[r] <= most_tips ? 1 : 0;
  for (int r = 0; r < R; ++r)
    for (int side = 0; side < 2; ++side) {
      const int v = plan.child[2 * r + side];
      if (v >= T) low_parent[v - T] = low[r];
    }
  for (int r = 0; r < R; ++r)
    if (low[r] && !low_parent[r]) {
      cut.part[r] = static_cast<int>(cut.top.size());
      cut.top.push_back(r);
    }
  for (int r = R - 1; r >= 0; --r)  // parents after their children: down from the root
    if (low[r])
      for (int side = 0; side < 2; ++side) {
        const int v = plan.child[2 * r + side];
        if (v >= T) cut.part[v - T] = cut.part[r];
      }
  cut.first.assign(cut.top.size() + 1, 0);
  for (int r = 0; r < R; ++r) {
    if (cut.part[r] < 0) {
      cut.upper.push_back(r);
    } else {
      ++cut.first[cut.part[r] + 1];
    }
  }
  for (std::size_t j = 0; j < cut.top.size(); ++j) cut.first[j + 1] += cut.first[j];
  cut.rows.assign(static_cast<std::size_t>(cut.first.back()), 0);
  std::vector<int> at(cut.first.begin(), cut.first.end() - 1);
  for (int r = 0; r < R; ++r)
    if (cut.part[r] >= 0) cut.rows[at[cut.part[r]]++] = r;
  return cut;
}

bool table_supported(int ntaxa, const double* utreec) {
  if (ntaxa < 2) return false;
  const int nbranch = 2 * ntaxa - 2;
  std::vector<char> seen(static_cast<std::size_t>(nbranch), 0);
  for (int r = 0; r < ntaxa - 1; ++r) {
    for (int side = 0; side < 2; ++side) {
      const double x = utreec[4 * r + side];
      if (!(x >= 0.0 && x < static_cast<double>(nbranch))) return false;
      const int v = static_cast<int>(x);
      if (seen[v]) return false;
      seen[v] = 1;
      if (v >= ntaxa && v >= ntaxa + r) return false;  // its row must come earlier
    }
  }
  return true;
}

bool states_supported(int ntaxa, int npatt, const int* patterns) {
  const std::size_t total = static_cast<std::size_t>(ntaxa) * static_cast<std::size_t>(npatt > 0 ? npatt : 0);
  for (std::size_t i = 0; i < total; ++i)
    if (patterns[i] < 0) return false;
  return true;
}

}  // namespace lnl::fast
