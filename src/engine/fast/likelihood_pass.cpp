#include "engine/fast/likelihood_pass.hpp"

#include <algorithm>

namespace lnl::fast {

int choose_span(int requested, int count, int threads, int ncatG, std::size_t bytes_per_pattern,
                std::size_t memory, std::size_t table_bytes_per_pattern) {
  if (requested > 0) return requested;
  if (count <= 0) return 1;
  const std::size_t budget = memory > 0 ? memory : kDefaultSpanMemory;
  const std::size_t t = static_cast<std::size_t>(std::max(1, threads));
  const std::size_t per_pattern = std::max<std::size_t>(1, bytes_per_pattern);
  const long long by_memory = static_cast<long long>(
      std::min<std::size_t>(std::max<std::size_t>(1, budget / (t * per_pattern)), std::size_t{1} << 30));
  long long spans = 1;
  if (threads > 1) {
    // The fewest spans that keep each thread's tables within
    // kThreadTables and the vectors within the memory bound (spans of
    // equal size), give the threads one and a half (span, category) tasks
    // each or more, and fill the rounds in which the threads take the
    // tasks to 85% or more (the last round's idle threads wait for the
    // others); without such a count in the next `threads` counts, the one
    // that fills the rounds best.
    const long long K = std::max(1, ncatG);
    const long long T = threads;
    const long long by_tables =
        static_cast<long long>(std::max<std::size_t>(
            kThreadSpanFloor, kThreadTables / std::max<std::size_t>(1, table_bytes_per_pattern)));
    const long long least = std::max({(3 * T + 2 * K - 1) / (2 * K), (count + by_tables - 1) / by_tables,
                                      (count + by_memory - 1) / by_memory});
    auto fill = [&](long long s) {
      const long long tasks = s * K;
      return static_cast<double>(tasks) / static_cast<double>(T * ((tasks + T - 1) / T));
    };
    spans = least;
    for (long long s = least; s < least + T; ++s) {
      if (fill(s) >= 0.85) {
        spans = s;
        break;
      }
      if (fill(s) > fill(spans)) spans = s;
    }
  }
  const long long by_tasks = (count + spans - 1) / spans;
  return static_cast<int>(std::max<long long>(1, std::min<long long>({count, by_tasks, by_memory})));
}

namespace {

// Row r takes, of the tables no waiting node holds, the smallest that is
// large enough, else the largest (grown), else a new one.
void take_table(const std::vector<std::size_t>& need, int r, std::vector<std::size_t>& size,
                std::vector<int>& free_tables, SlotLayout& layout) {
  int pick = -1;
  for (int t : free_tables) {
    const bool fits = size[t] >= need[r];
    if (pick < 0) {
      pick = t;
      continue;
    }
    const bool pick_fits = size[pick] >= need[r];
    if (fits ? (!pick_fits || size[t] < size[pick]) : (!pick_fits && size[t] > size[pick])) pick = t;
  }
  if (pick < 0) {
    pick = static_cast<int>(size.size());
    size.push_back(0);
  } else {
    free_tables.erase(std::find(free_tables.begin(), free_tables.end(), pick));
  }
  size[pick] = std::max(size[pick], need[r]);
  layout.table[r] = pick;
}

// The tables of layout_slots for the rows taken in `order`; a row marked
// in `elsewhere` (the root, last, whose vectors go to PruneWork::rootlik; a
// subtree's top, to CutVectors) takes none, and a child without a table is
// read from elsewhere.
void assign_tables(const TreePlan& plan, const std::vector<std::size_t>& need, const std::vector<char>& elsewhere,
                   SlotLayout& layout) {
  const int T = plan.ntaxa;
  layout.table.assign(static_cast<std::size_t>(plan.nrow), -1);
  std::vector<std::size_t> size;  // by table
  std::vector<int> free_tables;
  for (int r : layout.order) {
    if (!elsewhere[r]) take_table(need, r, size, free_tables, layout);
    for (int side = 0; side < 2; ++side) {
      const int v = plan.child[2 * r + side];
      if (v >= T && layout.table[v - T] >= 0) free_tables.push_back(layout.table[v - T]);
    }
  }
  layout.offset.assign(size.size() + 1, 0);
  for (std::size_t j = 0; j < size.size(); ++j) layout.offset[j + 1] = layout.offset[j] + size[j];
}

// The memory order of the rows marked in `keep`, each row's need as given
// (0 for the others).
std::vector<int> order_of(const TreePlan& plan, std::vector<std::size_t> need, const std::vector<char>& keep) {
  for (int r = 0; r < plan.nrow; ++r)
    if (!keep[r]) need[r] = 0;
  std::vector<int> order;
  for (int r : memory_order(plan, need))
    if (keep[r]) order.push_back(r);
  return order;
}

}  // namespace

SlotLayout layout_slots(const TreePlan& plan, const std::vector<BlockPlan>& spans) {
  SlotLayout layout;
  const int rr = plan.nrow - 1;
  std::vector<std::size_t> need(static_cast<std::size_t>(plan.nrow), 0);
  for (const BlockPlan& bp : spans) {
    for (int r = 0; r <= rr; ++r) need[r] = std::max(need[r], static_cast<std::size_t>(bp.distinct[r]));
    layout.root = std::max(layout.root, bp.distinct[rr]);
  }
  // The memory order, unless the table's own order lays out fewer vectors
  // (it may, on tables whose order is not depth-first): never more than
  // the bound that the span size was chosen by.
  std::vector<char> root(static_cast<std::size_t>(plan.nrow), 0);
  root[rr] = 1;
  layout.order = memory_order(plan, need);
  assign_tables(plan, need, root, layout);
  SlotLayout in_table_order = layout;
  for (int r = 0; r <= rr; ++r) in_table_order.order[r] = r;
  assign_tables(plan, need, root, in_table_order);
  if (in_table_order.offset.back() < layout.offset.back()) return in_table_order;
  return layout;
}

SlotLayout layout_subtrees(const TreePlan& plan, const TreeCut& cut, const std::vector<BlockPlan>& whole) {
  SlotLayout layout;
  const int m = cut.subtrees();
  std::vector<std::size_t> need(static_cast<std::size_t>(plan.nrow), 0);
  std::vector<char> in(static_cast<std::size_t>(plan.nrow), 0), top(static_cast<std::size_t>(plan.nrow), 0);
  for (int j = 0; j < m; ++j) {
    for (int i = cut.first[j]; i < cut.first[j + 1]; ++i) {
      const int r = cut.rows[i];
      in[r] = 1;
      need[r] = static_cast<std::size_t>(whole[j].distinct[r]);
    }
    top[cut.top[j]] = 1;
    need[cut.top[j]] = 0;  // held in the CutVectors
  }
  // Each subtree's rows in the memory order, subtree after subtree.
  const std::vector<int> order = order_of(plan, need, in);
  layout.from.assign(static_cast<std::size_t>(m) + 1, 0);
  for (int r : order) ++layout.from[cut.part[r] + 1];
  for (int j = 0; j < m; ++j) layout.from[j + 1] += layout.from[j];
  layout.order.assign(order.size(), 0);
  std::vector<int> at(layout.from.begin(), layout.from.end() - 1);
  for (int r : order) layout.order[at[cut.part[r]]++] = r;
  assign_tables(plan, need, top, layout);
  return layout;
}

SlotLayout layout_upper(const TreePlan& plan, const TreeCut& cut, const std::vector<BlockPlan>& spans) {
  SlotLayout layout;
  const int rr = plan.nrow - 1;
  std::vector<std::size_t> need(static_cast<std::size_t>(plan.nrow), 0);
  std::vector<char> in(static_cast<std::size_t>(plan.nrow), 0), root(static_cast<std::size_t>(plan.nrow), 0);
  for (int r : cut.upper) in[r] = 1;
  root[rr] = 1;
  for (const BlockPlan& bp : spans) {
    for (int r : cut.upper) need[r] = std::max(need[r], static_cast<std::size_t>(bp.distinct[r]));
    layout.root = std::max(layout.root, bp.distinct[rr]);
  }
  layout.order = order_of(plan, need, in);
  assign_tables(plan, need, root, layout);
  return layout;
}

namespace {

// The rows order[from, to) of w's layout; with a cut, a row or child without
// a table has its vectors in cv (a top's, category k).
void prune_rows(int nchar, const TreePlan& plan, const TreeCut* cut, const ClassTables& ct, const Kernels& kern,
                const BlockPlan& bp, PruneWork& w, int k, int from, int to, CutVectors* cv, double* s, double* u) {
  const int n = nchar;
  const int T = plan.ntaxa;
  const std::size_t* offset = w.layout.offset.data();
  const int* table = w.layout.table.data();
  auto slot_vec = [&](int r) {
    return table[r] >= 0 ? w.vec.data() + offset[table[r]] * n : cv->vectors(n, k, cut->part[r]);
  };
  auto slot_scale = [&](int r) {
    return table[r] >= 0 ? w.vecscale.data() + offset[table[r]] : cv->scales(k, cut->part[r]);
  };
  const int rr = plan.nrow - 1;
  bool root = false;
  for (int i = from; i < to; ++i) {
    const int r = w.layout.order[i];
    const double* F[2];
    const double* Fs[2];
    for (int side = 0; side < 2; ++side) {
      const int v = plan.child[2 * r + side];
      if (v < T) {
        F[side] = ct.tip(k, v);
        Fs[side] = ct.tip_scale(k, v);
      } else {
        F[side] = slot_vec(v - T);
        Fs[side] = slot_scale(v - T);
      }
    }
    if (r < rr) {
      kern.node_branch(n, F[0], Fs[0], bp.rep1(r), F[1], Fs[1], bp.rep2(r), bp.distinct[r], ct.P(k, T + r),
                       slot_vec(r), slot_scale(r));
    } else {
      kern.node_root(n, F[0], Fs[0], bp.rep1(r), F[1], Fs[1], bp.rep2(r), bp.distinct[r], ct.rootfreq,
                     w.rootlik.data(), w.rootscale.data());
      root = true;
    }
  }
  if (!root) return;
  for (int i = 0; i < bp.count; ++i) {
    s[i] = w.rootlik[bp.root_id[i]];
    u[i] = w.rootscale[bp.root_id[i]];
  }
}

}  // namespace

void prune_category(int nchar, const TreePlan& plan, const ClassTables& ct, const Kernels& kern, const BlockPlan& bp,
                    PruneWork& w, int k, double* s, double* u) {
  prune_rows(nchar, plan, nullptr, ct, kern, bp, w, k, 0, static_cast<int>(w.layout.order.size()), nullptr, s, u);
}

void prune_cut(int nchar, const TreePlan& plan, const TreeCut& cut, const ClassTables& ct, const Kernels& kern,
               const BlockPlan& bp, PruneWork& w, int k, int j, CutVectors& cv, double* s, double* u) {
  if (j >= 0) {
    prune_rows(nchar, plan, &cut, ct, kern, bp, w, k, w.layout.from[j], w.layout.from[j + 1], &cv, nullptr, nullptr);
  } else {
    prune_rows(nchar, plan, &cut, ct, kern, bp, w, k, 0, static_cast<int>(w.layout.order.size()), &cv, s, u);
  }
}

}  // namespace lnl::fast
