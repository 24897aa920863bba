// Loops spread over a few threads started for the loop alone, for the
// stages before an evaluation (reading, coding, pattern compression), which
// run before any worker pool exists.
//
//   parallel_for(threads, count, [&](std::size_t i) { ... });
//
// Runs body(i) for i = 0 .. count - 1, each index once, on up to `threads`
// threads (the caller's among them); returns when all are done.  The first
// exception a body throws is rethrown in the caller, after every thread has
// stopped; the indices not yet started are then skipped.
#pragma once

#include <cstddef>
#include <functional>

namespace lnl {

// Number of CPUs this process may run on (its affinity mask), at least 1.
int available_cpus();

void parallel_for(int threads, std::size_t count, const std::function<void(std::size_t)>& body);

// The threads worth starting for `work` units when each thread should have
// at least `per_thread` of them: between 1 and `threads`.
inline int threads_for(int threads, std::size_t work, std::size_t per_thread) {
  const std::size_t worth = per_thread > 0 ? work / per_thread : work;
  return threads < 1 ? 1 : worth < 1 ? 1 : worth < static_cast<std::size_t>(threads) ? static_cast<int>(worth) : threads;
}

// For a program that runs one evaluation on many threads: blocks of up to
// 32 MiB come from the allocator's heaps instead of mappings of their own,
// and freed memory stays with the process for the next allocations.  Each
// mapping released while other threads run makes the system interrupt them
// all to drop its address translations, which on a virtual machine costs
// more than the work around it (200 x 20,000 on 7 threads: 37 against 48
// ms, median of a whole run).  Call before any thread is started; with
// another C library than glibc nothing changes.
void keep_freed_memory();

// `bytes` (rounded up to 64) aligned to 64 bytes, for std::free; from 2 MiB
// on aligned to 2 MiB and advised to the system as huge pages, so that a
// large buffer takes few page faults to fill and little time to release.
// Throws std::bad_alloc.
void* allocate_aligned(std::size_t bytes);

}  // namespace lnl
