// How the site patterns are shared among the ranks of a distributed run:
// contiguous runs of patterns of about equal estimated work.
#pragma once

#include <vector>

namespace lnl::mpi {

// Patterns per block of the cost estimate: the fast engine shares the
// vectors of equal sub-patterns within blocks of at most this many patterns.
constexpr int kCostBlock = 512;

// The estimated work of every pattern in the fast engine: 1 for the pattern
// itself (its tip rows and its root combination) plus, for every internal
// node, 1 when the pattern's sub-pattern there (the states of the tips
// below the node, every code of nchar or more counting as one missing-data
// state) has not occurred earlier in its block of kCostBlock patterns, since
// the engine computes each distinct sub-pattern's vector once per block.
// Tables the fast engine does not take (engine/fast/tree_plan.hpp) give
// every pattern the same cost.  patterns is ntaxa x npatt, taxon-major.
std::vector<double> pattern_costs(int nchar, int ntaxa, int npatt, const int* patterns, const double* utreec);

// Splits patterns 0 .. costs.size() - 1 into `parts` contiguous shares:
// returns parts + 1 boundaries, 0 first and costs.size() last, share r being
// [b[r], b[r+1]).  Boundary r is the pattern at which the running sum of the
// costs comes nearest to r / parts of the total; shares may be empty when
// there are fewer patterns than parts.
std::vector<int> split_by_cost(const std::vector<double>& costs, int parts);

}  // namespace lnl::mpi
