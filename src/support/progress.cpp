/*
 * Shows how far an evaluation has come on one terminal line. Working threads only add to atomic
 * counters, which a thread begun by start() reads every half second to print the line. finish(),
 * also run by the destructor, joins that thread before reading shown_ and width_, so the two never
 * use them at once.
 */
#include "support/progress.hpp"

#include "support/error.hpp"

namespace lnl {

namespace {

constexpr double kFirstShown = 1.0;    // seconds before the line may appear
constexpr double kLongEnough = 5.0;    // expected seconds of an evaluation worth a line
constexpr auto kPeriod = std::chrono::milliseconds(500);

}  // namespace

bool progress_wanted(bool terminal, double elapsed, double done) {
  if (!terminal || elapsed < kFirstShown) return false;
  // elapsed / done projects the whole run: 2 s at 50% gives 4 s and stays hidden, 2 s at 10% gives
  // 20 s and is shown.
  return done <= 0.0 || elapsed / done >= kLongEnough;
}

std::string progress_text(const char* program, int classes_done, int nclass, double done, double elapsed) {
  std::string line = strprintf("%s: class %d of %d done (%.0f%%), %.1f s elapsed", program, classes_done, nclass,
                               100.0 * done, elapsed);
  if (done > 0.0 && done < 1.0) line += strprintf(", about %.1f s left", elapsed * (1.0 - done) / done);
  return line;
}

Progress::Progress(std::FILE* out, const char* program, bool terminal)
    : out_(out), program_(program), terminal_(terminal && out != nullptr) {}

Progress::~Progress() { finish(); }

void Progress::start(long long total, int nclass) {
  total_ = total;
  nclass_ = nclass;
  start_ = std::chrono::steady_clock::now();
  if (!terminal_ || thread_.joinable()) return;
  try {
    thread_ = std::thread([this] { report(); });
  } catch (...) {
    // No thread, no line: the evaluation goes on all the same.
  }
}

std::string Progress::text(double elapsed) const {
  const long long units = units_.load(std::memory_order_relaxed);
  const double done = total_ > 0 ? static_cast<double>(units) / static_cast<double>(total_) : 0.0;
  return progress_text(program_, classes_.load(std::memory_order_relaxed), nclass_, done, elapsed);
}

void Progress::report() {
  std::unique_lock<std::mutex> lock(mutex_);
  // A timeout yields false and runs the body; stop_ ends the loop without waiting out the period.
  while (!wake_.wait_for(lock, kPeriod, [this] { return stop_; })) {
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    const long long units = units_.load(std::memory_order_relaxed);
    const double done = total_ > 0 ? static_cast<double>(units) / static_cast<double>(total_) : 0.0;
    // Once shown, the line keeps being updated even if the projection drops below the threshold.
    if (!progress_wanted(true, elapsed, done) && !shown_) continue;
    std::string line = text(elapsed);
    // The carriage return erases nothing, so spaces cover what a longer earlier line left behind.
    if (line.size() < width_) line.append(width_ - line.size(), ' ');
    width_ = line.size();
    std::fprintf(out_, "\r%s", line.c_str());
    std::fflush(out_);
    shown_ = true;
  }
}

void Progress::finish() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the mutex, so the change cannot slip between the thread's check of stop_ and its
    // sleep.
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
  if (shown_) {
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    std::string line = text(elapsed);
    if (line.size() < width_) line.append(width_ - line.size(), ' ');
    std::fprintf(out_, "\r%s\n", line.c_str());
    std::fflush(out_);
  }
}

}  // namespace lnl
