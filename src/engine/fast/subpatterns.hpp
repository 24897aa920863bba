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

#include "engine/fast/storage.hpp"
#include "engine/fast/tree_plan.hpp"

namespace lnl::fast {

// Numbers the distinct pairs (a[i], b[i]), i < count, in order of first
// occurrence.  a takes values below na, b below nb.
class PairNumbering {
 public:
  // Pair spaces up to this size are numbered through a direct table (every
  // pair of two tips, and of a tip and a node with up to 3,120
  // sub-patterns); larger ones through a hash table of twice the span.
  static constexpr std::size_t kDirect = std::size_t{1} << 16;

  // Writes id[i] and the representatives rep_a[j], rep_b[j]; returns the
  // number of distinct pairs.  rep_a and rep_b have room for count entries
  // (entries past the result are left as they were).
  int number(const int* a, const int* b, int count, int na, int nb, int* id, int* rep_a, int* rep_b) {
    const std::size_t space = static_cast<std::size_t>(na) * static_cast<std::size_t>(nb);
    if (space <= kDirect) return number_direct(a, b, count, nb, id, rep_a, rep_b);
    if (space <= kCompactSpace && static_cast<std::size_t>(count) <= kCompactCount)
      return number_compact(a, b, count, nb, id, rep_a, rep_b);
    return number_wide(a, b, count, nb, id, rep_a, rep_b);
  }

 private:
  // Every table is reused from call to call: an entry counts only when it
  // carries the call's stamp, so nothing is cleared between calls.

  // The direct table: an entry is the call's stamp (high half) and the
  // pair's number, one word, so one look-up reads one cache line.  (Written
  // back on every look-up, without a branch on new pairs, the entries of
  // pairs that repeat from pattern to pattern chain each look-up to the
  // store before it: slower, on the workloads measured, than the
  // mispredictions.)
  int number_direct(const int* a, const int* b, int count, int nb, int* id, int* rep_a, int* rep_b) {
    if (direct_.empty()) direct_.assign(kDirect, 0);  // on first use: threads that never number pay nothing
    if (++dstamp_ == 0) {
      std::fill(direct_.begin(), direct_.end(), 0);
      dstamp_ = 1;
    }
    const std::uint64_t stamp = static_cast<std::uint64_t>(dstamp_) << 32;
    std::uint64_t* table = direct_.data();
    int distinct = 0;
    for (int i = 0; i < count; ++i) {
      const std::size_t key = static_cast<std::size_t>(a[i]) * nb + static_cast<std::size_t>(b[i]);
      std::uint64_t e = table[key];
      if ((e >> 32) != dstamp_) {
        e = stamp | static_cast<std::uint32_t>(distinct);
        table[key] = e;
        rep_a[distinct] = a[i];
        rep_b[distinct] = b[i];
        ++distinct;
      }
      id[i] = static_cast<int>(static_cast<std::uint32_t>(e));
    }
    return distinct;
  }

  static std::size_t slot(std::uint64_t key, std::size_t mask) {
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 20) & mask;
  }
  static std::size_t capacity_for(int count) {
    std::size_t cap = 16;
    while (cap < 2 * static_cast<std::size_t>(count)) cap *= 2;
    return cap;
  }

  // Open addressing in a table of one 64-bit word an entry: the key (below
  // 2^32) in the high half, an 8-bit stamp and a 24-bit number below it;
  // half the size of a wide entry, so twice the entries in the same cache.
  static constexpr std::uint64_t kCompactSpace = std::uint64_t{1} << 32;
  static constexpr std::size_t kCompactCount = std::size_t{1} << 24;
  int number_compact(const int* a, const int* b, int count, int nb, int* id, int* rep_a, int* rep_b) {
    const std::size_t cap = capacity_for(count);
    if (compact_.size() < cap) {
      compact_.assign(cap, 0);
      cstamp_ = 0;
    }
    if (++cstamp_ == 256) {
      std::fill(compact_.begin(), compact_.end(), 0);
      cstamp_ = 1;
    }
    constexpr std::uint64_t kStampBits = std::uint64_t{0xFF} << 24;
    constexpr std::uint64_t kNumberBits = 0xFFFFFF;
    const std::uint64_t stamp = static_cast<std::uint64_t>(cstamp_) << 24;
    const std::size_t mask = cap - 1;
    std::uint64_t* table = compact_.data();
    int distinct = 0;
    for (int i = 0; i < count; ++i) {
      const std::uint64_t key = static_cast<std::uint64_t>(a[i]) * static_cast<std::uint64_t>(nb) +
                                static_cast<std::uint64_t>(b[i]);
      const std::uint64_t tagged = key << 32 | stamp;
      std::size_t h = slot(key, mask);
      std::uint64_t e = table[h];
      while ((e & kStampBits) == stamp && (e & ~kNumberBits) != tagged) {
        h = (h + 1) & mask;
        e = table[h];
      }
      if ((e & kStampBits) != stamp) {
        e = tagged | static_cast<std::uint64_t>(distinct);
        table[h] = e;
        rep_a[distinct] = a[i];
        rep_b[distinct] = b[i];
        ++distinct;
      }
      id[i] = static_cast<int>(e & kNumberBits);
    }
    return distinct;
  }

