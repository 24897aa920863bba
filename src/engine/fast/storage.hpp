// Storage helpers of the fast engine.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>

#include <sys/mman.h>

namespace lnl::fast {

struct FreeDeleter {
  void operator()(double* p) const { std::free(p); }
};

// Arrays at least this large are placed on 2 MiB boundaries and offered to
// the kernel for transparent huge pages: the vectors of a large span are
// first touched during the pass, and 4 KiB pages would cost a fault each
// (a fifth of the time of a one-class evaluation of 200 x 20,000).
inline constexpr std::size_t kHugePage = std::size_t{2} << 20;

// A 64-byte aligned array of doubles (rows of 20 doubles then stay aligned
// to 32 bytes).
class AlignedDoubles {
 public:
  AlignedDoubles() = default;
  explicit AlignedDoubles(std::size_t count) { reset(count); }
  void reset(std::size_t count) {
    data_.reset();
    size_ = 0;
    std::size_t bytes = ((count * sizeof(double) + 63) / 64) * 64;
    const bool huge = bytes >= kHugePage;
    if (huge) bytes = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    void* p = std::aligned_alloc(huge ? kHugePage : 64, bytes > 0 ? bytes : 64);
    if (p == nullptr) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
    if (huge) madvise(p, bytes, MADV_HUGEPAGE);  // advice only: failure changes nothing
#endif
    data_.reset(static_cast<double*>(p));
    size_ = count;
  }
  void release() {
    data_.reset();
    size_ = 0;
  }
  double* data() { return data_.get(); }
  const double* data() const { return data_.get(); }
  std::size_t size() const { return size_; }

 private:
  std::unique_ptr<double[], FreeDeleter> data_;
  std::size_t size_ = 0;
};

// Largest value of x[0], x[stride], ..., a later one replacing only when
// strictly larger.
inline double largest_of(const double* x, int count, std::size_t stride) {
  double m = x[0];
  for (int k = 1; k < count; ++k)
    if (x[k * stride] > m) m = x[k * stride];
  return m;
}

}  // namespace lnl::fast
