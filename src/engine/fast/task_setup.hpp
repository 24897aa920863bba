// The thread and block set-up that the likelihood and the gradient passes
// share: how many threads a problem keeps busy, how many patterns a block
// holds, and the per-pattern combination spread over the pool.
#pragma once

#include <algorithm>
#include <cstddef>

#include "engine/fast/worker_pool.hpp"
#include "engine/mixture_combine.hpp"

namespace lnl::fast {

// The work of one eigendecomposition, in arithmetic operations (about 45
// microseconds), and the least work worth a thread of its own (a few
// milliseconds): estimates that only decide how many threads to start.
inline constexpr double kDecompositionOperations = 1.4e6;
inline constexpr double kOperationsPerThread = 2e8;

// Threads for a problem: no more than requested (0: every CPU of the
// process), than the largest kind of task has tasks, nor than the work keeps
// busy (every thread costs its own vectors and scratch, which on a small
// problem would outweigh what it saves).
// gradient: the work of the gradient modes counts too.
int choose_threads(int requested, int nchar, int ntaxa, int nclass, int ncatG, int npatt, int distinct_vectors,
                   bool gradient);

// Patterns per block of the likelihood pass.  Large blocks share more
// sub-patterns and read every matrix fewer times; small enough to keep a
// block's vectors in the core's cache and to give every thread a few
// (block, category) tasks.
int choose_block(int requested, int npatt, int threads, int ncatG);

// Patterns per block of the gradient pass, which keeps the vectors of every
// node of a block for all its categories' passes down the tree.
int choose_gradient_block(int requested, int npatt, int threads, int ntaxa);

// For every pattern i < count, the weighted sum of G scaled values (value
// x[g * stride + i] with log scale e[g * stride + i], weight w[g]), as
// combine_scaled makes it (counted null: categories into a class) or, over
// the counted terms only, combine_classes (classes into a pattern);
// store(i, f, m).  Patterns are taken in groups in parallel; each is a
// function of its own values only.
template <typename Store>
void combine_patterns(WorkerPool& pool, int count, int G, std::size_t stride, const double* e, const double* x,
                      const double* w, const char* counted, Store store) {
  constexpr int kGroup = 1024;
  pool.run(static_cast<std::size_t>((count + kGroup - 1) / kGroup), [&](std::size_t group, int) {
    const int lo = static_cast<int>(group) * kGroup;
    const int hi = std::min(count, lo + kGroup);
    for (int i = lo; i < hi; ++i) {
      double f, m;
      auto scale = [&](int g) { return e[static_cast<std::size_t>(g) * stride + i]; };
      auto value = [&](int g) { return x[static_cast<std::size_t>(g) * stride + i]; };
      auto weight = [&](int g) { return w[g]; };
      if (counted == nullptr) {
        combine_scaled(G, scale, value, weight, f, m);
      } else {
        combine_classes(G, counted, scale, value, weight, f, m);
      }
      store(i, f, m);
    }
  });
}

}  // namespace lnl::fast
