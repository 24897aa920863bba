// Sub-pattern plans: within a block of patterns, patterns that agree on all
// tips below a node share that node's vectors, which are computed once for
// the distinct sub-patterns only.  Which patterns share is worked out once
// per block from the patterns and the tree and serves every class, category
// and evaluation.
#pragma once

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <vector>

#include "engine/fast/tree_plan.hpp"

namespace lnl::fast {

// Numbers the distinct pairs (a[i], b[i]), i < count, in order of first
// occurrence.  a takes values below na, b below nb.
class PairNumbering {
 public:
  // Pair spaces up to this size are numbered through a direct table (every
  // pair of two tips, and of a tip and a node with up to 780 sub-patterns);
  // larger ones through a hash table sized for the span.
  static constexpr std::size_t kDirect = std::size_t{1} << 14;

  // Writes id[i] and the representatives rep_a[j], rep_b[j]; returns the
  // number of distinct pairs.
  int number(const int* a, const int* b, int count, int na, int nb, int* id, int* rep_a, int* rep_b) {
    int distinct = 0;
    const std::size_t space = static_cast<std::size_t>(na) * static_cast<std::size_t>(nb);
    if (space <= kDirect) {
      if (stamp_.empty()) {
        // Made on first use: threads that never number pay nothing.
        stamp_.assign(kDirect, 0u);
        value_.assign(kDirect, 0);
      }
      if (++current_ == 0) {
        std::fill(stamp_.begin(), stamp_.end(), 0u);
        current_ = 1;
      }
      for (int i = 0; i < count; ++i) {
        const std::size_t key = static_cast<std::size_t>(a[i]) * nb + static_cast<std::size_t>(b[i]);
        if (stamp_[key] != current_) {
          stamp_[key] = current_;
          value_[key] = distinct;
          rep_a[distinct] = a[i];
          rep_b[distinct] = b[i];
          ++distinct;
        }
        id[i] = value_[key];
      }
      return distinct;
    }
    // Open addressing in a table of at least twice the pairs, reused from
    // call to call: an entry counts only when it carries this call's stamp,
    // so nothing is cleared between calls.
    std::size_t cap = 16;
    while (cap < 2 * static_cast<std::size_t>(count)) cap *= 2;
    if (table_.size() < cap) {
      table_.assign(cap, Entry{});
      hcurrent_ = 0;
    }
    if (++hcurrent_ == 0) {
      std::fill(table_.begin(), table_.end(), Entry{});
      hcurrent_ = 1;
    }
    const std::size_t mask = cap - 1;
    Entry* table = table_.data();
    for (int i = 0; i < count; ++i) {
      const std::uint64_t key = static_cast<std::uint64_t>(a[i]) * static_cast<std::uint64_t>(nb) +
                                static_cast<std::uint64_t>(b[i]);
      std::size_t h = static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 20) & mask;
      while (table[h].stamp == hcurrent_ && table[h].key != key) h = (h + 1) & mask;
      if (table[h].stamp != hcurrent_) {
        table[h].stamp = hcurrent_;
        table[h].key = key;
        table[h].value = distinct;
        rep_a[distinct] = a[i];
        rep_b[distinct] = b[i];
        ++distinct;
      }
      id[i] = table[h].value;
    }
    return distinct;
  }

 private:
  struct Entry {
    std::uint64_t key = 0;
    int value = 0;
    std::uint32_t stamp = 0;
  };
  std::vector<std::uint32_t> stamp_;
  std::vector<int> value_;
  std::uint32_t current_ = 0;
  std::vector<Entry> table_;
  std::uint32_t hcurrent_ = 0;
};

// The sub-pattern numbering of one block of patterns: which vectors every
// internal node needs for the block.  It depends on the patterns and the
// tree only, so it is made once and serves every class and category.
struct BlockPlan {
  int p0 = 0, count = 0;       // patterns p0 .. p0 + count - 1
  std::vector<int> distinct;   // by row r: distinct sub-patterns of node T + r
  std::vector<int> offset;     // by row r: where its representatives start in reps
  std::vector<int> reps;       // by row r: distinct[r] ids below the first child, then below the second
  std::vector<int> root_id;    // by pattern: its sub-pattern at the root
  std::vector<int> node_id;    // with keep_ids: row r x count, every pattern's sub-pattern at node T + r

  const int* rep1(int r) const { return reps.data() + offset[r]; }
  const int* rep2(int r) const { return reps.data() + offset[r] + distinct[r]; }
};

// Scratch of the numbering, one per thread.
struct NumberingWork {
  std::vector<int> ids;  // nslots x capacity: sub-pattern of every pattern at the nodes alive
  std::vector<int> tipid[2];
  std::vector<int> rep;  // 2 x capacity
  PairNumbering numbering;

  void resize(int nslots, int cap) {
    const std::size_t c = static_cast<std::size_t>(cap);
    if (ids.size() == static_cast<std::size_t>(nslots) * c) return;
    ids.assign(static_cast<std::size_t>(nslots) * c, 0);
    tipid[0].assign(c, 0);
    tipid[1].assign(c, 0);
    rep.assign(2 * c, 0);
  }
};

// Numbers, for every internal node, the distinct sub-patterns (the states
// of the tips below it) among patterns p0 .. p0 + count - 1 of the ntaxa x
// npatt pattern matrix (one-byte state codes).  Tips use their state code, with every missing-data
// code as n.  keep_ids (with a plan whose nodes keep their own slots): also
// every pattern's sub-pattern at every internal node.
void number_subpatterns(int nchar, int ntaxa, int npatt, const std::uint8_t* patterns, const TreePlan& plan,
                        NumberingWork& w, int cap, int p0, int count, BlockPlan& bp, bool keep_ids = false);

}  // namespace lnl::fast
