// The eigendecompositions of the node frequency vectors, one per distinct
// vector: the exact bytes of the vector as given (before normalisation) are
// the key, so vectors shared by several nodes or classes share one
// decomposition, and a vector that changes is decomposed alone.
//
// Each (class, non-root node) slot names its entry; an entry no slot names
// any more is dropped.  Entries are decomposed on demand, in parallel.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "engine/fast/storage.hpp"
#include "engine/fast/worker_pool.hpp"
#include "engine/transition.hpp"

namespace lnl::fast {

class DecompositionCache {
 public:
  DecompositionCache() = default;
  DecompositionCache(int nchar, int nslots);

  // Makes `slot` name the vector f (n doubles, copied); returns true when
  // its entry changed (the bytes differ from those it named).
  bool assign(int slot, const double* f);

  int of(int slot) const { return of_slot_[static_cast<std::size_t>(slot)]; }

  // Decomposes every named entry not yet decomposed (nor reduced).
  void decompose_pending(WorkerPool& pool, const double* exchange);

  // Decomposes the entries of the given slots not yet decomposed.
  void decompose_slots(WorkerPool& pool, const double* exchange, int first_slot, int count);

  // Gives the entries ds that have none (none twice) their storage, in
  // one block whose pages the pool's threads touch first, each its own
  // pieces: decompositions made on several threads at once into storage of
  // their own would take turns at the first touch of its pages.
  void reserve(WorkerPool& pool, const std::vector<int>& ds);
  // The same, a new block's pages added to `touches` for the caller to
  // touch (with others) before the entries are decomposed.
  void reserve(const std::vector<int>& ds, PageTouches& touches);

  // Decomposes entry d now (d not yet decomposed, its storage reserved;
  // entries apart may be decomposed at the same time from several threads).
  void decompose_entry(int d, const double* exchange) { decompose(d, exchange); }
  bool decomposed(int d) const { return entries_[d].done; }

  // Drops W and Lam of entry d and keeps only fr (for an evaluation that
  // needs d no more).
  void reduce(int d);

  // The decomposition of entry d (decompose_pending first): W (n^2), Lam (n)
  // and fr, the vector normalised, then the generator Q (n^2) of the series
  // route (Mdecompose).
  const double* W(int d) const { return entries_[d].eigen; }
  const double* Lam(int d) const { return entries_[d].eigen + n_ * n_; }
  const double* fr(int d) const {
    const Entry& e = entries_[d];
    return e.done ? e.eigen + n_ * n_ + n_ : e.reduced.data();
  }
  // The vector of entry d as given (before normalisation).
  const double* input(int d) const { return entries_[d].input.data(); }
  const double* Q(int d) const { return entries_[d].eigen + n_ * n_ + 2 * n_; }
  // All of it, as Mtransition reads it.
  RateSystem system(int d) const { return RateSystem{n_, fr(d), W(d), Lam(d), Q(d)}; }

  // Whether fr(d) is there (entry d decomposed, or reduced).
  bool ready(int d) const { return entries_[d].done || !entries_[d].reduced.empty(); }

  int distinct() const { return static_cast<int>(index_.size()); }
  int capacity() const { return static_cast<int>(entries_.size()); }

 private:
  struct Entry {
    std::vector<double> input;  // the bytes before normalisation
    double* eigen = nullptr;  // W, Lam, fr, Q, in block `block`: reserved, then written
    int block = -1;
    bool done = false;  // eigen holds the decomposition
    std::vector<double> reduced;  // fr alone, after reduce
    int refs = 0;
  };
  struct Block {
    AlignedDoubles data;
    int live = 0;  // entries with their storage in it; none: in free_blocks_, kept for reuse
  };
  void decompose(int d, const double* exchange);
  // Gives up the storage of entry d (its block is free once no entry uses it).
  void release_storage(int d);
  std::size_t entry_size() const;

  int n_ = 0;
  std::unordered_map<std::string, int> index_;
  std::vector<Entry> entries_;
  std::vector<int> free_;
  std::vector<int> of_slot_;
  std::vector<Block> blocks_;
  std::vector<int> free_blocks_;
};

}  // namespace lnl::fast
