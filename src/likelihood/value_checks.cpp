/*
 * Scans model numbers held in memory and throws at the first bad one, giving its zero-based
 * position in the message; the checks share no state, so they can run in any order.
 */
#include "likelihood/value_checks.hpp"

#include <cmath>
#include <cstddef>

#include "support/error.hpp"

namespace lnl {

namespace {
constexpr int kStates = 20;  // amino acids
}  // namespace

void check_node_freq_values(int nclass, int ntaxa, const double* nodefreqs) {
  const int nnode = 2 * ntaxa - 1;
  const int root = nnode - 1;
  for (int c = 0; c < nclass; ++c) {
    for (int v = 0; v < nnode; ++v) {
      for (int a = 0; a < kStates; ++a) {
        const double x = nodefreqs[(static_cast<std::size_t>(c) * nnode + v) * kStates + a];
        // The root is the last node, number 4 for 3 taxa.
        if (v == root) {
          // The isfinite test is needed as well: a NaN compares false, so x < 0.0 alone would
          // accept it.
          if (!std::isfinite(x) || x < 0.0)
            fail(1, "freqfile: root frequency %i of class %i is %g; must be finite and not negative\n", a, c, x);
        } else if (!std::isfinite(x) || x <= 0.0) {
          fail(1, "freqfile: frequency %i of node %i in class %i is %g; must be positive and finite\n", a, v, c, x);
        }
      }
    }
  }
}

void check_branch_length_values(int ntaxa, const double* table, const char* source) {
  for (int r = 0; r < ntaxa - 1; ++r) {
    // Rows are four wide with the lengths in columns 2 and 3; row 1 uses entries 6 and 7.
    for (int k = 2; k < 4; ++k) {
      const double b = table[4 * static_cast<std::size_t>(r) + k];
      if (!std::isfinite(b) || b < 0.0)
        fail(1, "%s: branch length %g in row %i is negative or not finite\n", source, b, r);
    }
  }
}

// The sum is not tested.
void check_class_weight_values(int nclass, const double* weights) {
  for (int c = 0; c < nclass; ++c)
    if (!std::isfinite(weights[c]) || weights[c] < 0.0)
      fail(1, "wtfile: weight of class %i is %g; weights must be finite and not negative\n", c, weights[c]);
}

}  // namespace lnl
