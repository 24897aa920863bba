// Cost-balanced contiguous shares of the site patterns.
#include "mpi/partition.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "engine/fast/tree_plan.hpp"

namespace lnl::mpi {

namespace {

// Numbers the pairs (a, b) of one node within one block in order of first
// occurrence; an open-addressing table sized for one block, reset per node.
class PairTable {
 public:
  PairTable() : keys_(kSlots, kEmpty), vals_(kSlots, 0) {}

  void reset() {
    std::fill(keys_.begin(), keys_.end(), kEmpty);
    next_ = 0;
  }

  // The number of the pair, and whether it is new.
  int number(std::uint64_t key, bool& is_new) {
    std::size_t h = static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 40) & (kSlots - 1);
    while (keys_[h] != kEmpty && keys_[h] != key) h = (h + 1) & (kSlots - 1);
    is_new = keys_[h] == kEmpty;
    if (is_new) {
      keys_[h] = key;
      vals_[h] = next_++;
    }
    return vals_[h];
  }

 private:
  static constexpr std::size_t kSlots = 4 * kCostBlock;  // a power of two, at most half full
  static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};
  std::vector<std::uint64_t> keys_;
  std::vector<int> vals_;
  int next_ = 0;
};

}  // namespace

std::vector<double> pattern_costs(int nchar, int ntaxa, int npatt, const int* patterns, const double* utreec) {
  const int M = npatt > 0 ? npatt : 0;
  std::vector<double> cost(static_cast<std::size_t>(M), 1.0);
  if (M == 0 || ntaxa < 2 || !fast::table_supported(ntaxa, utreec) || !fast::states_supported(ntaxa, M, patterns))
    return cost;
  const int nrow = ntaxa - 1;
  // ids[r * kCostBlock + i]: the sub-pattern number of block pattern i at
  // internal node ntaxa + r.
  std::vector<int> ids(static_cast<std::size_t>(nrow) * kCostBlock);
  PairTable table;
  for (int p0 = 0; p0 < M; p0 += kCostBlock) {
    const int count = std::min(kCostBlock, M - p0);
    for (int r = 0; r < nrow; ++r) {
      table.reset();
      const int c1 = static_cast<int>(utreec[4 * r]);
      const int c2 = static_cast<int>(utreec[4 * r + 1]);
      int* out = ids.data() + static_cast<std::size_t>(r) * kCostBlock;
      for (int i = 0; i < count; ++i) {
        std::uint64_t id[2];
        const int child[2] = {c1, c2};
        for (int side = 0; side < 2; ++side) {
          const int v = child[side];
          if (v < ntaxa) {
            const int x = patterns[static_cast<std::size_t>(v) * M + p0 + i];
            id[side] = static_cast<std::uint64_t>(x < nchar ? x : nchar);
          } else {
            id[side] = static_cast<std::uint64_t>(ids[static_cast<std::size_t>(v - ntaxa) * kCostBlock + i]);
          }
        }
        // Both numbers stay below 2^32: tip states are at most nchar, node
        // numbers below kCostBlock.
        bool is_new = false;
        out[i] = table.number((id[0] << 32) | id[1], is_new);
        if (is_new) cost[static_cast<std::size_t>(p0 + i)] += 1.0;
      }
    }
  }
  return cost;
}

std::vector<int> split_by_cost(const std::vector<double>& costs, int parts) {
  const int M = static_cast<int>(costs.size());
  if (parts < 1) parts = 1;
  std::vector<double> prefix(static_cast<std::size_t>(M) + 1, 0.0);
  for (int i = 0; i < M; ++i) prefix[i + 1] = prefix[i] + costs[i];
  const double total = prefix[M];
  std::vector<int> b(static_cast<std::size_t>(parts) + 1, 0);
  b[parts] = M;
  for (int r = 1; r < parts; ++r) {
    const double target = total * r / parts;
    // The first boundary whose running sum reaches the target, or the one
    // before it when that is nearer.
    int i = static_cast<int>(std::lower_bound(prefix.begin(), prefix.end(), target) - prefix.begin());
    if (i > 0 && target - prefix[i - 1] < prefix[std::min(i, M)] - target) --i;
    b[r] = std::clamp(i, b[r - 1], M);
  }
  return b;
}

}  // namespace lnl::mpi
