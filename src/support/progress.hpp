// A progress line on standard error for long evaluations: how many classes
// are done, the time elapsed and an estimate of the time left, rewritten in
// place twice a second by a thread of its own.  Only on a terminal, and only
// once the evaluation has run a second and looks like lasting several:
// otherwise nothing is written at all.
//
//   Progress progress(stderr, "lnlprof", isatty(fileno(stderr)));
//   progress.start(total_units, nclass);   // from the thread that evaluates
//   ... progress.add(1) from any thread, progress.class_done() after each class ...
//   progress.finish();                     // the last line, ended, if any was shown
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

namespace lnl {

// Whether the line is shown, after `elapsed` seconds with the fraction
// `done` of the work finished: on a terminal, after a second, when the whole
// evaluation is expected to take at least five (or nothing is done yet).
bool progress_wanted(bool terminal, double elapsed, double done);

// "lnlprof: class 2 of 10 done (23%), 4.1 s elapsed, about 13.6 s left"
// (without "about ... left" while nothing is done).
std::string progress_text(const char* program, int classes_done, int nclass, double done, double elapsed);

class Progress {
 public:
  Progress(std::FILE* out, const char* program, bool terminal);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Starts the clock (and, on a terminal, the thread that writes the line)
  // for `total` units of work over `nclass` classes.
  void start(long long total, int nclass);
  void add(long long units) { units_.fetch_add(units, std::memory_order_relaxed); }
  void class_done() { classes_.fetch_add(1, std::memory_order_relaxed); }
  // Stops the thread; the line, if it was shown, is written a last time and
  // ended with a line feed.
  void finish();

 private:
  void report();
  std::string text(double elapsed) const;

  std::FILE* out_;
  const char* program_;
  bool terminal_;
  long long total_ = 0;
  int nclass_ = 0;
  std::atomic<long long> units_{0};
  std::atomic<int> classes_{0};
  std::chrono::steady_clock::time_point start_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  bool shown_ = false;
  std::size_t width_ = 0;  // of the longest line written
  std::thread thread_;
};

}  // namespace lnl
