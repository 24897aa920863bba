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
  std::vector<std::vector<double>> eigen;  // W (n^2), Lam (n), fr (n); empty when not held

  const double* W(int d) const { return eigen[d].data(); }
  const double* Lam(int d) const { return eigen[d].data() + n * n; }
  const double* fr(int d) const { return eigen[d].data() + n * n + n; }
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
  std::vector<double> e(static_cast<std::size_t>(n) * n + 2 * n);
  double* fr = e.data() + n * n + n;
  std::memcpy(fr, set.input.data() + static_cast<std::size_t>(d) * n, sizeof(double) * n);
  double work[kMaxStates * kMaxStates] = {};
  GetWLam(n, exchange, fr, work, e.data(), e.data() + n * n);
  set.eigen[d] = std::move(e);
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
  const double* W = set.W(d);
  const double* Lam = set.Lam(d);
  const double* fr = set.fr(d);
  const double b = plan.length[v];
  double tmp[kMaxStates * kMaxStates];
  for (int k = 0; k < ct.ncatG; ++k) {
    const double t = rates[k] * b;
    if (v >= ct.ntaxa) {
      kern.transition(n, fr, W, Lam, ct.P(k, v), t);
      continue;
    }
    kern.transition(n, fr, W, Lam, tmp, t);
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
  static constexpr std::size_t kDirect = std::size_t{1} << 16;

  PairNumbering() : stamp_(kDirect, 0), value_(kDirect, 0) {}

  // Writes id[i] and the representatives rep_a[j], rep_b[j]; returns the
  // number of distinct pairs.
  int number(const int* a, const int* b, int count, int na, int nb, int* id, int* rep_a, int* rep_b) {
    int distinct = 0;
    const std::size_t space = static_cast<std::size_t>(na) * static_cast<std::size_t>(nb);
    if (space <= kDirect) {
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

struct BlockWork {
  int capacity = 0;  // patterns
  AlignedDoubles vec;                // nslots x capacity x n
  std::vector<double> vecscale;      // nslots x capacity
  AlignedDoubles branch[2];          // capacity x n
  std::vector<double> branchscale[2];
  std::vector<int> ids;              // (T - 1) x capacity: sub-pattern of internal node T + r
  std::vector<int> reps;             // (T - 1) x 2 capacity
  std::vector<int> distinct;         // T - 1
  std::vector<int> tipid[2];
  std::vector<double> s, u;          // K x capacity
  std::vector<double> rootlik;       // capacity
  PairNumbering numbering;

  void resize(int nchar, int ntaxa, int nslots, int K, int cap) {
    capacity = cap;
    const std::size_t c = static_cast<std::size_t>(cap);
    vec.reset(static_cast<std::size_t>(nslots) * c * nchar);
    vecscale.assign(static_cast<std::size_t>(nslots) * c, 0.0);
    for (int side = 0; side < 2; ++side) {
      branch[side].reset(c * nchar);
      branchscale[side].assign(c, 0.0);
      tipid[side].assign(c, 0);
    }
    ids.assign(static_cast<std::size_t>(ntaxa - 1) * c, 0);
    reps.assign(static_cast<std::size_t>(ntaxa - 1) * 2 * c, 0);
    distinct.assign(static_cast<std::size_t>(ntaxa - 1), 0);
    s.assign(static_cast<std::size_t>(K) * c, 0.0);
    u.assign(static_cast<std::size_t>(K) * c, 0.0);
    rootlik.assign(c, 0.0);
  }
};

// Numbers, for every internal node, the distinct sub-patterns (the states
// of the tips below it) among patterns p0 .. p0 + count - 1.  Tips use their
// state code, with every missing-data code as n.
void number_subpatterns(const MixtureProblem& pb, const TreePlan& plan, BlockWork& w, int p0, int count) {
  const int n = pb.nchar;
  const int T = pb.ntaxa;
  const std::size_t cap = static_cast<std::size_t>(w.capacity);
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
        id[side] = w.ids.data() + (v - T) * cap;
        range[side] = w.distinct[v - T];
        if (range[side] == count) all_distinct = true;
      }
    }
    int* out = w.ids.data() + r * cap;
    int* rep1 = w.reps.data() + r * 2 * cap;
    int* rep2 = rep1 + cap;
    if (all_distinct) {
      // Distinct below one child: distinct here, numbered like the patterns.
      for (int i = 0; i < count; ++i) {
        out[i] = i;
        rep1[i] = id[0][i];
        rep2[i] = id[1][i];
      }
      w.distinct[r] = count;
    } else {
      w.distinct[r] = w.numbering.number(id[0], id[1], count, range[0], range[1], out, rep1, rep2);
    }
  }
}