  // The same with entries of a 64-bit key, a number and a 32-bit stamp.
  int number_wide(const int* a, const int* b, int count, int nb, int* id, int* rep_a, int* rep_b) {
    const std::size_t cap = capacity_for(count);
    if (wide_.size() < cap) {
      wide_.assign(cap, Entry{});
      wstamp_ = 0;
    }
    if (++wstamp_ == 0) {
      std::fill(wide_.begin(), wide_.end(), Entry{});
      wstamp_ = 1;
    }
    const std::size_t mask = cap - 1;
    Entry* table = wide_.data();
    int distinct = 0;
    for (int i = 0; i < count; ++i) {
      const std::uint64_t key = static_cast<std::uint64_t>(a[i]) * static_cast<std::uint64_t>(nb) +
                                static_cast<std::uint64_t>(b[i]);
      std::size_t h = slot(key, mask);
      while (table[h].stamp == wstamp_ && table[h].key != key) h = (h + 1) & mask;
      if (table[h].stamp != wstamp_) {
        table[h] = Entry{key, distinct, wstamp_};
        rep_a[distinct] = a[i];
        rep_b[distinct] = b[i];
        ++distinct;
      }
      id[i] = table[h].value;
    }
    return distinct;
  }

  struct Entry {
    std::uint64_t key = 0;
    int value = 0;
    std::uint32_t stamp = 0;
  };
  std::vector<std::uint64_t> direct_;
  std::uint32_t dstamp_ = 0;
  std::vector<std::uint64_t> compact_;
  std::uint32_t cstamp_ = 0;
  std::vector<Entry> wide_;
  std::uint32_t wstamp_ = 0;
};

// The sub-pattern numbering of one block of patterns: which vectors every
// internal node needs for the block.  It depends on the patterns and the
// tree only, so it is made once and serves every class and category.
struct BlockPlan {
  int p0 = 0, count = 0;       // patterns p0 .. p0 + count - 1
  std::vector<int> distinct;   // by row r: distinct sub-patterns of node T + r
  std::vector<std::size_t> offset;  // by row r: where its representatives start in reps1 and reps2
  GrowingInts reps1, reps2;    // by row r: distinct[r] ids below the first child, below the second
  std::vector<int> root_id;    // by pattern: its sub-pattern at the root (the last row numbered)
  std::vector<int> node_id;    // with keep_ids: row r x count, every pattern's sub-pattern at node T + r

  const int* rep1(int r) const { return reps1.data() + offset[r]; }
  const int* rep2(int r) const { return reps2.data() + offset[r]; }
};

// Scratch of the numbering, one per thread.
struct NumberingWork {
  std::vector<int> ids;  // nslots x capacity: sub-pattern of every pattern at the nodes alive
  std::vector<int> tipid[2];
  PairNumbering numbering;

  void resize(int nslots, int cap) {
    const std::size_t c = static_cast<std::size_t>(cap);
    if (ids.size() == static_cast<std::size_t>(nslots) * c) return;
    ids.assign(static_cast<std::size_t>(nslots) * c, 0);
    tipid[0].assign(c, 0);
    tipid[1].assign(c, 0);
  }
};

// Numbers, for every internal node, the distinct sub-patterns (the states
// of the tips below it) among patterns p0 .. p0 + count - 1 of the ntaxa x
// npatt pattern matrix (one-byte state codes).  Tips use their state code, with every missing-data
// code as n.  keep_ids (with a plan whose nodes keep their own slots): also
// every pattern's sub-pattern at every internal node.
void number_subpatterns(int nchar, int ntaxa, int npatt, const std::uint8_t* patterns, const TreePlan& plan,
                        NumberingWork& w, int cap, int p0, int count, BlockPlan& bp, bool keep_ids = false);

// Sub-patterns that a numbering takes from elsewhere: the child node
// T + r of a row numbered, where row r is not, has the sub-patterns
// ids[r][i] (pattern p0 + i) numbered below range[r].
struct OuterIds {
  const int* const* ids = nullptr;  // by row
  const int* range = nullptr;       // by row
};

// The same for `rows` only (nrows of them, in table order, every child row
// among them or in outer): the plan's entries of the other rows stay 0, and
// root_id holds the sub-patterns of the last row numbered.  No keep_ids.
void number_rows(int nchar, int ntaxa, int npatt, const std::uint8_t* patterns, const TreePlan& plan,
                 NumberingWork& w, int cap, int p0, int count, const int* rows, int nrows, const OuterIds& outer,
                 BlockPlan& bp);

}  // namespace lnl::fast
