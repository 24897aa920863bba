// Storage helpers of the fast engine.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>

#include "support/parallel.hpp"

namespace lnl::fast {

struct FreeDeleter {
  void operator()(double* p) const { std::free(p); }
};

// A 64-byte aligned array of doubles (rows of 20 doubles then stay aligned
// to 32 bytes); large ones on huge pages (allocate_aligned): the tables of a
// large span are first touched during the pass, and 4 KiB pages would cost
// a fault each (a fifth of the time of a one-class evaluation of 200 x
// 20,000 on the machine measured).
class AlignedDoubles {
 public:
  AlignedDoubles() = default;
  explicit AlignedDoubles(std::size_t count) { reset(count); }
  void reset(std::size_t count) {
    // The old array goes first, so that a new size does not hold both.
    data_.reset();
    size_ = 0;
    void* p = allocate_aligned(count * sizeof(double));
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
