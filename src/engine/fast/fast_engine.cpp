#include "engine/fast/fast_engine.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/evaluation_checks.hpp"
#include "engine/fast/worker_pool.hpp"
#include "engine/pruning.hpp"
#include "engine/transition.hpp"
#include "models/rate_matrix.hpp"
#include "support/error.hpp"

namespace lnl::fast {

namespace {

// ---------------------------------------------------------------------------
// Storage helpers.

struct FreeDeleter {
  void operator()(double* p) const { std::free(p); }
};

// A 64-byte aligned array of doubles (rows of 20 doubles then stay aligned
// to 32 bytes).
class AlignedDoubles {
 public:
  AlignedDoubles() = default;
  explicit AlignedDoubles(std::size_t count) { reset(count); }
  void reset(std::size_t count) {
    const std::size_t bytes = ((count * sizeof(double) + 63) / 64) * 64;
    void* p = std::aligned_alloc(64, bytes > 0 ? bytes : 64);
    if (p == nullptr) throw std::bad_alloc();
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

// Largest value, a later one replacing only when strictly larger.
inline double largest_of(const double* x, int count, std::size_t stride) {
  double m = x[0];
  for (int k = 1; k < count; ++k)
    if (x[k * stride] > m) m = x[k * stride];
  return m;
}

// e^d, with the exact value 1 for d = 0 taken without the call.
inline double exp_diff(double d) { return d == 0.0 ? 1.0 : std::exp(d); }

// ---------------------------------------------------------------------------
// The tree.

struct TreePlan {
  int ntaxa = 0;
  int nrow = 0;
  std::vector<int> child;      // 2 per row
  std::vector<double> length;  // branch length above node v (v < 2T - 2)
  std::vector<int> slot;       // vector slot of internal node ntaxa + r, by r
  int nslots = 0;
};

TreePlan make_plan(int ntaxa, const double* utreec) {
  TreePlan plan;
  plan.ntaxa = ntaxa;
  plan.nrow = ntaxa - 1;
  plan.child.resize(2 * static_cast<std::size_t>(plan.nrow));
  plan.length.assign(2 * static_cast<std::size_t>(ntaxa) - 2, 0.0);
  plan.slot.assign(static_cast<std::size_t>(plan.nrow), -1);
  std::vector<int> free_slots;
  for (int r = 0; r < plan.nrow; ++r) {
    for (int side = 0; side < 2; ++side) {
      const int v = static_cast<int>(utreec[4 * r + side]);
      plan.child[2 * r + side] = v;
      plan.length[v] = utreec[4 * r + 2 + side];
      // A child's node vector is dead once its branch vector is formed.
      if (v >= ntaxa) free_slots.push_back(plan.slot[v - ntaxa]);
    }
    if (free_slots.empty()) {
      plan.slot[r] = plan.nslots++;
    } else {
      plan.slot[r] = free_slots.back();
      free_slots.pop_back();
    }
  }
  return plan;
}

// ---------------------------------------------------------------------------
// Distinct frequency vectors and their decompositions.

struct DecompositionSet {
  int n = 0;
  int count = 0;                     // distinct vectors
  std::vector<int> of_node;          // c * (2T - 2) + v -> distinct vector
  std::vector<double> input;         // count x n: the bytes before normalisation
  std::vector<int> first_class, last_class;
  std::vector<std::vector<double>> eigen;  // W (n^2), Lam (n), fr (n), Q (n^2); empty when not held

  const double* W(int d) const { return eigen[d].data(); }
  const double* Lam(int d) const { return eigen[d].data() + n * n; }
  const double* fr(int d) const { return eigen[d].data() + n * n + n; }
  RateSystem system(int d) const { return RateSystem{n, fr(d), W(d), Lam(d), eigen[d].data() + n * n + 2 * n}; }
};

DecompositionSet find_distinct_vectors(const MixtureProblem& pb) {
  const int n = pb.nchar;
  const int nbranch = 2 * pb.ntaxa - 2;
  const int nnode = 2 * pb.ntaxa - 1;
  DecompositionSet set;
  set.n = n;
  set.of_node.assign(static_cast<std::size_t>(pb.nclass) * nbranch, -1);
  std::unordered_map<std::string_view, int> seen;
  seen.reserve(static_cast<std::size_t>(pb.nclass) * nbranch);
  for (int c = 0; c < pb.nclass; ++c) {
    for (int v = 0; v < nbranch; ++v) {
      const double* f = pb.nodefreqs + (static_cast<std::size_t>(c) * nnode + v) * n;
      const std::string_view key(reinterpret_cast<const char*>(f), sizeof(double) * n);
      const auto [it, fresh] = seen.try_emplace(key, set.count);
      if (fresh) {
        set.input.insert(set.input.end(), f, f + n);
        set.first_class.push_back(c);
        set.last_class.push_back(c);
        ++set.count;
      }
      set.of_node[static_cast<std::size_t>(c) * nbranch + v] = it->second;
      set.last_class[it->second] = c;
    }
  }
  set.eigen.resize(static_cast<std::size_t>(set.count));
  return set;
}

void decompose(DecompositionSet& set, int d, const double* exchange) {
  const int n = set.n;
  std::vector<double> e(2 * static_cast<std::size_t>(n) * n + 2 * n);
  double* fr = e.data() + n * n + n;
  std::memcpy(fr, set.input.data() + static_cast<std::size_t>(d) * n, sizeof(double) * n);
  double work[kMaxStates * kMaxStates] = {};
  Mdecompose(n, exchange, fr, work, e.data(), e.data() + n * n, fr + n);
  set.eigen[d] = std::move(e);
}

// Leaves the normalised vectors of class c in the caller's node frequencies,
// as the plain evaluation does (the root vectors are never touched).
void write_back_class(const DecompositionSet& set, const MixtureProblem& pb, int c) {
  const int n = set.n;
  const int nbranch = 2 * pb.ntaxa - 2;
  const int nnode = 2 * pb.ntaxa - 1;
  for (int v = 0; v < nbranch; ++v) {
    const int d = set.of_node[static_cast<std::size_t>(c) * nbranch + v];
    std::memcpy(pb.nodefreqs + (static_cast<std::size_t>(c) * nnode + v) * n, set.fr(d), sizeof(double) * n);
  }
}

// Decomposes, in parallel, the vectors of class c that are neither held nor
// decomposed before (queued marks those ever decomposed).
void decompose_class(WorkerPool& pool, DecompositionSet& set, int c, int nbranch, const double* exchange,
                     std::vector<char>& queued) {
  std::vector<int> todo;
  for (int v = 0; v < nbranch; ++v) {
    const int d = set.of_node[static_cast<std::size_t>(c) * nbranch + v];
    if (set.eigen[d].empty() && !queued[d]) {
      queued[d] = 1;
      todo.push_back(d);
    }
  }
  pool.run(todo.size(), [&](std::size_t i, int) { decompose(set, todo[i], exchange); });
}

// Releases the decompositions that no class after c uses.
void release_after_class(DecompositionSet& set, int c) {
  for (int d = 0; d < set.count; ++d)
    if (set.last_class[d] == c) set.eigen[d] = std::vector<double>();
}

// ---------------------------------------------------------------------------
// The matrices of one class.

struct ClassTables {
  int n = 0, ntaxa = 0, ncatG = 0;
  AlignedDoubles internal;  // K x (T - 2) x n^2: branches above internal nodes
  AlignedDoubles tips;      // K x T x (n + 1) x n: rows of tip branches, rescaled, + a row of ones
  std::vector<double> tipscale;  // K x T x (n + 1)
  const double* rootfreq = nullptr;

  void allocate(int nchar, int nt, int K) {
    n = nchar;
    ntaxa = nt;
    ncatG = K;
    const std::size_t nn = static_cast<std::size_t>(n) * n;
    internal.reset(static_cast<std::size_t>(K) * (nt - 2) * nn);
    tips.reset(static_cast<std::size_t>(K) * nt * (n + 1) * n);
    tipscale.assign(static_cast<std::size_t>(K) * nt * (n + 1), 0.0);
  }
  void release() {
    internal.release();
    tips.release();
    tipscale = std::vector<double>();
  }
  const double* P(int k, int v) const {
    return internal.data() + (static_cast<std::size_t>(k) * (ntaxa - 2) + (v - ntaxa)) * n * n;
  }
  double* P(int k, int v) {
    return internal.data() + (static_cast<std::size_t>(k) * (ntaxa - 2) + (v - ntaxa)) * n * n;
  }
  const double* tip(int k, int v) const {
    return tips.data() + (static_cast<std::size_t>(k) * ntaxa + v) * (n + 1) * n;
  }
  double* tip(int k, int v) { return tips.data() + (static_cast<std::size_t>(k) * ntaxa + v) * (n + 1) * n; }
  const double* tip_scale(int k, int v) const {
    return tipscale.data() + (static_cast<std::size_t>(k) * ntaxa + v) * (n + 1);
  }
  double* tip_scale(int k, int v) { return tipscale.data() + (static_cast<std::size_t>(k) * ntaxa + v) * (n + 1); }
};

// Matrices of the branch above node v for every category of class c.
void build_branch(ClassTables& ct, const TreePlan& plan, const DecompositionSet& set, const Kernels& kern, int d,
                  const double* rates, int v) {
  const int n = ct.n;
  const RateSystem rs = set.system(d);
  const double b = plan.length[v];
  double tmp[kMaxStates * kMaxStates];
  for (int k = 0; k < ct.ncatG; ++k) {
    const double t = rates[k] * b;
    if (v >= ct.ntaxa) {
      Mtransition(rs, t, ct.P(k, v), nullptr, kern.transition);
      continue;
    }
    Mtransition(rs, t, tmp, nullptr, kern.transition);
    double* rows = ct.tip(k, v);
    double* scale = ct.tip_scale(k, v);
    for (int x = 0; x < n; ++x) {
      double* row = rows + x * n;
      std::memcpy(row, tmp + x * n, sizeof(double) * n);
      scale[x] = under_adj(n, row);
    }
    for (int j = 0; j < n; ++j) rows[n * n + j] = 1.0;  // missing data
    scale[n] = 0.0;
  }
}

// ---------------------------------------------------------------------------
// One block of patterns under one class.

// Numbers the distinct pairs (a[i], b[i]), i < count, in order of first
// occurrence.  a takes values below na, b below nb.
class PairNumbering {
 public:
  // Pair spaces up to this size are numbered through a direct table (every
  // pair of two tips, and of a tip and a node with up to 780 sub-patterns);
  // larger ones through a hash table sized for the block.
  static constexpr std::size_t kDirect = std::size_t{1} << 14;

  // Writes id[i] and the representatives rep_a[j], rep_b[j]; returns the
  // number of distinct pairs.
  int number(const int* a, const int* b, int count, int na, int nb, int* id, int* rep_a, int* rep_b) {
    int distinct = 0;
    const std::size_t space = static_cast<std::size_t>(na) * static_cast<std::size_t>(nb);
    if (space <= kDirect) {
      if (stamp_.empty()) {
        // Made on first use: threads that never number pay nothing.
        stamp_.assign(kDirect, 0u);
        value_.assign(kDirect, 0);
      }
      if (++current_ == 0) {
        std::fill(stamp_.begin(), stamp_.end(), 0u);
        current_ = 1;
      }
      for (int i = 0; i < count; ++i) {
        const std::size_t key = static_cast<std::size_t>(a[i]) * nb + static_cast<std::size_t>(b[i]);
        if (stamp_[key] != current_) {
          stamp_[key] = current_;
          value_[key] = distinct;
          rep_a[distinct] = a[i];
          rep_b[distinct] = b[i];
          ++distinct;
        }
        id[i] = value_[key];
      }
      return distinct;
    }
    std::size_t cap = 16;
    while (cap < 2 * static_cast<std::size_t>(count)) cap *= 2;
    keys_.assign(cap, kEmpty);
    vals_.resize(cap);
    for (int i = 0; i < count; ++i) {
      const std::uint64_t key = static_cast<std::uint64_t>(a[i]) * static_cast<std::uint64_t>(nb) +
                                static_cast<std::uint64_t>(b[i]);
      std::size_t h = static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 20) & (cap - 1);
      while (keys_[h] != kEmpty && keys_[h] != key) h = (h + 1) & (cap - 1);
      if (keys_[h] == kEmpty) {
        keys_[h] = key;
        vals_[h] = distinct;
        rep_a[distinct] = a[i];
        rep_b[distinct] = b[i];
        ++distinct;
      }
      id[i] = vals_[h];
    }
    return distinct;
  }

 private:
  static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};
  std::vector<std::uint32_t> stamp_;
  std::vector<int> value_;
  std::uint32_t current_ = 0;
  std::vector<std::uint64_t> keys_;
  std::vector<int> vals_;
};

// The sub-pattern numbering of one block of patterns: which vectors every
// internal node needs for the block.  It depends on the patterns and the
// tree only, so it is made once and serves every class and category.
struct BlockPlan {
  int p0 = 0, count = 0;       // patterns p0 .. p0 + count - 1
  std::vector<int> distinct;   // by row r: distinct sub-patterns of node T + r
  std::vector<int> offset;     // by row r: where its representatives start in reps
  std::vector<int> reps;       // by row r: distinct[r] ids below the first child, then below the second
  std::vector<int> root_id;    // by pattern: its sub-pattern at the root

