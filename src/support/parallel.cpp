/*
 * Counts the usable CPUs, tunes the allocator, hands out aligned blocks and runs indexed loops on
 * short-lived threads. In a loop the caller and its helpers draw indices from one shared counter,
 * so uneven bodies balance out, and a shared flag stops them after an exception.
 */
#include "support/parallel.hpp"

#include <sched.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <sys/mman.h>

#include <cstdlib>
#include <new>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace lnl {

int available_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  const unsigned hw = std::thread::hardware_concurrency();
  return hw > 0 ? static_cast<int>(hw) : 1;
}

void keep_freed_memory() {
#if defined(__GLIBC__)
  // Advice only: a refusal leaves the allocator as it was.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
#endif
}

void* allocate_aligned(std::size_t bytes) {
  constexpr std::size_t kHuge = std::size_t{2} << 20;
  const bool large = bytes >= kHuge;
  const std::size_t align = large ? kHuge : 64;
  // Rounds up to a multiple of the alignment, and zero to one whole unit: 100 bytes become 128, 0
  // become 64, 3 MiB become 4 MiB.
  const std::size_t size = bytes > 0 ? (bytes + align - 1) / align * align : align;
  void* p = std::aligned_alloc(align, size);
  if (p == nullptr) throw std::bad_alloc();
  // Advice only: without it the pages are simply small.
  if (large) ::madvise(p, size, MADV_HUGEPAGE);
  return p;
}

void parallel_for(int threads, std::size_t count, const std::function<void(std::size_t)>& body) {
  if (count == 0) return;
  // The caller works too: 8 threads over 3 items start min(7, 2) = 2 helpers.
  const std::size_t helpers = std::min<std::size_t>(threads > 1 ? static_cast<std::size_t>(threads) - 1 : 0, count - 1);
  if (helpers == 0) {
    for (std::size_t i = 0; i < count; ++i) body(i);
    return;
  }
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::exception_ptr error;
  std::mutex error_mutex;
  auto drain = [&] {
    for (;;) {
      if (failed.load(std::memory_order_relaxed)) return;
      const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= count) return;
      try {
        body(i);
      } catch (...) {
        std::lock_guard<std::mutex> lock(error_mutex);
        // Only the first exception is kept; bodies already running on other threads still finish.
        if (!error) error = std::current_exception();
        failed.store(true, std::memory_order_relaxed);
      }
    }
  };
  std::vector<std::thread> pool;
  pool.reserve(helpers);
  try {
    for (std::size_t k = 0; k < helpers; ++k) pool.emplace_back(drain);
  } catch (...) {
    // Fewer threads than asked for: the ones started and this one finish
    // the loop.
  }
  drain();
  // The helpers use this function's locals by reference, so they must all end before it returns or
  // rethrows.
  for (std::thread& t : pool) t.join();
  if (error) std::rethrow_exception(error);
}

}  // namespace lnl
