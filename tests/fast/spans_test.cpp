// How the likelihood pass splits a range into spans and lays out its
// vectors: the span size against the memory bound and the thread count,
// the slots of the tree plan and the tables of the pass (no node's vectors
// overwritten while its parent still reads them), and the table sizes
// against the sub-patterns every span needs; the gradient pass's slots of
// outside vectors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "engine/fast/likelihood_pass.hpp"
#include "engine/fast/subpatterns.hpp"
#include "engine/fast/tree_plan.hpp"
#include "fast/fast_fixture.hpp"

namespace lnl::fast {
namespace {

TEST(Spans, SizeFollowsTheMemoryBoundAndTheThreads) {
  struct Row {
    const char* what;
    int requested, count, threads, ncatG;
    std::size_t per_pattern, memory;
    int want;
    std::size_t tables = 0;  // a thread's table bytes per pattern, if not per_pattern
  };
  const std::size_t MiB = std::size_t{1} << 20;
  const std::vector<Row> rows = {
      {"requested", 7, 1000, 1, 4, 100, 0, 7},
      {"one thread: the whole range", 0, 20000, 1, 4, 2000, 0, 20000},
      {"memory bound", 0, 20000, 1, 4, 2000, 10 * 2000, 10},
      {"memory bound, two threads", 0, 20000, 2, 4, 200, 100 * 200, 50},
      {"less than one pattern fits", 0, 500, 1, 4, 2000, 100, 1},
      {"default bound", 0, 1000000, 1, 4, 1024, 0, static_cast<int>(256 * MiB / 1024)},
      {"7 threads, 4 categories: 3 spans, 12 tasks in rounds of 7 and 5", 0, 21000, 7, 4, 20, 0, 7000},
      {"15 threads, 4 categories: 7 spans, 28 tasks in rounds of 15 and 13", 0, 21000, 15, 4, 20, 0, 3000},
      {"5 threads, 4 categories: 2 to 4 spans fill 80%, 5 spans 100%", 0, 20000, 5, 4, 20, 0, 4000},
      {"7 threads, tables bound: 5 spans, 20 tasks", 0, 19810, 7, 4, 1750, 0, 3962},
      {"7 threads, the tables estimated below the memory bound's", 0, 19810, 7, 4, 6800, 0, 3962, 1750},
      {"7 threads: the memory bound in spans of equal size", 0, 19810, 7, 4, 6396, 0, 3962, 1064},
      {"the memory bound counts every slot", 0, 20000, 2, 4, 2000, 2 * 2000 * 1000, 1000, 100},
      {"10 threads, 4 categories: 5 spans, 2 tasks each", 0, 20000, 10, 4, 20, 0, 4000},
      {"2 threads, 4 categories: 1 span", 0, 20000, 2, 4, 20, 0, 20000},
      {"8 threads, 16 categories: 1 span", 0, 20000, 8, 16, 20, 0, 20000},
      {"threads: tables within their bound", 0, 20000, 2, 4, 1024, 0, 6667},
      {"threads: about the floor at least", 0, 20000, 2, 4, 100000, 0, 500},
      {"threads, few patterns", 0, 3, 8, 4, 2000, 0, 1},
      {"no patterns", 0, 0, 1, 4, 2000, 0, 1},
  };
  for (const Row& r : rows)
    EXPECT_EQ(choose_span(r.requested, r.count, r.threads, r.ncatG, r.per_pattern, r.memory,
                          r.tables > 0 ? r.tables : r.per_pattern),
              r.want)
        << r.what;
}

TEST(Spans, MemoryOrderHoldsAboutLog2TablesAtOnce) {
  EXPECT_EQ(memory_order_tables(make_plan(16, test::balanced_tree(16, 0.1).data(), true)), 5);
  EXPECT_EQ(memory_order_tables(make_plan(40, test::caterpillar(40, 0.1).data(), true)), 2);
  EXPECT_EQ(memory_order_tables(make_plan(2, test::caterpillar(2, 0.1).data(), true)), 1);
}

// Every row's slot is free of the nodes still awaiting their parent's row
// (those are read while the row writes), and the slots follow the tables.
void expect_sound_slots(int ntaxa, const std::vector<double>& table, const char* what) {
  const TreePlan plan = make_plan(ntaxa, table.data(), true);
  std::vector<int> holder(static_cast<std::size_t>(plan.nslots), -1);  // row whose vectors a slot holds
  for (int r = 0; r < plan.nrow; ++r) {
    ASSERT_GE(plan.slot[r], 0) << what;
    ASSERT_LT(plan.slot[r], plan.nslots) << what;
    ASSERT_EQ(holder[plan.slot[r]], -1) << what << ": row " << r << " overwrites row " << holder[plan.slot[r]];
    holder[plan.slot[r]] = r;
    for (int side = 0; side < 2; ++side) {
      const int v = plan.child[2 * r + side];
      if (v >= ntaxa) {
        ASSERT_EQ(holder[plan.slot[v - ntaxa]], v - ntaxa) << what;
        holder[plan.slot[v - ntaxa]] = -1;  // read by row r, dead after it
      }
    }
  }
}

TEST(Spans, SlotsNeverHoldTwoLiveNodes) {
  std::mt19937 rng(4);
  for (int nt : {2, 3, 16, 27, 40}) {
    expect_sound_slots(nt, test::balanced_tree(nt, 0.1), "balanced");
    expect_sound_slots(nt, test::caterpillar(nt, 0.1), "caterpillar");
    expect_sound_slots(nt, test::make_problem(nt, 1, 1, 100 + nt).tree, "random");
  }
}

// The gradient pass's way down: every row below the root once, after its
// parent's row; the outside vectors a row makes take slots that no row
// still waiting holds (the row's own is read meanwhile), and about log2 T
// slots suffice.
void expect_sound_outside(int ntaxa, const std::vector<double>& table, const std::string& what) {
  const TreePlan plan = make_plan(ntaxa, table.data(), false);
  if (plan.nrow < 2) {
    EXPECT_TRUE(plan.outside_rows.empty()) << what;
    return;
  }
  std::vector<int> holder(static_cast<std::size_t>(plan.outside_slots), -1);
  std::vector<char> made(static_cast<std::size_t>(plan.nrow), 0), used(made);
  auto make = [&](int r) {
    for (int side = 0; side < 2; ++side) {
      const int v = plan.child[2 * r + side];
      if (v < ntaxa) continue;
      const int s = plan.outside_slot[v - ntaxa];
      ASSERT_GE(s, 0) << what;
      ASSERT_LT(s, plan.outside_slots) << what;
      ASSERT_EQ(holder[s], -1) << what << ": row " << v - ntaxa << " takes the slot of row " << holder[s];
      holder[s] = v - ntaxa;
      made[v - ntaxa] = 1;
    }
  };
  make(plan.nrow - 1);
  for (int r : plan.outside_rows) {
    ASSERT_TRUE(made[r]) << what << ": row " << r << " before its parent";
    ASSERT_FALSE(used[r]) << what << ": row " << r << " twice";
    used[r] = 1;
    make(r);
    holder[plan.outside_slot[r]] = -1;
  }
  EXPECT_EQ(plan.outside_rows.size(), static_cast<std::size_t>(plan.nrow - 1)) << what;
  EXPECT_LE(plan.outside_slots, static_cast<int>(std::log2(ntaxa)) + 2) << what;
}

TEST(Spans, OutsideSlotsNeverHoldTwoWaitingRows) {
  for (int nt : {2, 3, 16, 27, 40, 200}) {
    expect_sound_outside(nt, test::balanced_tree(nt, 0.1), "balanced " + std::to_string(nt));
    expect_sound_outside(nt, test::caterpillar(nt, 0.1), "caterpillar " + std::to_string(nt));
    for (unsigned seed = 0; seed < 5; ++seed)
      expect_sound_outside(nt, test::make_problem(nt, 1, 1, 100 + nt + seed).tree,
                           "random " + std::to_string(nt) + " seed " + std::to_string(seed));
  }
}

// A tree shape of the table tests and a problem of 40 patterns on it, with
// its plan (slots reused) and its states as the engine's one-byte codes.
struct Shape {
  const char* what;
  int ntaxa;
  int tree;  // 0 random, 1 caterpillar, 2 balanced
};
struct Shaped {
  test::Problem p;
  TreePlan plan;
  std::vector<std::uint8_t> codes;
};
Shaped shaped(const Shape& sh, unsigned seed) {
  Shaped s{test::make_problem(sh.ntaxa, 40, 1, seed, 0.1), TreePlan(), {}};
  if (sh.tree == 1) s.p.tree = test::caterpillar(sh.ntaxa, 0.2);
  if (sh.tree == 2) s.p.tree = test::balanced_tree(sh.ntaxa, 0.2);
  s.plan = make_plan(sh.ntaxa, s.p.tree.data(), true);
  for (int x : s.p.patterns) s.codes.push_back(static_cast<std::uint8_t>(std::min(x, 255)));
  return s;
}

// Rows `order` of a layout run children first, each once; every row with a
// table (all but those in `elsewhere`) has one as large as its need that no
// other row's vectors still awaiting their parent hold.
void expect_sound_tables(const TreePlan& plan, const SlotLayout& layout, const std::vector<int>& order,
                         const std::vector<std::size_t>& need, const std::vector<char>& elsewhere,
                         const std::vector<char>& before, const std::string& what) {
  const int nt = plan.ntaxa;
  const int ntables = static_cast<int>(layout.offset.size()) - 1;
  std::vector<int> holder(static_cast<std::size_t>(std::max(ntables, 0)), -1);
  std::vector<char> done = before;
  for (int r : order) {
    ASSERT_FALSE(done[r]) << what << ": row " << r << " twice";
    for (int side = 0; side < 2; ++side) {
      const int v = plan.child[2 * r + side];
      if (v >= nt) {
        ASSERT_TRUE(done[v - nt]) << what << ": row " << r << " before its child " << v;
      }
    }
    done[r] = 1;
    if (elsewhere[r]) {
      EXPECT_EQ(layout.table[r], -1) << what;
    } else {
      const int t = layout.table[r];
      ASSERT_GE(t, 0) << what;
      ASSERT_LT(t, ntables) << what;
      EXPECT_GE(layout.offset[t + 1] - layout.offset[t], need[r]) << what;
      ASSERT_EQ(holder[t], -1) << what << ": row " << r << " takes the table of row " << holder[t];
      holder[t] = r;
    }
    for (int side = 0; side < 2; ++side) {
      const int v = plan.child[2 * r + side];
      if (v >= nt && layout.table[v - nt] >= 0) holder[layout.table[v - nt]] = -1;
    }
  }
}

TEST(Spans, TablesHoldTheLargestRowOfAnySpanAndNoTwoWaitingNodes) {
  // Two spans of one problem on three tree shapes: the pass's order takes
  // every row once, after its children, the root last; every row's table
  // is as large as its rows in both spans, no table serves a row while
  // another row's vectors in it still await their parent, and the tables
  // take no more than one per slot of the plan would.
  for (const Shape& sh : {Shape{"caterpillar", 6, 1}, Shape{"balanced", 16, 2}, Shape{"random", 30, 0}}) {
    const int nt = sh.ntaxa;
    const Shaped s = shaped(sh, 61);
    const test::Problem& p = s.p;
    const TreePlan& plan = s.plan;
    const std::vector<std::uint8_t>& codes = s.codes;
    std::vector<BlockPlan> spans(2);
    NumberingWork w;
    w.resize(plan.nslots, 25);
    number_subpatterns(20, nt, p.npatt, codes.data(), plan, w, 25, 0, 25, spans[0]);
    number_subpatterns(20, nt, p.npatt, codes.data(), plan, w, 25, 25, 15, spans[1]);
    const SlotLayout layout = layout_slots(plan, spans);
    const int rr = plan.nrow - 1;
    std::vector<std::size_t> by_slot(static_cast<std::size_t>(plan.nslots), 0);
    std::vector<std::size_t> need(static_cast<std::size_t>(plan.nrow), 0);
    for (int r = 0; r < rr; ++r)
      for (const BlockPlan& bp : spans) {
        by_slot[plan.slot[r]] = std::max(by_slot[plan.slot[r]], static_cast<std::size_t>(bp.distinct[r]));
        need[r] = std::max(need[r], static_cast<std::size_t>(bp.distinct[r]));
      }
    ASSERT_EQ(layout.order.size(), static_cast<std::size_t>(plan.nrow)) << sh.what;
    ASSERT_EQ(layout.order.back(), rr) << sh.what;
    std::vector<char> root(static_cast<std::size_t>(plan.nrow), 0), none(static_cast<std::size_t>(plan.nrow), 0);
    root[rr] = 1;
    expect_sound_tables(plan, layout, layout.order, need, root, none, sh.what);
    std::size_t per_slot = 0;
    for (std::size_t x : by_slot) per_slot += x;
    EXPECT_LE(layout.offset.back(), per_slot) << sh.what;
    EXPECT_EQ(layout.root, std::max(spans[0].distinct[rr], spans[1].distinct[rr])) << sh.what;
  }
}

TEST(Spans, CutTakesWholeSubtreesAndItsTablesAreSound) {
  // Three tree shapes, several subtree sizes: the subtrees and the upper
  // rows partition the rows (the root upper, every subtree all the rows
  // below its top, within the tip bound, its top's parent upper); numbered
  // over the whole range (subtrees) and in two spans (upper rows, the tops'
  // sub-patterns given), every row has the distinct sub-patterns of the
  // plain numbering; the two layouts run every row once after its children,
  // a subtree's rows together, and share no table between waiting rows.
  for (const Shape& sh : {Shape{"caterpillar", 9, 1}, Shape{"balanced", 16, 2}, Shape{"random", 30, 0}}) {
    const int nt = sh.ntaxa;
    const Shaped s = shaped(sh, 62);
    const test::Problem& p = s.p;
    const TreePlan& plan = s.plan;
    const std::vector<std::uint8_t>& codes = s.codes;
    std::vector<int> tips(static_cast<std::size_t>(plan.nrow), 0), parent(static_cast<std::size_t>(plan.nrow), -1);
    for (int r = 0; r < plan.nrow; ++r)
      for (int side = 0; side < 2; ++side) {
        const int v = plan.child[2 * r + side];
        tips[r] += v < nt ? 1 : tips[v - nt];
        if (v >= nt) parent[v - nt] = r;
      }
    for (int most : {2, 3, 5, nt / 2, nt}) {
      const std::string what = std::string(sh.what) + ", subtrees of at most " + std::to_string(most) + " tips";
      const TreeCut cut = cut_tree(plan, most);
      const int m = cut.subtrees();
      ASSERT_EQ(cut.part.back(), -1) << what;
      std::vector<int> seen(static_cast<std::size_t>(plan.nrow), 0);
      for (int r : cut.upper) {
        ++seen[r];
        EXPECT_EQ(cut.part[r], -1) << what;
      }
      for (int j = 0; j < m; ++j) {
        const int top = cut.top[j];
        EXPECT_LE(tips[top], most) << what;
        EXPECT_EQ(cut.part[parent[top]], -1) << what;
        for (int i = cut.first[j]; i < cut.first[j + 1]; ++i) {
          const int r = cut.rows[i];
          ++seen[r];
          EXPECT_EQ(cut.part[r], j) << what;
          if (i > cut.first[j]) {
            EXPECT_LT(cut.rows[i - 1], r) << what << ": table order";
          }
          int a = r;
          while (a != top && a >= 0) a = parent[a];
          EXPECT_EQ(a, top) << what << ": row " << r << " outside its subtree";
        }
        EXPECT_EQ(cut.rows[cut.first[j + 1] - 1], top) << what;
      }
      for (int r = 0; r < plan.nrow; ++r) {
        ASSERT_EQ(seen[r], 1) << what << ": row " << r;
        if (r + 1 < plan.nrow) {
          EXPECT_EQ(cut.part[r] >= 0, tips[r] <= most) << what << ": row " << r;
        }
      }

      // Numbering: subtrees over all 40 patterns, upper rows in spans of 25 and 15.
      std::vector<BlockPlan> whole(static_cast<std::size_t>(m)), spans(2), plain(2);
      BlockPlan all;
      NumberingWork w;
      w.resize(plan.nslots, 40);
      number_subpatterns(20, nt, p.npatt, codes.data(), plan, w, 40, 0, 40, all);
      for (int j = 0; j < m; ++j) {
        number_rows(20, nt, p.npatt, codes.data(), plan, w, 40, 0, 40, cut.rows.data() + cut.first[j],
                    cut.first[j + 1] - cut.first[j], OuterIds(), whole[j]);
        for (int i = cut.first[j]; i < cut.first[j + 1]; ++i)
          EXPECT_EQ(whole[j].distinct[cut.rows[i]], all.distinct[cut.rows[i]]) << what;
      }
      const int p0s[2] = {0, 25}, counts[2] = {25, 15};
      for (int b = 0; b < 2; ++b) {
        std::vector<const int*> ids(static_cast<std::size_t>(plan.nrow), nullptr);
        std::vector<int> range(static_cast<std::size_t>(plan.nrow), 0);
        for (int j = 0; j < m; ++j) {
          ids[cut.top[j]] = whole[j].root_id.data() + p0s[b];
          range[cut.top[j]] = whole[j].distinct[cut.top[j]];
        }
        OuterIds outer;
        outer.ids = ids.data();
        outer.range = range.data();
        w.resize(plan.nslots, 25);
        number_rows(20, nt, p.npatt, codes.data(), plan, w, 25, p0s[b], counts[b], cut.upper.data(),
                    static_cast<int>(cut.upper.size()), outer, spans[b]);
        number_subpatterns(20, nt, p.npatt, codes.data(), plan, w, 25, p0s[b], counts[b], plain[b]);
        for (int r : cut.upper) EXPECT_EQ(spans[b].distinct[r], plain[b].distinct[r]) << what << ": row " << r;
        EXPECT_EQ(spans[b].root_id.size(), static_cast<std::size_t>(counts[b])) << what;
      }

      // The layouts.
      const SlotLayout low = layout_subtrees(plan, cut, whole);
      const SlotLayout high = layout_upper(plan, cut, spans);
      std::vector<std::size_t> need_low(static_cast<std::size_t>(plan.nrow), 0),
          need_high(static_cast<std::size_t>(plan.nrow), 0);
      std::vector<char> tops(static_cast<std::size_t>(plan.nrow), 0), root(static_cast<std::size_t>(plan.nrow), 0),
          none(static_cast<std::size_t>(plan.nrow), 0), below(static_cast<std::size_t>(plan.nrow), 0);
      for (int j = 0; j < m; ++j) {
        tops[cut.top[j]] = 1;
        for (int i = cut.first[j]; i < cut.first[j + 1]; ++i) {
          need_low[cut.rows[i]] = static_cast<std::size_t>(whole[j].distinct[cut.rows[i]]);
          below[cut.rows[i]] = 1;
        }
      }
      root[plan.nrow - 1] = 1;
      for (int r : cut.upper)
        need_high[r] = static_cast<std::size_t>(std::max(spans[0].distinct[r], spans[1].distinct[r]));
      ASSERT_EQ(low.from.size(), static_cast<std::size_t>(m) + 1) << what;
      ASSERT_EQ(low.order.size(), cut.rows.size()) << what;
      for (int j = 0; j < m; ++j) {
        for (int i = low.from[j]; i < low.from[j + 1]; ++i) EXPECT_EQ(cut.part[low.order[i]], j) << what;
        EXPECT_EQ(low.order[low.from[j + 1] - 1], cut.top[j]) << what;
      }
      expect_sound_tables(plan, low, low.order, need_low, tops, none, what + ", subtrees");
      ASSERT_EQ(high.order.size(), cut.upper.size()) << what;
      EXPECT_EQ(high.order.back(), plan.nrow - 1) << what;
      expect_sound_tables(plan, high, high.order, need_high, root, below, what + ", upper rows");
      EXPECT_EQ(high.root, std::max(spans[0].distinct[plan.nrow - 1], spans[1].distinct[plan.nrow - 1])) << what;
    }
  }
}

// The most vectors held at once when the rows run in `order`, each row's
// output (need) held from its row to its parent's, its children's still
// held while it is written.
std::size_t held_at_peak(const TreePlan& plan, const std::vector<std::size_t>& need, const std::vector<int>& order) {
  std::size_t held = 0, peak = 0;
  for (int r : order) {
    peak = std::max(peak, held + need[r]);
    for (int side = 0; side < 2; ++side) {
      const int v = plan.child[2 * r + side];
      if (v >= plan.ntaxa) held -= need[v - plan.ntaxa];
    }
    held += need[r];
  }
  return peak;
}

TEST(Spans, MemoryOrderHoldsTheFewestVectorsOfAnyDepthFirstOrder) {
  // Against every depth-first order (each row's two subtrees in either
  // order), on random trees with random output sizes.
  std::mt19937 rng(23);
  for (int trial = 0; trial < 40; ++trial) {
    const int nt = 3 + trial % 9;
    const std::vector<double> table = trial % 5 == 0 ? test::caterpillar(nt, 0.1)
                                      : trial % 5 == 1 ? test::balanced_tree(nt, 0.1)
                                                       : test::make_problem(nt, 1, 1, 300 + trial).tree;
    const TreePlan plan = make_plan(nt, table.data(), true);
    std::uniform_int_distribution<int> size(1, 1000);
    std::vector<std::size_t> need(static_cast<std::size_t>(plan.nrow));
    for (std::size_t& x : need) x = static_cast<std::size_t>(size(rng));
    const std::vector<int> mine = memory_order(plan, need);
    ASSERT_EQ(mine.size(), static_cast<std::size_t>(plan.nrow));
    // Every depth-first order: bit r of `flip` swaps row r's subtrees.
    std::size_t best = ~std::size_t{0};
    for (unsigned flip = 0; flip < (1u << plan.nrow); ++flip) {
      std::vector<int> order;
      auto emit = [&](auto&& self, int r) -> void {
        int c[2] = {plan.child[2 * r], plan.child[2 * r + 1]};
        if ((flip >> r) & 1u) std::swap(c[0], c[1]);
        for (int v : c)
          if (v >= nt) self(self, v - nt);
        order.push_back(r);
      };
      emit(emit, plan.nrow - 1);
      best = std::min(best, held_at_peak(plan, need, order));
    }
    EXPECT_EQ(held_at_peak(plan, need, mine), best) << "trial " << trial << ", " << nt << " taxa";
  }
}

}  // namespace
}  // namespace lnl::fast