  const int* rep1(int r) const { return reps.data() + offset[r]; }
  const int* rep2(int r) const { return reps.data() + offset[r] + distinct[r]; }
};

// Scratch of the numbering, one per thread.
struct NumberingWork {
  std::vector<int> ids;  // nslots x capacity: sub-pattern of every pattern at the nodes alive
  std::vector<int> tipid[2];
  std::vector<int> rep;  // 2 x capacity
  PairNumbering numbering;

  void resize(int nslots, int cap) {
    const std::size_t c = static_cast<std::size_t>(cap);
    if (ids.size() == static_cast<std::size_t>(nslots) * c) return;
    ids.assign(static_cast<std::size_t>(nslots) * c, 0);
    tipid[0].assign(c, 0);
    tipid[1].assign(c, 0);
    rep.assign(2 * c, 0);
  }
};

// Numbers, for every internal node, the distinct sub-patterns (the states
// of the tips below it) among patterns p0 .. p0 + count - 1.  Tips use their
// state code, with every missing-data code as n.
void number_subpatterns(const MixtureProblem& pb, const TreePlan& plan, NumberingWork& w, int cap, int p0, int count,
                        BlockPlan& bp) {
  const int n = pb.nchar;
  const int T = pb.ntaxa;
  const std::size_t ucap = static_cast<std::size_t>(cap);
  bp.p0 = p0;
  bp.count = count;
  bp.distinct.assign(static_cast<std::size_t>(plan.nrow), 0);
  bp.offset.assign(static_cast<std::size_t>(plan.nrow), 0);
  bp.reps.clear();
  for (int r = 0; r < plan.nrow; ++r) {
    const int* id[2];
    int range[2];
    bool all_distinct = false;
    for (int side = 0; side < 2; ++side) {
      const int v = plan.child[2 * r + side];
      if (v < T) {
        const int* states = pb.patterns + static_cast<std::size_t>(v) * pb.npatt + p0;
        int* t = w.tipid[side].data();
        for (int i = 0; i < count; ++i) t[i] = states[i] < n ? states[i] : n;
        id[side] = t;
        range[side] = n + 1;
      } else {
        id[side] = w.ids.data() + static_cast<std::size_t>(plan.slot[v - T]) * ucap;
        range[side] = bp.distinct[v - T];
        if (range[side] == count) all_distinct = true;
      }
    }
    // Node r may take over a child's slot: every entry is read before the
    // same entry is written.
    int* out = w.ids.data() + static_cast<std::size_t>(plan.slot[r]) * ucap;
    int* rep1 = w.rep.data();
    int* rep2 = rep1 + ucap;
    int d;
    if (all_distinct) {
      // Distinct below one child: distinct here, numbered like the patterns.
      for (int i = 0; i < count; ++i) {
        rep1[i] = id[0][i];
        rep2[i] = id[1][i];
        out[i] = i;
      }
      d = count;
    } else {
      d = w.numbering.number(id[0], id[1], count, range[0], range[1], out, rep1, rep2);
    }
    bp.distinct[r] = d;
    bp.offset[r] = static_cast<int>(bp.reps.size());
    bp.reps.insert(bp.reps.end(), rep1, rep1 + d);
    bp.reps.insert(bp.reps.end(), rep2, rep2 + d);
  }
  const int* root = w.ids.data() + static_cast<std::size_t>(plan.slot[plan.nrow - 1]) * ucap;
  bp.root_id.assign(root, root + count);
}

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
void prune_category(const MixtureProblem& pb, const TreePlan& plan, const ClassTables& ct, const Kernels& kern,
                    const BlockPlan& bp, PruneWork& w, int k, double* s, double* u) {
  const int n = pb.nchar;
  const int T = pb.ntaxa;
  const std::size_t cap = static_cast<std::size_t>(w.capacity);
  auto slot_vec = [&](int r) { return w.vec.data() + static_cast<std::size_t>(plan.slot[r]) * cap * n; };
  auto slot_scale = [&](int r) { return w.vecscale.data() + static_cast<std::size_t>(plan.slot[r]) * cap; };
  for (int r = 0; r < plan.nrow; ++r) {
    const double* F[2];
    const double* Fs[2];
    for (int side = 0; side < 2; ++side) {
      const int v = plan.child[2 * r + side];
      if (v < T) {
        F[side] = ct.tip(k, v);
        Fs[side] = ct.tip_scale(k, v);
      } else {
        const int rv = v - T;
        kern.branch(n, ct.P(k, v), slot_vec(rv), slot_scale(rv), bp.distinct[rv], w.branch[side].data(),
                    w.branchscale[side].data());
        F[side] = w.branch[side].data();
        Fs[side] = w.branchscale[side].data();
      }
    }
    kern.node(n, F[0], Fs[0], bp.rep1(r), F[1], Fs[1], bp.rep2(r), bp.distinct[r], slot_vec(r), slot_scale(r));
  }
  const int rr = plan.nrow - 1;
  const double* L = slot_vec(rr);
  const double* Ls = slot_scale(rr);
  const double* pi = ct.rootfreq;
  const int nd = bp.distinct[rr];
  for (int j = 0; j < nd; ++j) {
    const double* Lj = L + static_cast<std::size_t>(j) * n;
    double sum = 0.0;
    for (int x = 0; x < n; ++x) sum += pi[x] * Lj[x];
    w.rootlik[j] = sum;
  }
  for (int i = 0; i < bp.count; ++i) {
    s[i] = w.rootlik[bp.root_id[i]];
    u[i] = Ls[bp.root_id[i]];
  }
}

// For every pattern i < count, the weighted sum of G scaled values (value
// x[g * stride + i] with log scale e[g * stride + i], weight w[g]):
// m = the largest log scale (a later one only if strictly larger) and
// f = sum_g e^{e_g - m} (w_g x_g), g ascending; store(i, f, m).  Terms of
// weight 0 are left out of both (unless every weight is 0), as the plain
// evaluation does (counted_classes).  Patterns are taken in groups in
// parallel; each is a function of its own values only.
template <typename Store>
void combine_scaled(WorkerPool& pool, int count, int G, std::size_t stride, const double* e, const double* x,
                    const double* w, Store store) {
  constexpr int kGroup = 1024;
  const std::vector<char> counted = counted_classes(G, w);
  pool.run(static_cast<std::size_t>((count + kGroup - 1) / kGroup), [&](std::size_t group, int) {
    const int lo = static_cast<int>(group) * kGroup;
    const int hi = std::min(count, lo + kGroup);
    for (int i = lo; i < hi; ++i) {
      double m = 0.0;
      bool first = true;
      for (int g = 0; g < G; ++g) {
        const double eg = e[static_cast<std::size_t>(g) * stride + static_cast<std::size_t>(i)];
        if (counted[g] && (first || eg > m)) m = eg;
        if (counted[g]) first = false;
      }
      double f = 0.0;
      for (int g = 0; g < G; ++g) {
        const std::size_t at = static_cast<std::size_t>(g) * stride + static_cast<std::size_t>(i);
        if (counted[g]) f += exp_diff(e[at] - m) * (w[g] * x[at]);
      }
      store(i, f, m);
    }
  });
}

// The work of one eigendecomposition, in arithmetic operations (about 45
// microseconds), and the least work worth a thread of its own (a few
// milliseconds): estimates that only decide how many threads to start.
constexpr double kDecompositionOperations = 1.4e6;
constexpr double kOperationsPerThread = 2e8;

// Patterns per block.  Large blocks share more sub-patterns and read every
// matrix fewer times; small enough to keep a block's vectors in the core's
// cache and to give every thread a few (block, category) tasks.
int choose_block(int requested, int npatt, int threads, int ncatG) {
  if (requested > 0) return requested;
  int b = 512;
  while (b > 32 && static_cast<long long>((npatt + b - 1) / b) * ncatG < 3LL * threads) b /= 2;
  return b;
}

}  // namespace

bool table_supported(int ntaxa, const double* utreec) {
  if (ntaxa < 2) return false;
  const int nbranch = 2 * ntaxa - 2;
  std::vector<char> seen(static_cast<std::size_t>(nbranch), 0);
  for (int r = 0; r < ntaxa - 1; ++r) {
    for (int side = 0; side < 2; ++side) {
      const double x = utreec[4 * r + side];
      if (!(x >= 0.0 && x < static_cast<double>(nbranch))) return false;
      const int v = static_cast<int>(x);
      if (seen[v]) return false;
      seen[v] = 1;
      if (v >= ntaxa && v >= ntaxa + r) return false;  // its row must come earlier
    }
  }
  return true;
}

bool states_supported(int ntaxa, int npatt, const int* patterns) {
  const std::size_t total = static_cast<std::size_t>(ntaxa) * static_cast<std::size_t>(npatt > 0 ? npatt : 0);
  for (std::size_t i = 0; i < total; ++i)
    if (patterns[i] < 0) return false;
  return true;
}

void mixture_pattern_lnl(const MixtureProblem& pb, const EngineOptions& options, double* pattern_lnl) {
  const int n = pb.nchar;
  const int T = pb.ntaxa;
  const int C = pb.nclass;
  const int K = pb.ncatG;
  const int M = pb.npatt > 0 ? pb.npatt : 0;
  const int nbranch = 2 * T - 2;
  const int nnode = 2 * T - 1;
  const Kernels& kern = select_kernels(options.isa);

  const TreePlan plan = make_plan(T, pb.utreec);
  DecompositionSet set = find_distinct_vectors(pb);

  const int cpus = options.threads > 0 ? options.threads : available_cpus();
  const int block = choose_block(options.block_patterns, M, cpus, K);
  const int nblocks_all = M > 0 ? (M + block - 1) / block : 0;
  // No more threads than there are tasks of the largest kind, nor than the
  // work keeps busy: every thread costs its own vectors and scratch, which
  // on a small problem would outweigh what it saves.
  const double operations = static_cast<double>(C) * K * (T - 2) * M * 2.0 * n * n +
                      static_cast<double>(set.count) * kDecompositionOperations +
                      static_cast<double>(C) * K * nbranch * 3.0 * n * n * n;
  const double by_work = 1.0 + operations / kOperationsPerThread;
  const int threads = std::max(
      1, std::min({cpus, std::max({nblocks_all * K, set.count, nbranch}),
                   static_cast<int>(std::min(by_work, static_cast<double>(cpus)))}));
  WorkerPool pool(threads);

  auto write_back = [&](int c) { write_back_class(set, pb, c); };

  const int rootchild = static_cast<int>(pb.utreec[4 * (T - 2) + 1]);
  if (M > 0 && rootchild != 2 * T - 3) {
    // The plain evaluation normalises every vector before it meets the
    // root check; so does this one.
    pool.run(static_cast<std::size_t>(set.count), [&](std::size_t d, int) {
      decompose(set, static_cast<int>(d), pb.exchange);
    });
    for (int c = 0; c < C; ++c) write_back(c);
    fail(1, "utreec[1,p]=2p-3 needed for rooted routine\n");
  }

  // Patterns in chunks, so that the per-pattern values of every class (f_c,
  // m_c) and of one class's categories (s_k, u_k) fit a fixed budget; with
  // one chunk the decompositions are released class by class.
  constexpr std::size_t kPatternStoreBudget = std::size_t{8} << 20;  // doubles
  const std::size_t per_pattern = 2 * static_cast<std::size_t>(C) + 2 * static_cast<std::size_t>(K);
  int chunk = M;
  if (options.chunk_patterns > 0) {
    chunk = std::min(M, options.chunk_patterns);
  } else if (per_pattern * static_cast<std::size_t>(M) > kPatternStoreBudget) {
    chunk = static_cast<int>(kPatternStoreBudget / per_pattern);
  }
  if (chunk < M) chunk = std::max(block, (chunk / block) * block);  // whole blocks
  const bool one_chunk = chunk >= M;

  std::vector<NumberingWork> numbering(static_cast<std::size_t>(pool.size()));
  std::vector<PruneWork> work(static_cast<std::size_t>(pool.size()));
  std::vector<BlockPlan> plans;
  std::vector<double> fstore, mstore, sstore, ustore;
  ClassTables ct;
  if (M > 0) ct.allocate(n, T, K);
  std::vector<char> queued(static_cast<std::size_t>(set.count), 0);

  // The chunk loop runs once even without patterns: the vectors are still
  // normalised.
  for (int c0 = 0; c0 < std::max(M, 1); c0 += std::max(chunk, 1)) {
    const int cm = M > 0 ? std::min(chunk, M - c0) : 0;
    const std::size_t ucm = static_cast<std::size_t>(cm);
    fstore.assign(static_cast<std::size_t>(C) * ucm, 0.0);
    mstore.assign(static_cast<std::size_t>(C) * ucm, 0.0);
    sstore.assign(static_cast<std::size_t>(K) * ucm, 0.0);
    ustore.assign(static_cast<std::size_t>(K) * ucm, 0.0);
    const int nblocks = (cm + block - 1) / block;
    plans.assign(static_cast<std::size_t>(nblocks), BlockPlan());
    pool.run(static_cast<std::size_t>(nblocks), [&](std::size_t b, int worker) {
      NumberingWork& w = numbering[worker];
      w.resize(plan.nslots, block);
      const int p = static_cast<int>(b) * block;
      number_subpatterns(pb, plan, w, block, c0 + p, std::min(block, cm - p), plans[b]);
    });
    for (int c = 0; c < C; ++c) {
      decompose_class(pool, set, c, nbranch, pb.exchange, queued);
      if (c0 == 0) write_back(c);
      if (cm > 0) {
        ct.rootfreq = pb.nodefreqs + (static_cast<std::size_t>(c) * nnode + nnode - 1) * n;
        pool.run(static_cast<std::size_t>(nbranch), [&](std::size_t v, int) {
          build_branch(ct, plan, set, kern, set.of_node[static_cast<std::size_t>(c) * nbranch + v], pb.rates,
                       static_cast<int>(v));
        });
        // One task per (block, category), categories of a block together.
        pool.run(static_cast<std::size_t>(nblocks) * K, [&](std::size_t task, int worker) {
          PruneWork& w = work[worker];
          w.resize(n, plan.nslots, block);
          const BlockPlan& bp = plans[task / K];
          const int k = static_cast<int>(task % K);
          const std::size_t at = static_cast<std::size_t>(k) * ucm + static_cast<std::size_t>(bp.p0 - c0);
          prune_category(pb, plan, ct, kern, bp, w, k, sstore.data() + at, ustore.data() + at);
        });
        // The class likelihood f_c and its log scale m_c of every pattern.
        double* f = fstore.data() + static_cast<std::size_t>(c) * ucm;
        double* m = mstore.data() + static_cast<std::size_t>(c) * ucm;
        combine_scaled(pool, cm, K, ucm, ustore.data(), sstore.data(), pb.probs, [&](int i, double fc, double mc) {
          f[i] = fc;
          m[i] = mc;
        });
      }
      if (one_chunk) release_after_class(set, c);
    }
    // Combine the classes of every pattern.
    combine_scaled(pool, cm, C, ucm, mstore.data(), fstore.data(), pb.weights,
                   [&](int i, double h, double g) { pattern_lnl[c0 + i] = std::log(h) + g; });
    if (M == 0) break;
  }
  check_pattern_lnl(n, T, M, pb.patterns, pb.utreec, C, pb.nodefreqs, pb.weights, pb.exchange, K, pb.rates,
                    pattern_lnl);
}


namespace {

// The matrices and their branch-length derivatives of one class, for every
// category, in the layout of one class's run of the transition blocks:
// matrix (k, v) at (k (2T - 2) + v) n^2.  As the plain evaluation makes them
// in the gradient modes: Mtransition, then the derivative times the category rate.
void build_class_derivatives(WorkerPool& pool, const MixtureProblem& pb, const TreePlan& plan,
                             const DecompositionSet& set, int c, std::vector<double>& P, std::vector<double>& dP) {
  const int n = pb.nchar;
  const int nbranch = 2 * pb.ntaxa - 2;
  const std::size_t nn = static_cast<std::size_t>(n) * n;
  pool.run(static_cast<std::size_t>(nbranch), [&](std::size_t vi, int) {
    const int v = static_cast<int>(vi);
    const int d = set.of_node[static_cast<std::size_t>(c) * nbranch + v];
    for (int k = 0; k < pb.ncatG; ++k) {
      const std::size_t at = (static_cast<std::size_t>(k) * nbranch + v) * nn;
      Mtransition(set.system(d), pb.rates[k] * plan.length[v], P.data() + at, dP.data() + at);
      for (std::size_t e = 0; e < nn; ++e) dP[at + e] *= pb.rates[k];
    }
  });
}

// Scratch of one thread of the gradient pass.
struct GradientWork {
  PruningWork pruning;
  std::vector<int> states;
  std::vector<double> s, u, bderiv, bscale;
};

}  // namespace

void mixture_gradient(const MixtureProblem& pb, const EngineOptions& options, int gmode, const double* drates,
                      double* pattern_lnl, double* gradient) {
  const int n = pb.nchar;
  const int T = pb.ntaxa;
  const int C = pb.nclass;
  const int K = pb.ncatG;
  const int M = pb.npatt > 0 ? pb.npatt : 0;
  const int nbranch = 2 * T - 2;
  const int nnode = 2 * T - 1;
  const int aslot = 2 * T - 2;
  const int nslot = nbranch + 1;  // per class: every branch, then alpha
  const int R = gmode == 1 ? nbranch : nbranch + 1;

  const TreePlan plan = make_plan(T, pb.utreec);
  DecompositionSet set = find_distinct_vectors(pb);
  const int cpus = options.threads > 0 ? options.threads : available_cpus();
  // The forward and backward passes of every pattern, class and category.
  const double operations = static_cast<double>(C) * K * M * (T - 1) * 6.0 * n * n +
                            static_cast<double>(set.count) * kDecompositionOperations;
  const int threads = std::max(1, std::min(cpus, static_cast<int>(std::min(1.0 + operations / kOperationsPerThread,
                                                                               static_cast<double>(cpus)))));
  WorkerPool pool(threads);

  auto write_back = [&](int c) { write_back_class(set, pb, c); };
  const int rootchild = static_cast<int>(pb.utreec[4 * (T - 2) + 1]);
  if (M == 0 || rootchild != 2 * T - 3) {
    // Every vector is normalised, as the plain evaluation does before its
    // root check (which it makes only when there are patterns).
    pool.run(static_cast<std::size_t>(set.count), [&](std::size_t d, int) {
      decompose(set, static_cast<int>(d), pb.exchange);
    });
    for (int c = 0; c < C; ++c) write_back(c);
    if (M > 0) fail(1, "utreec[1,p]=2p-3 needed for rooted routine\n");
    return;
  }

  // Per pattern of a chunk: f_c, m_c, deriv_max and deriv_sum of every class,
  // then the R terms of the gradient.
  constexpr std::size_t kPatternStoreBudget = std::size_t{8} << 20;  // doubles
  const std::size_t per_pattern =
      static_cast<std::size_t>(C) * (2 + 2 * static_cast<std::size_t>(nslot)) + static_cast<std::size_t>(R);
  const int chunk =
      options.chunk_patterns > 0
          ? std::min(M, options.chunk_patterns)
          : static_cast<int>(std::max<std::size_t>(
                1, std::min<std::size_t>(static_cast<std::size_t>(M), kPatternStoreBudget / per_pattern)));
  const std::size_t nn = static_cast<std::size_t>(n) * n;
  std::vector<double> P(static_cast<std::size_t>(K) * nbranch * nn), dP(P.size());
  std::vector<double> fm, dstore, terms;
  std::vector<GradientWork> work(static_cast<std::size_t>(pool.size()));
  constexpr int kGroup = 16;  // patterns per task
  const bool one_chunk = chunk >= M;
  const std::vector<char> counted = counted_classes(C, pb.weights);  // classes of weight 0 drop out
  std::vector<char> queued(static_cast<std::size_t>(set.count), 0);

  for (int c0 = 0; c0 < M; c0 += chunk) {
    const int cm = std::min(chunk, M - c0);
    const std::size_t ucm = static_cast<std::size_t>(cm);
    fm.assign(2 * static_cast<std::size_t>(C) * ucm, 0.0);                  // f then m, class-major
    dstore.assign(2 * static_cast<std::size_t>(C) * nslot * ucm, 0.0);      // per pattern: max then sum
    for (int c = 0; c < C; ++c) {
      decompose_class(pool, set, c, nbranch, pb.exchange, queued);
      if (c0 == 0) write_back(c);
      build_class_derivatives(pool, pb, plan, set, c, P, dP);
      const double* rootfreq = pb.nodefreqs + (static_cast<std::size_t>(c) * nnode + nnode - 1) * n;
      pool.run((ucm + kGroup - 1) / kGroup, [&](std::size_t g, int worker) {
        GradientWork& w = work[worker];
        w.states.resize(static_cast<std::size_t>(T));
        w.s.resize(static_cast<std::size_t>(K));
        w.u.resize(static_cast<std::size_t>(K));
        w.bderiv.resize(static_cast<std::size_t>(K) * nbranch);
        w.bscale.resize(w.bderiv.size());
        const int lo = static_cast<int>(g) * kGroup;
        const int hi = std::min(cm, lo + kGroup);
        for (int li = lo; li < hi; ++li) {
          const int i = c0 + li;
          for (int j = 0; j < T; ++j) w.states[j] = pb.patterns[static_cast<std::size_t>(j) * pb.npatt + i];
          for (int k = 0; k < K; ++k) {
            const std::size_t run = static_cast<std::size_t>(k) * nbranch * nn;
            w.s[k] = lik_deriv_site_1rate(n, T, w.states.data(), rootfreq, pb.utreec, P.data() + run,
                                          dP.data() + run, w.bderiv.data() + static_cast<std::size_t>(k) * nbranch,
                                          w.bscale.data() + static_cast<std::size_t>(k) * nbranch, &w.u[k], gmode,
                                          w.pruning);
          }
          const double m = largest_of(w.u.data(), K, 1);
          double f = 0.0;
          for (int k = 0; k < K; ++k) f += std::exp(w.u[k] - m) * (pb.probs[k] * w.s[k]);
          fm[static_cast<std::size_t>(c) * ucm + li] = f;
          fm[(static_cast<std::size_t>(C) + c) * ucm + li] = m;

          double* dmax = dstore.data() + ((static_cast<std::size_t>(li) * C + c) * 2) * nslot;
          double* dsum = dmax + nslot;
          auto dv = [&](int k, int v) { return w.bderiv[static_cast<std::size_t>(k) * nbranch + v]; };
          auto ev = [&](int k, int v) { return w.bscale[static_cast<std::size_t>(k) * nbranch + v]; };
          for (int v = 0; v < nbranch; ++v) {
            double mx = ev(0, v);
            for (int k = 1; k < K; ++k)
              if (ev(k, v) > mx) mx = ev(k, v);
            dmax[v] = mx;
            double sum = 0.0;
            for (int k = 0; k < K; ++k) sum += std::exp(ev(k, v) - dmax[v]) * (pb.probs[k] * dv(k, v));
            dsum[v] = sum;
          }
          if (gmode >= 2) {
            dmax[aslot] = largest_of(dmax, nbranch, 1);
            double sum = 0.0;
            for (int k = 0; k < K; ++k) {
              double sigma = 0.0;
              for (int r = 0; r < T - 1; ++r) {
                for (int side = 0; side < 2; ++side) {
                  const int v = plan.child[2 * r + side];
                  const double b = pb.utreec[4 * r + 2 + side];
                  sigma += std::exp(ev(k, v) - dmax[aslot]) * (dv(k, v) * b);
                }
              }
              sum += ((pb.probs[k] * drates[k]) * sigma) / pb.rates[k];
            }
            dsum[aslot] = sum;
          }
        }
      });
      if (one_chunk) release_after_class(set, c);
    }
    // Per pattern: the log-likelihood, then the gradient terms.
    terms.assign(ucm * static_cast<std::size_t>(R), 0.0);
    pool.run((ucm + kGroup - 1) / kGroup, [&](std::size_t g, int) {
      const int lo = static_cast<int>(g) * kGroup;
      const int hi = std::min(cm, lo + kGroup);
      for (int li = lo; li < hi; ++li) {
        double gmax = 0.0;
        bool first = true;
        for (int c = 0; c < C; ++c) {
          const double mc = fm[(static_cast<std::size_t>(C) + c) * ucm + li];
          if (counted[c] && (first || mc > gmax)) gmax = mc;
          if (counted[c]) first = false;
        }
        double h = 0.0;
        for (int c = 0; c < C; ++c)
          if (counted[c])
            h += std::exp(fm[(static_cast<std::size_t>(C) + c) * ucm + li] - gmax) *
                 (pb.weights[c] * fm[static_cast<std::size_t>(c) * ucm + li]);
        const double lnl = std::log(h) + gmax;
        pattern_lnl[c0 + li] = lnl;
        for (int slot = 0; slot < R; ++slot) {
          double Tsum = 0.0;
          for (int c = 0; c < C; ++c) {
            const double* dmax = dstore.data() + ((static_cast<std::size_t>(li) * C + c) * 2) * nslot;
            const double ds = dmax[nslot + slot];
            if (ds == 0.0 || !counted[c]) continue;
            Tsum += (ds * pb.weights[c]) * std::exp(dmax[slot] - lnl);
          }
          terms[static_cast<std::size_t>(li) * R + slot] = Tsum;
        }
      }
    });
    // The sums over patterns, in pattern order.
    for (int li = 0; li < cm; ++li) {
      const int i = c0 + li;
      const double ni = static_cast<double>(pb.pattern_count[i]);
      for (int slot = 0; slot < R; ++slot)
        gradient[slot] = terms[static_cast<std::size_t>(li) * R + slot] * ni + gradient[slot];
      if (gmode == 3) {
        for (int c = 0; c < C; ++c)
          gradient[nnode + c] = std::exp(fm[(static_cast<std::size_t>(C) + c) * ucm + li] - pattern_lnl[i]) *
                                    (ni * fm[static_cast<std::size_t>(c) * ucm + li]) +
                                gradient[nnode + c];
      }
    }
  }
  check_pattern_lnl(n, T, M, pb.patterns, pb.utreec, C, pb.nodefreqs, pb.weights, pb.exchange, K, pb.rates,
                    pattern_lnl);
}

}  // namespace lnl::fast
