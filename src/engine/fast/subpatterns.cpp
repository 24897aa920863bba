#include "engine/fast/subpatterns.hpp"

#include <algorithm>

namespace lnl::fast {

namespace {

void number(int nchar, int ntaxa, int npatt, const std::uint8_t* patterns, const TreePlan& plan, NumberingWork& w,
            int cap, int p0, int count, const int* rows, int nrows, const OuterIds* outer, BlockPlan& bp,
            bool keep_ids) {
  const int n = nchar;
  const int T = ntaxa;
  const std::size_t ucap = static_cast<std::size_t>(cap);
  bp.p0 = p0;
  bp.count = count;
  bp.distinct.assign(static_cast<std::size_t>(plan.nrow), 0);
  bp.offset.assign(static_cast<std::size_t>(plan.nrow), 0);
  bp.reps1.set_size(0);
  bp.reps2.set_size(0);
  // Room for every pattern distinct at every node, reserved at once (see
  // GrowingInts: only the entries written take memory).
  const std::size_t most = static_cast<std::size_t>(nrows) * static_cast<std::size_t>(count);
  bp.reps1.reserve_address_space(most);
  bp.reps2.reserve_address_space(most);
  for (int j = 0; j < nrows; ++j) {
    const int r = rows != nullptr ? rows[j] : j;
    const int* id[2];
    int range[2];
    bool all_distinct = false;
    for (int side = 0; side < 2; ++side) {
      const int v = plan.child[2 * r + side];
      if (v < T) {
        const std::uint8_t* states = patterns + static_cast<std::size_t>(v) * npatt + p0;
        int* t = w.tipid[side].data();
        for (int i = 0; i < count; ++i) t[i] = states[i] < n ? states[i] : n;
        id[side] = t;
        range[side] = n + 1;
      } else if (outer != nullptr && outer->ids[v - T] != nullptr) {
        // Numbered over another range: they may repeat within this one even
        // where there are as many as its patterns.
        id[side] = outer->ids[v - T];
        range[side] = outer->range[v - T];
      } else {
        id[side] = w.ids.data() + static_cast<std::size_t>(plan.slot[v - T]) * ucap;
        range[side] = bp.distinct[v - T];
        if (range[side] == count) all_distinct = true;
      }
    }
    // With a plan whose node takes over a child's slot, every entry is read
    // before the same entry is written.
    int* out = w.ids.data() + static_cast<std::size_t>(plan.slot[r]) * ucap;
    // The representatives go straight to the plan, with room for every
    // pattern being distinct.
    const std::size_t at = bp.reps1.size();
    bp.reps1.reserve(at + static_cast<std::size_t>(count));
    bp.reps2.reserve(at + static_cast<std::size_t>(count));
    int* rep1 = bp.reps1.data() + at;
    int* rep2 = bp.reps2.data() + at;
    int d;
    if (all_distinct) {
      // Distinct below one child: distinct here, numbered like the patterns.
      for (int i = 0; i < count; ++i) {
        rep1[i] = id[0][i];
        rep2[i] = id[1][i];
        out[i] = i;
      }
      d = count;
    } else {
      d = w.numbering.number(id[0], id[1], count, range[0], range[1], out, rep1, rep2);
    }
    bp.distinct[r] = d;
    bp.offset[r] = at;
    bp.reps1.set_size(at + static_cast<std::size_t>(d));
    bp.reps2.set_size(at + static_cast<std::size_t>(d));
  }
  const int last = nrows > 0 ? (rows != nullptr ? rows[nrows - 1] : nrows - 1) : plan.nrow - 1;
  const int* root = w.ids.data() + static_cast<std::size_t>(plan.slot[last]) * ucap;
  bp.root_id.assign(root, root + count);
  bp.node_id.clear();
  if (keep_ids) {
    bp.node_id.resize(static_cast<std::size_t>(plan.nrow) * count);
    for (int r = 0; r < plan.nrow; ++r) {
      const int* ids = w.ids.data() + static_cast<std::size_t>(plan.slot[r]) * ucap;
      std::copy(ids, ids + count, bp.node_id.begin() + static_cast<std::ptrdiff_t>(r) * count);
    }
  }
}

}  // namespace

void number_subpatterns(int nchar, int ntaxa, int npatt, const std::uint8_t* patterns, const TreePlan& plan,
                        NumberingWork& w, int cap, int p0, int count, BlockPlan& bp, bool keep_ids) {
  number(nchar, ntaxa, npatt, patterns, plan, w, cap, p0, count, nullptr, plan.nrow, nullptr, bp, keep_ids);
}

void number_rows(int nchar, int ntaxa, int npatt, const std::uint8_t* patterns, const TreePlan& plan,
                 NumberingWork& w, int cap, int p0, int count, const int* rows, int nrows, const OuterIds& outer,
                 BlockPlan& bp) {
  number(nchar, ntaxa, npatt, patterns, plan, w, cap, p0, count, rows, nrows, outer.ids != nullptr ? &outer : nullptr,
         bp, false);
}

}  // namespace lnl::fast
