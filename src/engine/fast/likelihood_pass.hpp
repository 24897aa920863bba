// The likelihood pass: one block of patterns through the whole tree for one
// (class, rate category), so that each matrix serves the whole block from
// cache, computing the vectors of the distinct sub-patterns only.
#pragma once

#include <vector>

#include "engine/fast/class_tables.hpp"
#include "engine/fast/kernels.hpp"
#include "engine/fast/storage.hpp"
#include "engine/fast/subpatterns.hpp"
#include "engine/fast/tree_plan.hpp"

namespace lnl::fast {

// Vectors of one (block, category) pruning pass, one per thread.
struct PruneWork {
  int capacity = 0;              // patterns
  AlignedDoubles vec;            // nslots x capacity x n
  std::vector<double> vecscale;  // nslots x capacity
  AlignedDoubles branch[2];      // capacity x n
  std::vector<double> branchscale[2];
  std::vector<double> rootlik;   // capacity

  void resize(int nchar, int nslots, int cap) {
    if (capacity == cap) return;
    capacity = cap;
    const std::size_t c = static_cast<std::size_t>(cap);
    vec.reset(static_cast<std::size_t>(nslots) * c * nchar);
    vecscale.assign(static_cast<std::size_t>(nslots) * c, 0.0);
    for (int side = 0; side < 2; ++side) {
      branch[side].reset(c * nchar);
      branchscale[side].assign(c, 0.0);
    }
    rootlik.assign(c, 0.0);
  }
};

// Scaled likelihoods s and log scales u of every pattern of the block for
// category k (pattern p0 + i at s[i], u[i]).
void prune_category(int nchar, const TreePlan& plan, const ClassTables& ct, const Kernels& kern, const BlockPlan& bp,
                    PruneWork& w, int k, double* s, double* u);

}  // namespace lnl::fast
