// Storage helpers of the fast engine.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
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

// A growable array of ints for plans whose size is known only once they
// are made.  Large capacities are mapped memory whose pages count only once
// written, so that a plan can reserve its largest size at once and never
// move (a mapping moved or released while other threads run interrupts
// them all); beyond that the kernel grows the mapping (mremap), which
// copies nothing either.  A vector's growth instead copies the whole array
// into a new block whose pages are all touched anew (growing the
// sub-pattern plans of 200 x 20,000 that way cost some 2,200 of the 9,100
// page faults of a whole `lnlprof -n` run).  Entries past size() are
// uninitialised.
class GrowingInts {
 public:
  GrowingInts() = default;
  GrowingInts(const GrowingInts& o) { *this = o; }
  GrowingInts(GrowingInts&& o) noexcept { swap(o); }
  GrowingInts& operator=(const GrowingInts& o) {
    if (this != &o) {
      size_ = 0;
      reserve(o.size_);
      if (o.size_ > 0) std::memcpy(p_, o.p_, o.size_ * sizeof(int));
      size_ = o.size_;
    }
    return *this;
  }
  GrowingInts& operator=(GrowingInts&& o) noexcept {
    GrowingInts t(std::move(o));
    swap(t);
    return *this;
  }
  ~GrowingInts() { release(); }

  int* data() { return p_; }
  const int* data() const { return p_; }
  std::size_t size() const { return size_; }
  // The first `count` entries count as written (count <= capacity).
  void set_size(std::size_t count) { size_ = count; }
  // Asks for capacity for `count` entries, the first size() kept, as
  // address space only; where the system refuses (a large count under
  // strict overcommit), nothing changes and reserve() grows the array as
  // it fills.
  void reserve_address_space(std::size_t count) {
    if (count <= cap_) return;
    if (count * sizeof(int) < kMapped || count > (std::size_t{1} << 40)) {
      if (count * sizeof(int) < kMapped) reserve(count);
      return;
    }
    const std::size_t bytes = round_up(count * sizeof(int));
    void* q = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (q == MAP_FAILED) return;
    ::madvise(q, bytes, MADV_HUGEPAGE);  // advice only
    if (size_ > 0) std::memcpy(q, p_, size_ * sizeof(int));
    const std::size_t keep = size_;
    release();
    p_ = static_cast<int*>(q);
    size_ = keep;
    cap_ = bytes / sizeof(int);
    mapped_ = true;
  }
  // Capacity for at least `count` entries, the first size() kept.
  void reserve(std::size_t count) {
    if (count <= cap_) return;
    std::size_t want = std::max<std::size_t>({count, 2 * cap_, 1024});
    if (want * sizeof(int) < kMapped) {
      void* q = std::realloc(p_, want * sizeof(int));
      if (q == nullptr) throw std::bad_alloc();
      p_ = static_cast<int*>(q);
      cap_ = want;
      return;
    }
    const std::size_t bytes = round_up(want * sizeof(int));
    void* q;
    if (mapped_) {
      q = ::mremap(p_, round_up(cap_ * sizeof(int)), bytes, MREMAP_MAYMOVE);
    } else {
      // Address space only: pages count when first written.
      q = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    }
    if (q == MAP_FAILED) throw std::bad_alloc();
    if (!mapped_) {
      if (size_ > 0) std::memcpy(q, p_, size_ * sizeof(int));
      std::free(p_);
      mapped_ = true;
    }
    ::madvise(q, bytes, MADV_HUGEPAGE);  // advice only
    p_ = static_cast<int*>(q);
    cap_ = bytes / sizeof(int);
  }

 private:
  static constexpr std::size_t kMapped = std::size_t{1} << 20;
  static std::size_t round_up(std::size_t bytes) { return (bytes + 4095) / 4096 * 4096; }
  void swap(GrowingInts& o) noexcept {
    std::swap(p_, o.p_);
    std::swap(size_, o.size_);
    std::swap(cap_, o.cap_);
    std::swap(mapped_, o.mapped_);
  }
  void release() {
    if (mapped_) {
      ::munmap(p_, round_up(cap_ * sizeof(int)));
    } else {
      std::free(p_);
    }
    p_ = nullptr;
    size_ = cap_ = 0;
    mapped_ = false;
  }
  int* p_ = nullptr;
  std::size_t size_ = 0, cap_ = 0;
  bool mapped_ = false;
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
