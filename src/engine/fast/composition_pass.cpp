/*
 * Accumulates, one class at a time, derivatives with respect to the transition matrices and the
 * root vector, then turns them into gradients for the frequency vectors. CompositionRun::set
 * numbers the wanted output rows, begin_class lays out the sums, the add functions fill a buffer
 * per block of patterns, and finish_class carries the totals through the exponential. OrderedSums
 * adds the buffers in block order whatever order they arrive in, so rounding does not depend on
 * thread timing. prepare_scratch reads the state count and therefore follows begin_class.
 */
#include "engine/fast/composition_pass.hpp"

#include <algorithm>
#include <cmath>

#include "engine/composition_derivative.hpp"
#include "engine/transition.hpp"

namespace lnl::fast {

// The branch matrices come first and the K root vectors behind them: 3 branches, K = 4 and n = 20
// with the root give 4800 + 80 = 4880.
std::size_t CompositionTargets::size() const {
  return static_cast<std::size_t>(branches) * K * n * n + (root ? static_cast<std::size_t>(K) * n : 0);
}

namespace {

// n_p (w_c p_k) exp(scale - ln L_p) of pattern p (range index p - first).
// (Vectors are rescaled only below 1e-150, so the scale is nearly always 0,
// and exp(0 - ln L_p) is the pattern's exp(-ln L_p), made once.)
inline double coefficient(const CompositionTargets& t, double base, int p, double scale) {
  // The two logarithms are joined before exp, since apart they could leave the range of a double:
  // scale -1000 and lnl -1001 give e, though exp(-1000) is 0 and exp(1001) is infinite.
  const double e = scale == 0.0 ? t.unscaled[p - t.first] : std::exp(scale - t.lnl[p - t.first]);
  return static_cast<double>(t.counts[p]) * base * e;
}

}  // namespace

// Patterns sharing a row of L are first gathered in Y, so the outer products run over D rows and
// not over count patterns: rows {0, 1, 0} leave c0 b0 + c2 b2 in Y[0].
void add_internal_terms(const CompositionSink& sink, int k, int v, int p0, int count, int D, const double* L,
                        const double* Ls, const int* rows, const double* B, const double* Bs) {
  const CompositionTargets& t = *sink.targets;
  const int n = t.n;
  const double base = t.weight * t.probs[k];
  double* Y = sink.scratch;
  // The scratch is reused between calls, so old sums must be cleared; it needs room for D * n
  // values.
  std::fill(Y, Y + static_cast<std::size_t>(D) * n, 0.0);
  for (int i = 0; i < count; ++i) {
    const double* b = B + static_cast<std::size_t>(i) * n;
    const double coef = coefficient(t, base, p0 + i, Ls[rows[i]] + Bs[i]);
    double* y = Y + static_cast<std::size_t>(rows[i]) * n;
    for (int j = 0; j < n; ++j) y[j] = y[j] + coef * b[j];
  }
  t.rank_update(n, D, L, Y, t.branch_sums(sink.sums, v, k));
}

void add_tip_terms(const CompositionSink& sink, int k, int v, int p0, int count, const std::uint8_t* states,
                   const double* B, const double* Bs) {
  const CompositionTargets& t = *sink.targets;
  const int n = t.n;
  const double base = t.weight * t.probs[k];
  double* A = t.branch_sums(sink.sums, v, k);
  for (int i = 0; i < count; ++i) {
    const int s = states[i];
    // Missing data uses the constant row of ones, which does not depend on the matrix and so has
    // no derivative.
    if (s >= n) continue;
    const double* b = B + static_cast<std::size_t>(i) * n;
    const double coef = coefficient(t, base, p0 + i, Bs[i]);
    double* row = A + static_cast<std::size_t>(s) * n;
    for (int j = 0; j < n; ++j) row[j] = row[j] + coef * b[j];
  }
}

// The site likelihood is linear in the root frequencies, so the derivative for state j is just the
// partial likelihood l[j], weighted by the coefficient.
void add_root_terms(const CompositionSink& sink, int k, int p0, int count, const double* L, const double* Ls,
                    const int* rows) {
  const CompositionTargets& t = *sink.targets;
  const int n = t.n;
  const double base = t.weight * t.probs[k];
  double* out = t.root_sums(sink.sums, k);
  for (int i = 0; i < count; ++i) {
    const double* l = L + static_cast<std::size_t>(rows[i]) * n;
    const double coef = coefficient(t, base, p0 + i, Ls[rows[i]]);
    for (int j = 0; j < n; ++j) out[j] = out[j] + coef * l[j];
  }
}

void OrderedSums::reset(std::size_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  size_ = size;
  next_ = 0;
  total_.assign(size, 0.0);
  // Buffers left waiting from the previous class go back to the free list without being added.
  for (auto& [block, sums] : pending_) free_.push_back(sums);
  pending_.clear();
}

std::vector<double>* OrderedSums::take() {
  std::vector<double>* sums = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (free_.empty()) {
      // Held by pointer, so a buffer's address survives growth of store_.
      store_.push_back(std::make_unique<std::vector<double>>());
      sums = store_.back().get();
    } else {
      sums = free_.back();
      free_.pop_back();
    }
  }
  // The buffer now belongs to this caller alone, so it is cleared outside the lock.
  sums->assign(size_, 0.0);
  return sums;
}

// Changes shared state without locking; the caller holds mutex_.
void OrderedSums::add(std::vector<double>* sums) {
  const double* s = sums->data();
  for (std::size_t e = 0; e < size_; ++e) total_[e] = total_[e] + s[e];
  free_.push_back(sums);
  ++next_;
}

