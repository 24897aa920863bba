/*
 * Spreads numbered tasks over a fixed set of threads plus the caller, and writes to large buffers
 * through the same batches. A batch is published under the mutex with a new generation number,
 * which wakes the workers; they and the caller then claim indices from one atomic counter. Each
 * worker checks out once per generation, and the caller waits for the last one, so the task
 * outlives its use.
 */
#include "engine/fast/worker_pool.hpp"

#include <algorithm>

#include "support/parallel.hpp"

namespace lnl::fast {

int available_cpus() { return lnl::available_cpus(); }

void PageTouches::add(double* p, std::size_t count) {
  constexpr std::size_t kPiece = (std::size_t{2} << 20) / sizeof(double);
  const std::size_t pieces = (count + kPiece - 1) / kPiece;
  if (pieces < 2) return;  // as well touched by the tasks that fill it
  // 300000 doubles make two pieces, of 262144 and 37856.
  for (std::size_t i = 0; i < pieces; ++i)
    pieces_.push_back(Piece{p + i * kPiece, std::min(kPiece, count - i * kPiece)});
}

void PageTouches::touch(WorkerPool& pool) {
  constexpr std::size_t kPage = 4096 / sizeof(double);
  pool.run(pieces_.size(), [&](std::size_t i, int) {
    const Piece& piece = pieces_[i];
    // One write per 4096 bytes is enough to touch a page, but it overwrites data, so this must
    // come before the range is filled.
    for (std::size_t e = 0; e < piece.count; e += kPage) piece.p[e] = 0.0;
  });
  pieces_.clear();
}

WorkerPool::WorkerPool(int threads) {
  const int extra = threads > 1 ? threads - 1 : 0;
  threads_.reserve(static_cast<std::size_t>(extra));
  // If a thread cannot be started the destructor will not run, and destroying a joinable
  // std::thread terminates the process, so those already started are stopped and joined here.
  try {
    for (int w = 1; w <= extra; ++w) threads_.emplace_back([this, w] { work(w); });
  } catch (...) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
    throw;
  }
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

void WorkerPool::drain(int worker) {
  for (;;) {
    if (failed_.load(std::memory_order_relaxed)) return;
    const std::size_t index = next_.fetch_add(1, std::memory_order_relaxed);
    if (index >= count_) return;
    try {
      (*task_)(index, worker);
    } catch (...) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!error_) error_ = std::current_exception();
      failed_.store(true, std::memory_order_relaxed);
    }
  }
}

void WorkerPool::work(int worker) {
  // Matches the initial generation_, so a thread that starts late still sees the first batch as
  // new.
  unsigned long seen = 0;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
      if (stop_) return;
      seen = generation_;
    }
    drain(worker);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (--busy_ == 0) done_.notify_all();
    }
  }
}

void WorkerPool::run(std::size_t count, const std::function<void(std::size_t, int)>& task) {
  if (count == 0) return;
  if (threads_.empty() || count == 1) {
    for (std::size_t i = 0; i < count; ++i) task(i, 0);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    task_ = &task;
    count_ = count;
    next_.store(0, std::memory_order_relaxed);
    failed_.store(false, std::memory_order_relaxed);
    error_ = nullptr;
    // Counts every background thread, even one that finds no index left, so none can still be in
    // an old batch when the next resets the counter.
    busy_ = static_cast<int>(threads_.size());
    ++generation_;
  }
  wake_.notify_all();
  drain(0);
  std::exception_ptr error;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [&] { return busy_ == 0; });
    error = error_;
    error_ = nullptr;
    task_ = nullptr;
  }
  if (error) std::rethrow_exception(error);
}

}  // namespace lnl::fast
