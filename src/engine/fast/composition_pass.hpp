// The composition derivatives' part of the gradient pass: for every wanted
// vector of a class, dS/dP of the branch above its node in every category,
//   A_g[i][j] = sum over patterns of n_p w_c p_g X_v[i] B_v[j] / L_p,
// X_v the vector below v (a tip's state indicator, nothing for missing
// data; an internal node's vector of its sub-pattern), B_v the outside
// vector of v, both with their log scales, and for a wanted root vector
// sum over patterns of n_p w_c p_g L_root[a] / L_p in every category.
// engine/composition_derivative.hpp takes the A_g on to dS/df.
//
// The gradient pass adds every pattern of a block into the block's own sums
// (zeroed at its start, the block's patterns in order, with the plain
// evaluation's coefficient coef = n_p (w_c p_g) exp(scale - ln L_p); the
// patterns of one sub-pattern of an internal node share its X_v, see
// add_internal_terms); OrderedSums adds the block sums into the total in
// block order whatever order the threads finish them in.  With blocks of
// a fixed size (the gradient pass's, when compositions are asked for) the
// bits depend neither on the number of threads nor on a requested block
// size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/fast/composition_kernels.hpp"
#include "engine/fast/decompositions.hpp"
#include "engine/fast/tree_plan.hpp"
#include "engine/fast/worker_pool.hpp"

namespace lnl::fast {

// What one class's pass accumulates, and with which weights.
struct CompositionTargets {
  int n = 20, ntaxa = 0, K = 4;
  std::vector<int> slot;  // by node (2 ntaxa - 1 of them): its accumulator, or -1; the root's is 0 when wanted
  int branches = 0;       // accumulators of non-root nodes
  bool root = false;
  const int* counts = nullptr;  // pattern counts, by pattern number
  const double* lnl = nullptr;  // ln L_p of pattern first + i at i
  const double* unscaled = nullptr;  // exp(-ln L_p), the same (the common case of a scale of 0)
  int first = 0;
  double weight = 0.0;           // w_c
  const double* probs = nullptr;  // the category probabilities
  RankUpdate rank_update = nullptr;

  // Doubles of one set of sums: branches x K x n^2, then K x n for the root.
  std::size_t size() const;
  double* branch_sums(double* sums, int v, int k) const {
    return sums + (static_cast<std::size_t>(slot[static_cast<std::size_t>(v)]) * K + k) * n * n;
  }
  double* root_sums(double* sums, int k) const {
    return sums + static_cast<std::size_t>(branches) * K * n * n + static_cast<std::size_t>(k) * n;
  }
  bool wanted(int v) const { return slot[static_cast<std::size_t>(v)] >= 0; }
};

// The sums of the block in progress, handed to the gradient pass.
struct CompositionSink {
  const CompositionTargets* targets = nullptr;
  double* sums = nullptr;
  double* scratch = nullptr;  // n doubles per pattern of the block
};

// The terms of patterns p0 .. p0 + count - 1 of internal node v in
// category k: its node vectors L (D distinct rows, row rows[i] for pattern
// i, log scales Ls) and outside vectors B (one row per pattern, log scales
// Bs).  Patterns of one sub-pattern share its row of L: their coef B_v are
// summed first, in pattern order, and every distinct row adds
// L[r][i] times that sum, rows in order (the rank update).
void add_internal_terms(const CompositionSink& sink, int k, int v, int p0, int count, int D, const double* L,
                        const double* Ls, const int* rows, const double* B, const double* Bs);

// The terms of tip v: its states (n or above: missing, no term) and outside
// vectors.
void add_tip_terms(const CompositionSink& sink, int k, int v, int p0, int count, const std::uint8_t* states,
                   const double* B, const double* Bs);

// The root's terms: its node vectors (row rows[i] for pattern i).
void add_root_terms(const CompositionSink& sink, int k, int p0, int count, const double* L, const double* Ls,
                    const int* rows);

// Block sums added into a total in block order.
class OrderedSums {
 public:
  // Starts a new total of `size` zeros; the next block to add is block 0.
  void reset(std::size_t size);
  // A zeroed buffer for one block's sums.
  std::vector<double>* take();
  // Hands in the sums of `block`: added to the total at once if every block
  // before it is in, else when the last of those comes; the buffer is reused.
  void give(std::size_t block, std::vector<double>* sums);
  // The total after the blocks 0 .. next - 1.
  const std::vector<double>& total() const { return total_; }

 private:
  void add(std::vector<double>* sums);

  std::mutex mutex_;
  std::size_t size_ = 0, next_ = 0;
  std::vector<double> total_;
  std::vector<std::unique_ptr<std::vector<double>>> store_;
  std::vector<std::vector<double>*> free_;
  std::map<std::size_t, std::vector<double>*> pending_;
};

// The composition derivatives an engine is asked for, and their work over
// one gradient pass, class by class.
class CompositionRun {
 public:
  // wanted: nclass x nnode flags (null: none).  The output has one row of n
  // entries per wanted vector, in the order of (class, node).
  void set(int nclass, int nnode, const char* wanted);
  int rows() const { return rows_; }

  // Starts class c: true when it has wanted vectors and counts (weight not
  // 0); its blocks then add their terms through sink(), their sums handed
  // to sums().
  // lnl: the count patterns' ln L_p from pattern `first` on.
  bool begin_class(int c, bool counted, int nchar, int ntaxa, int ncatG, const int* counts, const double* lnl,
                   int first, int count, double weight, const double* probs, RankUpdate rank_update);
  // Scratch for `workers` threads and blocks of `capacity` patterns (before
  // the blocks run), and worker w's.
  void prepare_scratch(int workers, int capacity);
  double* scratch(int worker) { return scratch_[static_cast<std::size_t>(worker)].data(); }
  const CompositionTargets& targets() const { return targets_; }
  OrderedSums& sums() { return sums_; }

  // dS/df of class c's wanted vectors into their rows of out (rows() x n):
  // the derivatives of the sums (engine/composition_derivative.hpp) for the
  // non-root vectors, the sums over the categories in order for the root;
  // zeros for a class that begin_class left out.
  void finish_class(int c, WorkerPool& pool, const DecompositionCache& dec, const TreePlan& plan,
                    const double* exchange, const double* rates, double* out);

 private:
  int nclass_ = 0, nnode_ = 0, rows_ = 0;
  std::vector<int> row_;  // nclass x nnode: the output row, or -1
  bool active_ = false;
  CompositionTargets targets_;
  OrderedSums sums_;
  std::vector<std::vector<double>> scratch_;
  std::vector<double> unscaled_;
};

}  // namespace lnl::fast
