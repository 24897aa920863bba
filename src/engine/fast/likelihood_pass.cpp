#include "engine/fast/likelihood_pass.hpp"

#include <algorithm>

namespace lnl::fast {

int choose_span(int requested, int count, int threads, int ncatG, std::size_t bytes_per_pattern,
                std::size_t memory) {
  if (requested > 0) return requested;
  if (count <= 0) return 1;
  const std::size_t budget = memory > 0 ? memory : kDefaultSpanMemory;
  const std::size_t t = static_cast<std::size_t>(std::max(1, threads));
  const std::size_t by_memory = std::max<std::size_t>(1, budget / (t * std::max<std::size_t>(1, bytes_per_pattern)));
  // With threads to feed, at least two (span, category) tasks per thread,
  // and a number of tasks that the threads share evenly (spans of about
  // the same work end together) unless that would take more than four per
  // thread.
  long long spans = 1;
  if (threads > 1) {
    const long long K = std::max(1, ncatG);
    const long long lo = (2LL * threads + K - 1) / K;
    const long long hi = (4LL * threads + K - 1) / K;
    spans = hi;
    for (long long s = lo; s < hi; ++s)
      if (s * K % threads == 0) {
        spans = s;
        break;
      }
  }
  long long by_tasks = (count + spans - 1) / spans;
  if (threads > 1) {
    // Each thread's tables within about its core's own cache.
    const std::size_t by_cache = kThreadTables / std::max<std::size_t>(1, bytes_per_pattern);
    by_tasks = std::min<long long>(by_tasks, static_cast<long long>(std::max<std::size_t>(kThreadSpanFloor, by_cache)));
  }
  return static_cast<int>(std::max<long long>(1, std::min<long long>({count, by_tasks, static_cast<long long>(
                                                                          std::min<std::size_t>(by_memory, 1u << 30))})));
}

namespace {

// The tables of layout_slots for the rows taken in `order`.
void assign_tables(const TreePlan& plan, const std::vector<std::size_t>& need, SlotLayout& layout) {
  const int T = plan.ntaxa;
  const int rr = plan.nrow - 1;
  layout.table.assign(static_cast<std::size_t>(plan.nrow), -1);
  std::vector<std::size_t> size;  // by table
  std::vector<int> free_tables;
  for (int r : layout.order) {
    if (r == rr) break;  // the root, last, keeps its vectors in PruneWork::rootlik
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
    for (int side = 0; side < 2; ++side) {
      const int v = plan.child[2 * r + side];
      if (v >= T) free_tables.push_back(layout.table[v - T]);
    }
  }
  layout.offset.assign(size.size() + 1, 0);
  for (std::size_t j = 0; j < size.size(); ++j) layout.offset[j + 1] = layout.offset[j] + size[j];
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
  layout.order = memory_order(plan, need);
  assign_tables(plan, need, layout);
  SlotLayout in_table_order = layout;
  for (int r = 0; r <= rr; ++r) in_table_order.order[r] = r;
  assign_tables(plan, need, in_table_order);
  if (in_table_order.offset.back() < layout.offset.back()) return in_table_order;
  return layout;
}

void prune_category(int nchar, const TreePlan& plan, const ClassTables& ct, const Kernels& kern, const BlockPlan& bp,
                    PruneWork& w, int k, double* s, double* u) {
  const int n = nchar;
  const int T = plan.ntaxa;
  const std::size_t* offset = w.layout.offset.data();
  const int* table = w.layout.table.data();
  auto slot_vec = [&](int r) { return w.vec.data() + offset[table[r]] * n; };
  auto slot_scale = [&](int r) { return w.vecscale.data() + offset[table[r]]; };
  const int rr = plan.nrow - 1;
  for (int r : w.layout.order) {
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
    }
  }
  for (int i = 0; i < bp.count; ++i) {
    s[i] = w.rootlik[bp.root_id[i]];
    u[i] = w.rootscale[bp.root_id[i]];
  }
}

}  // namespace lnl::fast