// Scaled likelihoods s and log scales u of every pattern of the block for
// category k, into w.s / w.u row k.
void prune_category(const MixtureProblem& pb, const TreePlan& plan, const ClassTables& ct, const Kernels& kern,
                    BlockWork& w, int k, int count) {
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
        kern.branch(n, ct.P(k, v), slot_vec(rv), slot_scale(rv), w.distinct[rv], w.branch[side].data(),
                    w.branchscale[side].data());
        F[side] = w.branch[side].data();
        Fs[side] = w.branchscale[side].data();
      }
    }
    const int* rep1 = w.reps.data() + r * 2 * cap;
    kern.node(n, F[0], Fs[0], rep1, F[1], Fs[1], rep1 + cap, w.distinct[r], slot_vec(r), slot_scale(r));
  }
  const int rr = plan.nrow - 1;
  const double* L = slot_vec(rr);
  const double* Ls = slot_scale(rr);
  const double* pi = ct.rootfreq;
  const int nd = w.distinct[rr];
  for (int j = 0; j < nd; ++j) {
    const double* Lj = L + static_cast<std::size_t>(j) * n;
    double sum = 0.0;
    for (int x = 0; x < n; ++x) sum += pi[x] * Lj[x];
    w.rootlik[j] = sum;
  }
  const int* id = w.ids.data() + rr * cap;
  double* s = w.s.data() + k * cap;
  double* u = w.u.data() + k * cap;
  for (int i = 0; i < count; ++i) {
    s[i] = w.rootlik[id[i]];
    u[i] = Ls[id[i]];
  }
}

// The class likelihood f_c and its log scale m_c of patterns p0 .. p0 +
// count - 1 under one class.
void evaluate_block(const MixtureProblem& pb, const TreePlan& plan, const ClassTables& ct, const Kernels& kern,
                    BlockWork& w, int p0, int count, double* f, double* m) {
  number_subpatterns(pb, plan, w, p0, count);
  const int K = pb.ncatG;
  const std::size_t cap = static_cast<std::size_t>(w.capacity);
  for (int k = 0; k < K; ++k) prune_category(pb, plan, ct, kern, w, k, count);
  for (int i = 0; i < count; ++i) {
    const double mc = largest_of(w.u.data() + i, K, cap);
    double fc = 0.0;
    for (int k = 0; k < K; ++k) fc += exp_diff(w.u[k * cap + i] - mc) * (pb.probs[k] * w.s[k * cap + i]);
    f[i] = fc;
    m[i] = mc;
  }
}

