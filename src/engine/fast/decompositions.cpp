#include "engine/fast/decompositions.hpp"

#include <cstring>

#include "engine/transition.hpp"
#include "models/rate_matrix.hpp"

namespace lnl::fast {

DecompositionCache::DecompositionCache(int nchar, int nslots)
    : n_(nchar), of_slot_(static_cast<std::size_t>(nslots), -1) {}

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
    entries_[d].eigen.clear();
    entries_[d].reduced.clear();
    index_.emplace(std::move(key), d);
  }
  ++entries_[d].refs;
  if (mine >= 0 && --entries_[mine].refs == 0) {
    const Entry& old = entries_[mine];
    index_.erase(std::string(reinterpret_cast<const char*>(old.input.data()), sizeof(double) * old.input.size()));
    entries_[mine] = Entry();
    free_.push_back(mine);
  }
  mine = d;
  return true;
}

void DecompositionCache::decompose(int d, const double* exchange) {
  const int n = n_;
  std::vector<double> e(2 * static_cast<std::size_t>(n) * n + 2 * n);
  double* fr = e.data() + n * n + n;
  std::memcpy(fr, entries_[d].input.data(), sizeof(double) * n);
  double work[kMaxStates * kMaxStates] = {};
  Mdecompose(n, exchange, fr, work, e.data(), e.data() + n * n, fr + n);
  entries_[d].eigen = std::move(e);
}

void DecompositionCache::decompose_pending(WorkerPool& pool, const double* exchange) {
  std::vector<int> todo;
  for (int d = 0; d < static_cast<int>(entries_.size()); ++d)
    if (entries_[d].refs > 0 && entries_[d].eigen.empty() && entries_[d].reduced.empty()) todo.push_back(d);
  pool.run(todo.size(), [&](std::size_t i, int) { decompose(todo[i], exchange); });
}

void DecompositionCache::decompose_slots(WorkerPool& pool, const double* exchange, int first_slot, int count) {
  std::vector<int> todo;
  std::vector<char> queued(entries_.size(), 0);
  for (int slot = first_slot; slot < first_slot + count; ++slot) {
    const int d = of(slot);
    if (entries_[d].eigen.empty() && !queued[d]) {
      queued[d] = 1;
      todo.push_back(d);
    }
  }
  pool.run(todo.size(), [&](std::size_t i, int) { decompose(todo[i], exchange); });
}

void DecompositionCache::reduce(int d) {
  Entry& e = entries_[d];
  if (e.eigen.empty()) return;
  e.reduced.assign(fr(d), fr(d) + n_);
  e.eigen = std::vector<double>();
}

}  // namespace lnl::fast