// Blocks are numbered from 0 without gaps, since a missing number would keep all later ones
// waiting. If 2, 0, 1 arrive in that order, 2 is parked, 0 is added, and 1 is added and then
// releases 2.
void OrderedSums::give(std::size_t block, std::vector<double>* sums) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (block != next_) {
    pending_.emplace(block, sums);
    return;
  }
  add(sums);
  for (auto it = pending_.find(next_); it != pending_.end(); it = pending_.find(next_)) {
    std::vector<double>* later = it->second;
    pending_.erase(it);
    add(later);
  }
}

void CompositionRun::set(int nclass, int nnode, const char* wanted) {
  nclass_ = nclass;
  nnode_ = nnode;
  rows_ = 0;
  row_.assign(static_cast<std::size_t>(nclass) * nnode, -1);
  if (wanted == nullptr) return;
  // Output rows are numbered in class, then node order: flags {0, 1, 1, 0} give {-1, 0, 1, -1}.
  for (std::size_t e = 0; e < row_.size(); ++e)
    if (wanted[e] != 0) row_[e] = rows_++;
}

bool CompositionRun::begin_class(int c, bool counted, int nchar, int ntaxa, int ncatG, const int* counts,
                                 const double* lnl, int first, int count, double weight, const double* probs,
                                 RankUpdate rank_update) {
  active_ = false;
  if (rows_ == 0) return false;
  CompositionTargets& t = targets_;
  t.n = nchar;
  t.ntaxa = ntaxa;
  t.K = ncatG;
  t.slot.assign(static_cast<std::size_t>(nnode_), -1);
  t.branches = 0;
  t.root = false;
  const int* row = row_.data() + static_cast<std::size_t>(c) * nnode_;
  for (int v = 0; v < nnode_ - 1; ++v)
    if (row[v] >= 0) t.slot[static_cast<std::size_t>(v)] = t.branches++;
  if (row[nnode_ - 1] >= 0) {
    t.root = true;
    // This 0 just marks the root as wanted; its sums lie behind the branch blocks.
    t.slot[static_cast<std::size_t>(nnode_ - 1)] = 0;
  }
  // active_ is still false here, which makes finish_class write zeros for this class.
  if ((t.branches == 0 && !t.root) || !counted) return false;
  t.counts = counts;
  t.lnl = lnl;
  t.first = first;
  unscaled_.resize(static_cast<std::size_t>(count));
  // lnl and unscaled_ count from the start of the range, whereas counts is indexed by the absolute
  // pattern number.
  for (int i = 0; i < count; ++i) unscaled_[static_cast<std::size_t>(i)] = std::exp(0.0 - lnl[i]);
  t.unscaled = unscaled_.data();
  t.weight = weight;
  t.probs = probs;
  t.rank_update = rank_update;
  sums_.reset(t.size());
  active_ = true;
  return true;
}

void CompositionRun::prepare_scratch(int workers, int capacity) {
  if (scratch_.size() < static_cast<std::size_t>(workers)) scratch_.resize(static_cast<std::size_t>(workers));
  const std::size_t want = static_cast<std::size_t>(capacity) * targets_.n;
  for (std::vector<double>& s : scratch_)
    if (s.size() < want) s.assign(want, 0.0);
}

void CompositionRun::finish_class(int c, WorkerPool& pool, const DecompositionCache& dec, const TreePlan& plan,
                                  const double* exchange, const double* rates, double* out) {
  if (rows_ == 0) return;
  const int* row = row_.data() + static_cast<std::size_t>(c) * nnode_;
  const CompositionTargets& t = targets_;
  const int n = t.n, K = t.K;
  const int nbranch = nnode_ - 1;
  // A class that took no part still owns its output rows, so they are set to zero.
  if (!active_) {
    for (int v = 0; v < nnode_; ++v)
      if (row[v] >= 0) {
        double* o = out + static_cast<std::size_t>(row[v]) * n;
        std::fill(o, o + n, 0.0);
      }
    return;
  }
  std::vector<int> todo;
  for (int v = 0; v < nbranch; ++v)
    if (row[v] >= 0) todo.push_back(v);
  const double* total = sums_.total().data();
  // Each task writes its own row of out and just reads the totals, so no lock is needed.
  pool.run(todo.size(), [&](std::size_t i, int) {
    const int v = todo[i];
    const int d = dec.of(c * nbranch + v);
    std::vector<double> times(static_cast<std::size_t>(K));
    for (int k = 0; k < K; ++k) times[static_cast<std::size_t>(k)] = rates[k] * plan.length[v];
    composition_vector_gradient(dec.system(d), exchange, dec.input(d), K, times.data(),
                                total + static_cast<std::size_t>(t.slot[static_cast<std::size_t>(v)]) * K * n * n,
                                out + static_cast<std::size_t>(row[v]) * n);
  });
  // The root vector is used as given, with no exponential or normalisation in between, so summing
  // over the categories completes its gradient.
  if (t.root) {
    double* o = out + static_cast<std::size_t>(row[nbranch]) * n;
    std::fill(o, o + n, 0.0);
    for (int k = 0; k < K; ++k) {
      const double* r = total + static_cast<std::size_t>(t.branches) * K * n * n + static_cast<std::size_t>(k) * n;
      for (int j = 0; j < n; ++j) o[j] = o[j] + r[j];
    }
  }
  active_ = false;
}

}  // namespace lnl::fast