int choose_block(int requested, int npatt, int threads) {
  if (requested > 0) return requested;
  // Large blocks share more sub-patterns and amortise the per-block work;
  // small enough to keep the vectors of a block in the core's cache and to
  // leave every thread several blocks.
  int b = 256;
  while (b > 32 && static_cast<long long>(b) * threads * 4 > npatt) b /= 2;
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
  const int block = choose_block(options.block_patterns, M, cpus);
  const int nblocks_all = M > 0 ? (M + block - 1) / block : 0;
  // No more threads than there are tasks of the largest kind.
  const int threads = std::max(1, std::min(cpus, std::max(nblocks_all, set.count)));
  WorkerPool pool(threads);

  auto write_back = [&](int c) {
    for (int v = 0; v < nbranch; ++v) {
      const int d = set.of_node[static_cast<std::size_t>(c) * nbranch + v];
      std::memcpy(pb.nodefreqs + (static_cast<std::size_t>(c) * nnode + v) * n, set.fr(d), sizeof(double) * n);
    }
  };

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

  // Patterns in chunks, so that f_c and m_c of every class fit a fixed
  // budget; with one chunk the decompositions are released class by class.
  constexpr std::size_t kClassStoreBudget = std::size_t{8} << 20;  // doubles
  int chunk = M;
  if (static_cast<std::size_t>(2) * C * static_cast<std::size_t>(M) > kClassStoreBudget) {
    chunk = static_cast<int>(kClassStoreBudget / (2 * static_cast<std::size_t>(C)));
    chunk = std::max(chunk, block);
    chunk = (chunk / block) * block;
  }
  const bool one_chunk = chunk >= M;

  std::vector<BlockWork> work(static_cast<std::size_t>(pool.size()));
  std::vector<char> work_ready(work.size(), 0);
  std::vector<double> fstore, mstore;
  ClassTables ct;
  std::vector<int> todo;
  std::vector<char> queued(static_cast<std::size_t>(set.count), 0);

  // The chunk loop runs once even without patterns: the vectors are still
  // normalised.
  for (int c0 = 0; c0 < std::max(M, 1); c0 += std::max(chunk, 1)) {
    const int cm = M > 0 ? std::min(chunk, M - c0) : 0;
    fstore.assign(static_cast<std::size_t>(C) * cm, 0.0);
    mstore.assign(static_cast<std::size_t>(C) * cm, 0.0);
    const int nblocks = (cm + block - 1) / block;
    for (int c = 0; c < C; ++c) {
      todo.clear();
      for (int v = 0; v < nbranch; ++v) {
        const int d = set.of_node[static_cast<std::size_t>(c) * nbranch + v];
        if (set.eigen[d].empty() && !queued[d]) {
          queued[d] = 1;
          todo.push_back(d);
        }
      }
      pool.run(todo.size(), [&](std::size_t i, int) { decompose(set, todo[i], pb.exchange); });
      if (c0 == 0) write_back(c);
      if (cm > 0) {
        ct.allocate(n, T, K);
        ct.rootfreq = pb.nodefreqs + (static_cast<std::size_t>(c) * nnode + nnode - 1) * n;
        pool.run(static_cast<std::size_t>(nbranch), [&](std::size_t v, int) {
          build_branch(ct, plan, set, kern, set.of_node[static_cast<std::size_t>(c) * nbranch + v], pb.rates,
                       static_cast<int>(v));
        });
        double* f = fstore.data() + static_cast<std::size_t>(c) * cm;
        double* m = mstore.data() + static_cast<std::size_t>(c) * cm;
        pool.run(static_cast<std::size_t>(nblocks), [&](std::size_t b, int worker) {
          BlockWork& w = work[worker];
          if (!work_ready[worker]) {
            w.resize(n, T, plan.nslots, K, block);
            work_ready[worker] = 1;
          }
          const int p = static_cast<int>(b) * block;
          const int count = std::min(block, cm - p);
          evaluate_block(pb, plan, ct, kern, w, c0 + p, count, f + p, m + p);
        });
      }
      if (one_chunk) {
        for (int d = 0; d < set.count; ++d)
          if (set.last_class[d] == c) set.eigen[d] = std::vector<double>();
      }
    }
    ct.release();
    // Combine the classes of every pattern.
    const int per = 1024;
    const int ngroups = (cm + per - 1) / per;
    pool.run(static_cast<std::size_t>(ngroups), [&](std::size_t g, int) {
      const int lo = static_cast<int>(g) * per;
      const int hi = std::min(cm, lo + per);
      for (int i = lo; i < hi; ++i) {
        const double gmax = largest_of(mstore.data() + i, C, static_cast<std::size_t>(cm));
        double h = 0.0;
        for (int c = 0; c < C; ++c) {
          const std::size_t at = static_cast<std::size_t>(c) * cm + i;
          h += exp_diff(mstore[at] - gmax) * (pb.weights[c] * fstore[at]);
        }
        pattern_lnl[c0 + i] = std::log(h) + gmax;
      }
    });
    if (M == 0) break;
  }
}

}  // namespace lnl::fast
