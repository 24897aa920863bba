/*
 * Ties slots to entries by reference counts and gives the entries their memory in batches. An
 * entry starts in assign with its input alone, gets a piece of a block in reserve, and holds
 * results once decompose has set done; reduce then swaps that piece for a copy of fr. Entries and
 * blocks are named by index because both vectors may grow.
 */
#include "engine/fast/decompositions.hpp"

#include <algorithm>
#include <cstring>

#include "engine/transition.hpp"
#include "models/rate_matrix.hpp"

namespace lnl::fast {

DecompositionCache::DecompositionCache(int nchar, int nslots)
    : n_(nchar), of_slot_(static_cast<std::size_t>(nslots), -1) {}

// The comparison is by bytes, so 0.0 and -0.0 make different keys. A slot given the bytes it
// already names returns false before any count moves.
bool DecompositionCache::assign(int slot, const double* f) {
  std::string key(reinterpret_cast<const char*>(f), sizeof(double) * static_cast<std::size_t>(n_));
  int& mine = of_slot_[static_cast<std::size_t>(slot)];
  if (mine >= 0 && std::memcmp(entries_[mine].input.data(), f, key.size()) == 0) return false;
  auto it = index_.find(key);
  int d;
  if (it != index_.end()) {
    d = it->second;
  } else {
    if (free_.empty()) {
      d = static_cast<int>(entries_.size());
      entries_.emplace_back();
    } else {
      d = free_.back();
      free_.pop_back();
    }
    entries_[d].input.assign(f, f + n_);
    release_storage(d);
    entries_[d].reduced.clear();
    index_.emplace(std::move(key), d);
  }
  ++entries_[d].refs;
  if (mine >= 0 && --entries_[mine].refs == 0) {
    const Entry& old = entries_[mine];
    // The key is rebuilt from the old entry's input, so this must come before Entry() wipes that
    // input.
    index_.erase(std::string(reinterpret_cast<const char*>(old.input.data()), sizeof(double) * old.input.size()));
    release_storage(mine);
    entries_[mine] = Entry();
    free_.push_back(mine);
  }
  mine = d;
  return true;
}

std::size_t DecompositionCache::entry_size() const {
  // W, Lam, fr, Q, rounded up to whole cache lines.
  const std::size_t size = 2 * static_cast<std::size_t>(n_) * n_ + 2 * static_cast<std::size_t>(n_);
  // For n = 61 the parts take 2 * 3721 + 122 = 7564 doubles, rounded up to 7568, a multiple of 8.
  return (size + 7) / 8 * 8;
}

void DecompositionCache::reserve(WorkerPool& pool, const std::vector<int>& ds) {
  PageTouches touches;
  reserve(ds, touches);
  touches.touch(pool);
}

void DecompositionCache::reserve(const std::vector<int>& ds, PageTouches& touches) {
  std::vector<int> todo;
  for (int d : ds)
    if (entries_[d].eigen == nullptr) todo.push_back(d);
  if (todo.empty()) return;
  const std::size_t size = entry_size();
  const std::size_t total = size * todo.size();
  // A block given up keeps its pages for the next batch (the smallest that
  // is large enough; pages freed and allocated anew would each be touched
  // for the first time again); when none is, the free ones go.
  int b = -1;
  for (int f : free_blocks_)
    if (blocks_[f].data.size() >= total && (b < 0 || blocks_[f].data.size() < blocks_[b].data.size())) b = f;
  const bool fresh = b < 0;
  if (fresh) {
    for (int f : free_blocks_) blocks_[f].data.release();
    if (free_blocks_.empty()) {
      b = static_cast<int>(blocks_.size());
      blocks_.emplace_back();
    } else {
      b = free_blocks_.back();
    }
  }
  Block& block = blocks_[b];
  if (fresh) {
    block.data.reset(total);
    touches.add(block.data.data(), total);
  }
  free_blocks_.erase(std::find(free_blocks_.begin(), free_blocks_.end(), b), free_blocks_.end());
  double* base = block.data.data();
  for (std::size_t i = 0; i < todo.size(); ++i) {
    Entry& e = entries_[todo[i]];
    e.eigen = base + i * size;
    e.block = b;
    e.done = false;
  }
  // Set, not added to, because a block is taken only when no entry lives in it. After a batch of
  // 3, two releases leave live at 1 and the block stays held.
  block.live = static_cast<int>(todo.size());
}

// Setting block to -1 keeps a repeated call from lowering the count twice; assign also calls this
// for entries that have no storage.
void DecompositionCache::release_storage(int d) {
  Entry& e = entries_[d];
  if (e.block >= 0 && --blocks_[e.block].live == 0) free_blocks_.push_back(e.block);
  e.eigen = nullptr;
  e.block = -1;
  e.done = false;
}

void DecompositionCache::decompose(int d, const double* exchange) {
  const int n = n_;
  double* e = entries_[d].eigen;
  std::fill(e, e + entry_size(), 0.0);
  double* fr = e + n * n + n;
  // Mdecompose works on this copy, so input keeps the bytes that assign compares and erases by.
  std::memcpy(fr, entries_[d].input.data(), sizeof(double) * n);
  double work[kMaxStates * kMaxStates] = {};
  Mdecompose(n, exchange, fr, work, e, e + n * n, fr + n);
  entries_[d].done = true;
}

void DecompositionCache::decompose_pending(WorkerPool& pool, const double* exchange) {
  std::vector<int> todo;
  for (int d = 0; d < static_cast<int>(entries_.size()); ++d)
    if (entries_[d].refs > 0 && !entries_[d].done && entries_[d].reduced.empty()) todo.push_back(d);
  reserve(pool, todo);
  pool.run(todo.size(), [&](std::size_t i, int) { decompose(todo[i], exchange); });
}

void DecompositionCache::decompose_slots(WorkerPool& pool, const double* exchange, int first_slot, int count) {
  std::vector<int> todo;
  std::vector<char> queued(entries_.size(), 0);
  for (int slot = first_slot; slot < first_slot + count; ++slot) {
    const int d = of(slot);
    // Slots may share an entry, and a repeated one would get two pieces in reserve, so queued
    // admits it once. A reduced entry is decomposed again here, unlike in decompose_pending.
    if (!entries_[d].done && !queued[d]) {
      queued[d] = 1;
      todo.push_back(d);
    }
  }
  reserve(pool, todo);
  pool.run(todo.size(), [&](std::size_t i, int) { decompose(todo[i], exchange); });
}

void DecompositionCache::reduce(int d) {
  Entry& e = entries_[d];
  if (!e.done) return;
  // While done is set fr(d) points into the block, so the copy must precede the release.
  e.reduced.assign(fr(d), fr(d) + n_);
  release_storage(d);
}

}  // namespace lnl::fast
