// A fixed set of worker threads for the duration of one evaluation.
//
//   WorkerPool pool(threads);
//   pool.run(count, [&](std::size_t index, int worker) { ... });
//
// run() hands the indices 0 .. count-1 to the workers (the calling thread
// takes part as worker 0), in increasing order but to whichever worker is
// free, and returns when all are done.  An exception thrown by the task is
// caught in the worker, the indices not yet started are skipped, and the
// first exception is rethrown in the calling thread.  `worker` (0 ..
// size()-1) identifies the executing thread, for per-thread scratch.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace lnl::fast {

// Number of CPUs this process may run on (its affinity mask), at least 1.
int available_cpus();

class WorkerPool;

// Pages to write once before they are filled: every range's pieces of one
// huge page (2 MiB) are tasks of one batch of the pool, so that the pieces
// of all the ranges added are touched at the same time.  Memory freshly
// allocated and then filled by many threads in order would have them all
// in the same few pages at once, each first touch keeping the others
// waiting on it; ranges of less than two pieces are left to the tasks that
// fill them.
class PageTouches {
 public:
  void add(double* p, std::size_t count);
  // Touches the ranges added and forgets them.
  void touch(WorkerPool& pool);

 private:
  struct Piece {
    double* p;
    std::size_t count;
  };
  std::vector<Piece> pieces_;
};

class WorkerPool {
 public:
  explicit WorkerPool(int threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  int size() const { return static_cast<int>(threads_.size()) + 1; }
  void run(std::size_t count, const std::function<void(std::size_t, int)>& task);

 private:
  void work(int worker);
  void drain(int worker);

  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  const std::function<void(std::size_t, int)>* task_ = nullptr;
  std::size_t count_ = 0;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> failed_{false};
  std::exception_ptr error_;
  unsigned long generation_ = 0;
  int busy_ = 0;
  bool stop_ = false;
};

}  // namespace lnl::fast
