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

// `bytes` (rounded up to 64) aligned to 64 bytes, for std::free; from 4 MiB
// on aligned to 2 MiB and advised to the system as huge pages, so that a
// large buffer takes few page faults to fill and little time to release.
// Throws std::bad_alloc.
void* allocate_aligned(std::size_t bytes);

}  // namespace lnl
