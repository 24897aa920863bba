#include "engine/fast/engine.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include "engine/evaluation_checks.hpp"
#include "engine/fast/class_tables.hpp"
#include "engine/fast/composition_pass.hpp"
#include "engine/fast/decompositions.hpp"
#include "engine/fast/gradient_pass.hpp"
#include "engine/fast/likelihood_pass.hpp"
#include "engine/fast/storage.hpp"
#include "engine/fast/subpatterns.hpp"
#include "engine/fast/task_setup.hpp"
#include "engine/fast/worker_pool.hpp"
#include "engine/mixture_combine.hpp"

namespace lnl::fast {

namespace {

// The vectors of one thread's block in the shared gradient order (node,
// branch and outside vectors) are at most this large when the order takes
// blocks longer than the plain size.
constexpr std::size_t kSharedBlockBytes = std::size_t{64} << 20;

bool same_bits(const double* a, const double* b, int count) {
  return std::memcmp(a, b, sizeof(double) * static_cast<std::size_t>(count)) == 0;
}

// m[i] = s[i] where s[i] > m[i] (largest_of's rule, pattern by pattern).
void keep_larger(int count, const double* __restrict s, double* __restrict m) {
  for (int i = 0; i < count; ++i) m[i] = s[i] > m[i] ? s[i] : m[i];
}

}  // namespace

struct Engine::State {
  int n = 20, T = 0, M = 0, C = 1, K = 4, nbranch = 0, nnode = 0;
  std::vector<std::uint8_t> own_patterns;
  std::vector<int> counts;
  const std::uint8_t* patterns = nullptr;  // own_patterns, or without keep the caller's codes (alive for the call)
  std::vector<double> exchange, weights, probs, rates, roots;  // roots: C x n, as given
  TreePlan plan;  // node vectors share slots (the likelihood pass)
  TreePlan gplan;  // every node its own slot (the gradient pass)
  DecompositionCache dec;
  const Kernels* kern = nullptr;
  const GradientKernels* gkern = nullptr;
  int cpus = 1;
  int block_request = 0;
  std::size_t span_memory = 0;
  int subtree_tips = 0;
  bool keep = true;
  bool shared_gradient = false;
  Progress* progress = nullptr;
  std::vector<int> last_class;  // without keep: by decomposition, the last class naming it
  std::unique_ptr<WorkerPool> pool;

  std::vector<ClassTables> tables;  // by class; allocated on first use
  std::vector<char> dirty;          // C x nbranch: matrices to rebuild
  std::vector<char> stale;          // C: class likelihoods to recompute

  // The likelihood pass over the range [r0, r1), in spans of `block` patterns.
  int r0 = -1, r1 = -1, block = 0;
  std::vector<BlockPlan> plans;
  std::vector<NumberingWork> numbering;
  SlotLayout layout;  // of every thread's PruneWork
  std::vector<PruneWork> work;
  // With a cut (cutting), `plans` and `layout` are those of the upper rows
  // over the spans; the subtrees' rows are numbered over the whole range
  // (cut_plans, by subtree) and computed, a subtree and category a task,
  // into cut_vectors before the upper rows' tasks.
  bool cutting = false;
  TreeCut cut;
  std::vector<BlockPlan> cut_plans;
  std::vector<int> cut_order;  // the subtrees, most sub-patterns first
  SlotLayout cut_layout;
  std::vector<PruneWork> cut_work;
  CutVectors cut_vectors;
  // C x cm, C x cm, K x cm, K x cm; every entry is written before it is read
  AlignedDoubles fstore, mstore, sstore, ustore;

  // The gradient pass over the range [g0, g1).
  int g0 = -1, g1 = -1, gblock = 0;
  std::vector<BlockPlan> gplans;
  std::vector<GradientWork> gwork;
  std::vector<std::vector<double>> combine_work;  // per thread: dmax, dsum
  ClassDerivatives cd;
  // cm x R, kept from request to request; every block's tasks of the
  // first class clear their own patterns' terms.
  AlignedDoubles terms;
  // cm: with several classes and make_lnl, the log scale of each pattern's
  // terms while the classes are added (the pattern log-likelihoods come
  // after the last class).
  std::vector<double> term_scale;
  CompositionRun composition;
  bool gfixed = false;  // the gradient plans were made with blocks of the fixed size
  bool gshared = false;  // ... or for the shared order

  // Without keep two tables take turns: the next class's matrices are
  // built while the pass of a class reads its own.
  ClassTables& tables_of(int c) { return tables[keep ? c : c % 2]; }
  // Tasks to run in one go with others (no order among them).
  struct Batch {
    std::size_t count = 0;
    std::function<void(std::size_t, int)> task;
  };
  Batch upper_numbering;  // with a cut: the upper rows' numbering, to run after plan_range's batch
  // Runs a's tasks and b's together on the pool.
  void run_together(const Batch& a, const Batch& b);
  // Makes the matrices of class c current (without keep: all of them, in
  // the one shared table), running `with` alongside its first tasks;
  // returns true when any was rebuilt.
  bool build_class(int c, const Batch& with);
  bool build_class(int c) { return build_class(c, Batch()); }
  // Without keep: drops the decompositions that no class after c uses.
  void release_after(int c);
  // Prepares the likelihood pass over [p0, p1): the sub-pattern numbering
  // is returned as tasks to run before the pass (none when the range is
  // planned already).
  Batch plan_range(int p0, int p1);
  void plan_gradient_range(int p0, int p1);
  // The pass of class c over the range, the matrices of class `next` (if
  // next >= 0) built meanwhile; returns whether they were rebuilt.
  bool likelihood_pass(int c, int count, int next);
  // Bytes the likelihood pass's vectors may take.
  std::size_t pass_memory() const { return span_memory > 0 ? span_memory : kDefaultSpanMemory; }
  // Tasks of one class's likelihood pass (the progress's units).
  long long pass_tasks() const {
    return static_cast<long long>(K) * static_cast<long long>(plans.size() + (cutting ? cut_plans.size() : 0));
  }
  // After the numbering: the pass's tables (and with a cut its vectors).
  void lay_out();
  // The numbering of every row in spans of `block` patterns, into plans.
  Batch span_numbering(int p0, int count);
  // After the subtrees' numbering: keeps the cut if its vectors fit in the
  // memory the pass may use, else numbers every row in spans instead.
  void settle_cut(int p0, int count);
  // The gradient pass over [p0, p0 + count) of the pattern log-likelihoods
  // lnl; with make_lnl (the shared order, no compositions; several classes
  // with keep) the pass makes them itself, with the class likelihoods,
  // from the root sums of its own inside vectors: the likelihood pass's
  // bits without its pass.
  // With several classes, each class's terms are added on a log scale of
  // their own for every pattern (term_scale), and scaled by the pattern's
  // likelihood once every class has given its likelihoods; false, with
  // nothing made, when a pattern's log-likelihood is not finite (the caller
  // then takes the likelihood pass first).
  bool gradient_pass(int gmode, int p0, int count, const double* drates, const char* counted, double* lnl,
                     bool make_lnl, double* gradient_out, double* comp_out, double* squares_out, int sum_block);
  // Class c's likelihoods f_c, m_c of the patterns of block bp from the
  // root sums in w, and (one class) their log-likelihoods into lnl from the
  // block's first pattern on, as likelihood_pass and evaluate combine them.
  void block_likelihoods(int c, const BlockPlan& bp, const GradientWork& w, const char* counted, int p0,
                         double* lnl);
  // The class likelihoods alone (block_likelihoods' first step).
  void class_likelihoods(int c, const BlockPlan& bp, const GradientWork& w, int p0);
  // The gradient terms of class c for the patterns of block bp (lnl and t
  // from its first pattern on) from the derivatives in w, as the plain
  // order's per-pattern combination makes them, a block at a time.
  // With scale (the block's term_scale) instead of lnl, the terms are
  // added on that scale, raised to the class's largest derivative scale
  // where that is larger.
  void combine_block(int gmode, int c, const BlockPlan& bp, const GradientWork& w, const double* drates, bool counted,
                     const double* lnl, double* t, int R, std::vector<double>& cw, double* scale = nullptr) const;
  // Refuses, as the plain evaluation does (check_pattern_lnl), a value of
  // pattern_lnl (patterns p0 ..) that is NaN or +inf.
  void check(int p0, int count, const double* pattern_lnl) const;
};

Engine::Engine(const EngineProblem& pb, const EngineOptions& options) : s_(std::make_unique<State>()) {
  State& s = *s_;
  s.n = pb.nchar;
  s.T = pb.ntaxa;
  s.M = pb.npatt > 0 ? pb.npatt : 0;
  s.C = pb.nclass;
  s.K = pb.ncatG;
  s.nbranch = 2 * s.T - 2;
  s.nnode = 2 * s.T - 1;
  const std::size_t cells = static_cast<std::size_t>(s.T) * static_cast<std::size_t>(s.M);
  if (pb.codes != nullptr && !options.keep) {
    s.patterns = pb.codes;
  } else if (pb.codes != nullptr) {
    s.own_patterns.assign(pb.codes, pb.codes + cells);
    s.patterns = s.own_patterns.data();
  } else {
    s.own_patterns.resize(cells);
    for (std::size_t i = 0; i < cells; ++i)
      s.own_patterns[i] = static_cast<std::uint8_t>(std::min(pb.patterns[i], 255));
    s.patterns = s.own_patterns.data();
  }
  s.counts.assign(pb.pattern_count, pb.pattern_count + s.M);
  s.exchange.assign(pb.exchange, pb.exchange + static_cast<std::size_t>(s.n) * s.n);
  s.weights.assign(pb.weights, pb.weights + s.C);
  s.probs.assign(pb.probs, pb.probs + s.K);
  s.rates.assign(pb.rates, pb.rates + s.K);
  s.plan = make_plan(s.T, pb.utreec, true);
  s.gplan = make_plan(s.T, pb.utreec, false);
  s.dec = DecompositionCache(s.n, s.C * s.nbranch);
  s.roots.resize(static_cast<std::size_t>(s.C) * s.n);
  for (int c = 0; c < s.C; ++c) {
    const double* base = pb.nodefreqs + static_cast<std::size_t>(c) * s.nnode * s.n;
    for (int v = 0; v < s.nbranch; ++v) s.dec.assign(c * s.nbranch + v, base + static_cast<std::size_t>(v) * s.n);
    std::memcpy(s.roots.data() + static_cast<std::size_t>(c) * s.n, base + static_cast<std::size_t>(s.nbranch) * s.n,
                sizeof(double) * s.n);
  }
  s.kern = &select_kernels(options.isa);
  s.gkern = &select_gradient_kernels(options.isa);
  s.cpus = options.threads > 0 ? options.threads : available_cpus();
  s.block_request = options.block_patterns;
  s.span_memory = options.span_memory;
  s.subtree_tips = options.subtree_tips;
  s.keep = options.keep;
  s.shared_gradient = options.shared_gradient;
  s.progress = options.progress;
  const int threads = choose_threads(options.threads, s.n, s.T, s.C, s.K, s.M, s.dec.distinct(), options.gradient);
  s.pool = std::make_unique<WorkerPool>(threads);
  s.tables.resize(s.keep ? static_cast<std::size_t>(s.C) : static_cast<std::size_t>(std::min(s.C, 2)));
  s.dirty.assign(static_cast<std::size_t>(s.C) * s.nbranch, 1);
  s.stale.assign(static_cast<std::size_t>(s.C), 1);
}

Engine::~Engine() = default;

void Engine::set_branch_length(int v, double length) {
  State& s = *s_;
  if (same_bits(&s.plan.length[v], &length, 1)) return;
  s.plan.length[v] = length;
  s.gplan.length[v] = length;
  for (int c = 0; c < s.C; ++c) s.dirty[static_cast<std::size_t>(c) * s.nbranch + v] = 1;
}

void Engine::set_categories(const double* probs, const double* rates) {
  State& s = *s_;
  if (same_bits(s.probs.data(), probs, s.K) && same_bits(s.rates.data(), rates, s.K)) return;
  s.probs.assign(probs, probs + s.K);
  s.rates.assign(rates, rates + s.K);
  std::fill(s.dirty.begin(), s.dirty.end(), 1);
}

void Engine::set_weights(const double* weights) { s_->weights.assign(weights, weights + s_->C); }

void Engine::set_node_freq(int c, int v, const double* freqs) {
  State& s = *s_;
  if (v == s.nbranch) {
    double* root = s.roots.data() + static_cast<std::size_t>(c) * s.n;
    if (same_bits(root, freqs, s.n)) return;
    std::memcpy(root, freqs, sizeof(double) * s.n);
    s.stale[c] = 1;
    return;
  }
  if (s.dec.assign(c * s.nbranch + v, freqs)) s.dirty[static_cast<std::size_t>(c) * s.nbranch + v] = 1;
}

const double* Engine::normalised_freq(int c, int v) {
  State& s = *s_;
  const int d = s.dec.of(c * s.nbranch + v);
  if (!s.dec.ready(d)) s.dec.decompose_pending(*s.pool, s.exchange.data());
  return s.dec.fr(d);
}

void Engine::State::run_together(const Batch& a, const Batch& b) {
  pool->run(a.count + b.count, [&](std::size_t i, int worker) {
    if (i < a.count) {
      a.task(i, worker);
    } else {
      b.task(i - a.count, worker);
    }
  });
}

void Engine::State::lay_out() {
  if (!cutting) {
    layout = layout_slots(plan, plans);
    cut_vectors = CutVectors();  // of an earlier range
    cut_work.clear();
    return;
  }
  layout = layout_upper(plan, cut, plans);
  cut_vectors.resize(n, K, cut, cut_plans);
  std::vector<long long> work_of(cut_plans.size(), 0);
  for (std::size_t j = 0; j < cut_plans.size(); ++j)
    for (int i = cut.first[j]; i < cut.first[j + 1]; ++i) work_of[j] += cut_plans[j].distinct[cut.rows[i]];
  cut_order.resize(cut_plans.size());
  for (std::size_t j = 0; j < cut_order.size(); ++j) cut_order[j] = static_cast<int>(j);
  std::stable_sort(cut_order.begin(), cut_order.end(), [&](int a, int b) { return work_of[a] > work_of[b]; });
}

Engine::State::Batch Engine::State::plan_range(int p0, int p1) {
  upper_numbering = Batch();
  if (p0 == r0 && p1 == r1) return Batch();
  const int count = p1 - p0;
  const std::size_t per_pattern = prune_bytes_per_pattern(n, plan.nslots);
  block = choose_span(block_request, count, pool->size(), K, per_pattern, span_memory,
                      prune_bytes_per_pattern(n, memory_order_tables(plan)));
  // When the threads split the range into spans, the subtrees low in the
  // tree go whole to the threads instead, their sub-patterns shared over
  // the whole range, and only the upper rows are taken in spans
  // (settle_cut keeps this only if the vectors fit).  The subtrees have at
  // most a quarter of the tips, and fewer with many threads, so that there
  // are about two (subtree, category) tasks per thread or more.  An engine
  // that evaluates again (keep) always cuts: its vectors are touched once
  // for all its evaluations (a re-evaluation after new branch lengths, 7
  // threads: 200 x 20,000 17.0 against 21.8 ms, 100 x 10,000 x 10 46.7
  // against 52.0 ms).  A single evaluation cuts only where the spans hold
  // fewer than twice as many patterns as the tree has tips: with longer
  // spans the sharing they lose costs less than the first touch of the
  // subtrees' whole-range vectors (measured, whole lnlprof runs on 7
  // threads: 200 x 20,000 about even, 100 x 10,000 7% slower with the cut;
  // 1,000 x 2,000 and 2,000 x 1,000 15 and 18% faster).
  cutting = false;
  if (subtree_tips > 0 || (pool->size() > 1 && block_request <= 0 && block < count && (keep || block < 2 * T))) {
    const long long share = static_cast<long long>(T) * K / (2LL * pool->size());
    cut = cut_tree(plan, subtree_tips > 0 ? subtree_tips
                                          : static_cast<int>(std::max(2LL, std::min<long long>(T / 4, share))));
    // Unless forced, only where the tops' vectors would fit even with
    // every pattern distinct at every top: the subtrees' numbering is not
    // made in vain (settle_cut checks what they take).
    cutting = subtree_tips > 0 ? cut.subtrees() >= 1
                               : cut.subtrees() >= 2 && static_cast<double>(cut_bytes(n, K, cut.subtrees(), count)) <=
                                                            static_cast<double>(pass_memory());
  }
  const int nblocks = (count + block - 1) / block;
  plans.assign(static_cast<std::size_t>(nblocks), BlockPlan());
  numbering.resize(static_cast<std::size_t>(pool->size()));
  const std::size_t ucount = static_cast<std::size_t>(count);
  fstore.reset(static_cast<std::size_t>(C) * ucount);
  mstore.reset(static_cast<std::size_t>(C) * ucount);
  sstore.reset(static_cast<std::size_t>(K) * ucount);
  ustore.reset(static_cast<std::size_t>(K) * ucount);
  work.resize(static_cast<std::size_t>(pool->size()));
  std::fill(stale.begin(), stale.end(), 1);
  // The range counts as planned once the tasks have run: a failure in them
  // (out of memory) leaves it to be planned again.
  r0 = r1 = -1;
  if (cutting) {
    Batch b;
    const int m = cut.subtrees();
    cut_plans.assign(static_cast<std::size_t>(m), BlockPlan());
    cut_work.resize(static_cast<std::size_t>(pool->size()));
    b.count = static_cast<std::size_t>(m);
    b.task = [this, p0, count](std::size_t j, int worker) {
      NumberingWork& w = numbering[worker];
      w.resize(plan.nslots, count);
      number_rows(n, T, M, patterns, plan, w, count, p0, count, cut.rows.data() + cut.first[j],
                  cut.first[j + 1] - cut.first[j], OuterIds(), cut_plans[j]);
    };
    upper_numbering.count = static_cast<std::size_t>(nblocks);
    upper_numbering.task = [this, p0, count](std::size_t k, int worker) {
      NumberingWork& w = numbering[worker];
      w.resize(plan.nslots, block);
      const int p = static_cast<int>(k) * block;
      std::vector<const int*> ids(static_cast<std::size_t>(plan.nrow), nullptr);
      std::vector<int> range(static_cast<std::size_t>(plan.nrow), 0);
      for (int j = 0; j < cut.subtrees(); ++j) {
        const int r = cut.top[j];
        ids[r] = cut_plans[j].root_id.data() + p;
        range[r] = cut_plans[j].distinct[r];
      }
      OuterIds outer;
      outer.ids = ids.data();
      outer.range = range.data();
      number_rows(n, T, M, patterns, plan, w, block, p0 + p, std::min(block, count - p), cut.upper.data(),
                  static_cast<int>(cut.upper.size()), outer, plans[k]);
    };
    return b;
  }
  return span_numbering(p0, count);
}

Engine::State::Batch Engine::State::span_numbering(int p0, int count) {
  Batch b;
  b.count = plans.size();
  b.task = [this, p0, count](std::size_t k, int worker) {
    NumberingWork& w = numbering[worker];
    w.resize(plan.nslots, block);
    const int p = static_cast<int>(k) * block;
    number_subpatterns(n, T, M, patterns, plan, w, block, p0 + p, std::min(block, count - p), plans[k]);
  };
  return b;
}

void Engine::State::settle_cut(int p0, int count) {
  if (!cutting) return;
  cut_layout = layout_subtrees(plan, cut, cut_plans);
  std::size_t tops = 0;
  for (int j = 0; j < cut.subtrees(); ++j) tops += static_cast<std::size_t>(cut_plans[j].distinct[cut.top[j]]);
  const std::size_t threads = static_cast<std::size_t>(pool->size());
  const double bytes = (static_cast<double>(K) * static_cast<double>(tops) +
                        static_cast<double>(threads) * static_cast<double>(cut_layout.offset.back())) *
                       static_cast<double>(n + 1) * sizeof(double);
  if (bytes <= static_cast<double>(pass_memory())) return;
  // Too large: every row in the spans after all.
  cutting = false;
  cut_plans.clear();
  upper_numbering = span_numbering(p0, count);
}

bool Engine::State::likelihood_pass(int c, int count, int next) {
  const std::size_t ucount = static_cast<std::size_t>(count);
  const ClassTables& ct = tables_of(c);
  const int nblocks = static_cast<int>(plans.size());
  // One task per (span, category), categories of a span together.
  Batch pass;
  pass.count = static_cast<std::size_t>(nblocks) * K;
  pass.task = [&](std::size_t task, int worker) {
    PruneWork& w = work[worker];
    w.resize(n, layout);
    const BlockPlan& bp = plans[task / K];
    const int k = static_cast<int>(task % K);
    const std::size_t at = static_cast<std::size_t>(k) * ucount + static_cast<std::size_t>(bp.p0 - r0);
    if (cutting) {
      prune_cut(n, plan, cut, ct, *kern, bp, w, k, -1, cut_vectors, sstore.data() + at, ustore.data() + at);
    } else {
      prune_category(n, plan, ct, *kern, bp, w, k, sstore.data() + at, ustore.data() + at);
    }
    if (progress != nullptr) progress->add(1);
  };
  bool built = false;
  if (cutting) {
    // The subtrees first (with the next class's matrices), then the upper
    // rows, which read their tops.
    Batch subtrees;
    subtrees.count = cut_order.size() * static_cast<std::size_t>(K);
    subtrees.task = [&](std::size_t task, int worker) {
      PruneWork& w = cut_work[worker];
      w.resize(n, cut_layout);
      const int j = cut_order[task / K];
      prune_cut(n, plan, cut, ct, *kern, cut_plans[j], w, static_cast<int>(task % K), j, cut_vectors, nullptr,
                nullptr);
      if (progress != nullptr) progress->add(1);
    };
    if (next >= 0) {
      built = build_class(next, subtrees);
    } else {
      run_together(subtrees, Batch());
    }
    pool->run(pass.count, pass.task);
  } else if (next >= 0) {
    built = build_class(next, pass);
  } else {
    run_together(pass, Batch());
  }
  // The class likelihood f_c and its log scale m_c of every pattern.
  double* f = fstore.data() + static_cast<std::size_t>(c) * ucount;
  double* m = mstore.data() + static_cast<std::size_t>(c) * ucount;
  combine_patterns(*pool, count, K, ucount, ustore.data(), sstore.data(), probs.data(), nullptr,
                   [&](int i, double fc, double mc) {
                     f[i] = fc;
                     m[i] = mc;
                   });
  return built;
}

void Engine::State::plan_gradient_range(int p0, int p1) {
  const bool fixed = composition.rows() > 0;
  if (p0 == g0 && p1 == g1 && fixed == gfixed && gshared == (shared_gradient && !fixed)) return;
  const int count = p1 - p0;
  // The composition sums are block sums: blocks of a size of the tree's.
  gblock = fixed ? (T <= 64 ? 64 : 32) : choose_gradient_block(block_request, count, pool->size(), T);
  gshared = shared_gradient && !fixed;
  // The shared order reads fewer vectors per pattern, so that longer
  // blocks (more sub-patterns shared) pay: the block doubles as long as the
  // threads keep 3 blocks each and a thread's vectors stay within
  // kSharedBlockBytes, so that few threads take long blocks and many
  // threads, which share the caches, shorter ones.  Measured, a gradient
  // request at one thread against blocks of 128 (an AVX2 core of 512 KiB
  // second-level cache; 256 against 128 was equal on a core of 1 MiB): 200
  // x 20,000 256 patterns 10 to 18% faster and 512 another 3 to 7%, 100 x
  // 10,000 x 10 512 and 1,024 13 to 15%; with 7 threads 200 x 20,000 256 10
  // to 20% faster, and with 15 the choices of 128 and 256 within the noise
  // of each other.
  while (gshared && block_request <= 0 && (count + 2LL * gblock - 1) / (2LL * gblock) >= 3LL * pool->size() &&
         (2.0 * (T - 1) + gplan.outside_slots) * (2.0 * gblock) * (n + 1) * sizeof(double) <=
             static_cast<double>(kSharedBlockBytes))
    gblock *= 2;
  // With several threads, as many blocks as fill whole rounds of the
  // threads, the patterns shared out evenly among them, and the last
  // round's patterns in twice as many blocks of half the size: the blocks
  // take times of their own (their sub-patterns), and the threads that end
  // first take the small ones.  200 x 20,000 on 15 threads: 78 blocks of
  // 256 patterns left 12 of them idle for the time of the last 3 blocks;
  // now 75 blocks of 221 and 30 of about 110.
  std::vector<int> start{0};
  int rounds = 1;
  if (!fixed && block_request <= 0 && pool->size() > 1) {
    const long long t = pool->size();
    rounds = static_cast<int>(((count + gblock - 1) / gblock + t - 1) / t);
    gblock = static_cast<int>(std::max(1LL, (count + rounds * t - 1) / (rounds * t)));
  }
  const long long full = rounds > 1 ? static_cast<long long>(rounds - 1) * pool->size() : 0;
  if (full > 0 && full * gblock < count) {
    for (long long b = 1; b <= full; ++b) start.push_back(static_cast<int>(b * gblock));
    const int base = start.back();
    const int rest = count - base;
    const int pieces = std::min(rest, 2 * pool->size());
    for (int j = 1; j <= pieces; ++j) start.push_back(base + static_cast<int>(static_cast<long long>(rest) * j / pieces));
  } else {
    for (int p = gblock; p < count; p += gblock) start.push_back(p);
    if (count > 0) start.push_back(count);
  }
  gfixed = fixed;
  const std::size_t nblocks = start.size() - 1;
  gplans.assign(nblocks, BlockPlan());
  numbering.resize(static_cast<std::size_t>(pool->size()));
  pool->run(nblocks, [&](std::size_t b, int worker) {
    NumberingWork& w = numbering[worker];
    w.resize(gplan.nslots, gblock);
    number_subpatterns(n, T, M, patterns, gplan, w, gblock, p0 + start[b], start[b + 1] - start[b], gplans[b], true);
  });
  gwork.resize(static_cast<std::size_t>(pool->size()));
  combine_work.resize(static_cast<std::size_t>(pool->size()));
  g0 = p0;
  g1 = p1;
}

void Engine::State::class_likelihoods(int c, const BlockPlan& bp, const GradientWork& w, int p0) {
  const std::size_t ucount = static_cast<std::size_t>(r1 - r0);
  const std::size_t cap = static_cast<std::size_t>(w.capacity);
  const std::size_t first = static_cast<std::size_t>(bp.p0 - p0);
  double* f = fstore.data() + static_cast<std::size_t>(c) * ucount + first;
  double* m = mstore.data() + static_cast<std::size_t>(c) * ucount + first;
  for (int i = 0; i < bp.count; ++i)
    combine_scaled(
        K, [&](int k) { return w.roots[static_cast<std::size_t>(k) * cap + i]; },
        [&](int k) { return w.root[static_cast<std::size_t>(k) * cap + i]; }, [&](int k) { return probs[k]; }, f[i],
        m[i]);
}

void Engine::State::block_likelihoods(int c, const BlockPlan& bp, const GradientWork& w, const char* counted,
                                      int p0, double* lnl) {
  class_likelihoods(c, bp, w, p0);
  const std::size_t ucount = static_cast<std::size_t>(r1 - r0);
  const std::size_t first = static_cast<std::size_t>(bp.p0 - p0);
  const double* f = fstore.data() + static_cast<std::size_t>(c) * ucount + first;
  const double* m = mstore.data() + static_cast<std::size_t>(c) * ucount + first;
  for (int i = 0; i < bp.count; ++i) {
    double h, g;
    combine_classes(
        1, counted, [&](int) { return m[i]; }, [&](int) { return f[i]; }, [&](int) { return weights[c]; }, h, g);
    lnl[i] = std::log(h) + g;
  }
}

bool Engine::State::gradient_pass(int gmode, int p0, int count, const double* drates, const char* counted,
                                  double* lnl, bool make_lnl, double* gradient_out, double* comp_out,
                                  double* squares_out, int sum_block) {
  plan_gradient_range(p0, p0 + count);
  const int R = gmode == 1 ? nbranch : nbranch + 1;
  const std::size_t ucount = static_cast<std::size_t>(count);
  const std::size_t nterms = ucount * static_cast<std::size_t>(R);
  if (terms.size() != nterms) terms.reset(nterms);
  const bool scaled_terms = make_lnl && C > 1;
  if (scaled_terms) term_scale.assign(ucount, -HUGE_VAL);
  cd.allocate(n, T, K);
  for (int c = 0; c < C; ++c) {
    if (!keep || scaled_terms) build_class(c);
    const ClassTables& ct = tables_of(c);
    pool->run(static_cast<std::size_t>(nbranch), [&](std::size_t v, int) {
      build_branch_derivatives(cd, ct, plan, dec, dec.of(c * nbranch + static_cast<int>(v)), rates.data(),
                               static_cast<int>(v));
    });
    const double wc = weights[c];
    const bool comp = comp_out != nullptr && composition.begin_class(c, counted[c] != 0, n, T, K, counts.data(), lnl,
                                                                     p0, count, wc, probs.data(),
                                                                     select_rank_update(gkern->isa));
    if (comp) composition.prepare_scratch(pool->size(), gblock);
    pool->run(gplans.size(), [&](std::size_t b, int worker) {
      GradientWork& w = gwork[worker];
      w.resize(n, T, K, gblock, gplan.outside_slots);
      const BlockPlan& bp = gplans[b];
      if (c == 0) {
        double* t = terms.data() + static_cast<std::size_t>(bp.p0 - p0) * static_cast<std::size_t>(R);
        std::fill(t, t + static_cast<std::size_t>(bp.count) * static_cast<std::size_t>(R), 0.0);
      }
      CompositionSink sink;
      std::vector<double>* sums = nullptr;
      if (comp) {
        sums = composition.sums().take();
        sink = {&composition.targets(), sums->data(), composition.scratch(worker)};
      }
      std::vector<double>& cw = combine_work[worker];
      if (shared_gradient && comp_out == nullptr) {
        gradient_block_shared(n, patterns, M, gplan, ct, cd, *kern, *gkern, bp, w, make_lnl);
        const std::size_t first = static_cast<std::size_t>(bp.p0 - p0);
        if (scaled_terms) {
          class_likelihoods(c, bp, w, p0);
          combine_block(gmode, c, bp, w, drates, counted[c] != 0, nullptr, terms.data() + first * R, R, cw,
                        term_scale.data() + first);
          return;
        }
        if (make_lnl) block_likelihoods(c, bp, w, counted, p0, lnl + first);
        combine_block(gmode, c, bp, w, drates, counted[c] != 0, lnl + first, terms.data() + first * R, R, cw);
        return;
      }
      gradient_block(n, patterns, M, gplan, ct, cd, *kern, *gkern, bp, w, comp ? &sink : nullptr);
      if (comp) composition.sums().give(b, sums);
      cw.resize(2 * static_cast<std::size_t>(nbranch + 1));
      double* dmax = cw.data();
      double* dsum = cw.data() + nbranch + 1;
      const std::size_t cap = static_cast<std::size_t>(w.capacity);
      for (int i = 0; i < bp.count; ++i) {
        const std::size_t li = static_cast<std::size_t>(bp.p0 - p0 + i);
        combine_class_derivatives(
            K, nbranch, gmode >= 2, probs.data(), rates.data(), drates,
            [&](int k, int v) { return w.d[(static_cast<std::size_t>(k) * nbranch + v) * cap + i]; },
            [&](int k, int v) { return w.e[(static_cast<std::size_t>(k) * nbranch + v) * cap + i]; },
            [&](int r, int side) { return plan.child[2 * r + side]; },
            [&](int r, int side) { return plan.length[plan.child[2 * r + side]]; }, dmax, dsum);
        double* t = terms.data() + li * R;
        RepeatedExp repeated_exp;
        for (int slot = 0; slot < R; ++slot)
          t[slot] = add_class_gradient_term(t[slot], counted[c] != 0, dsum[slot], dmax[slot], wc, lnl[li],
                                            repeated_exp);
      }
    });
    if (comp_out != nullptr) composition.finish_class(c, *pool, dec, plan, exchange.data(), rates.data(), comp_out);
    release_after(c);
  }
  if (scaled_terms) {
    // The classes' likelihoods into the patterns', as evaluate combines
    // them, then every pattern's terms from their scale to the pattern's.
    combine_patterns(*pool, count, C, ucount, mstore.data(), fstore.data(), weights.data(), counted,
                     [&](int i, double h, double g) { lnl[i] = std::log(h) + g; });
    for (std::size_t li = 0; li < ucount; ++li)
      if (!std::isfinite(lnl[li])) return false;
    constexpr std::size_t kGroup = 256;
    pool->run((ucount + kGroup - 1) / kGroup, [&](std::size_t group, int) {
      for (std::size_t li = group * kGroup; li < std::min(ucount, (group + 1) * kGroup); ++li) {
        const double f = std::exp(term_scale[li] - lnl[li]);
        double* t = terms.data() + li * R;
        for (int slot = 0; slot < R; ++slot) t[slot] = t[slot] * f;
      }
    });
  }
  // The sums over patterns, each in pattern order (restarting every
  // sum_block patterns, into the next gradient_size slots): the slots in
  // groups and the classes' weights, a task each.
  const std::size_t G = static_cast<std::size_t>(nnode + C);
  // Each task adds into its own copies of its slots, written back when the
  // sum block changes: the weights' tasks would otherwise take turns at one
  // cache line for every pattern.
  constexpr int kSlotGroup = 32;
  const int groups = (R + kSlotGroup - 1) / kSlotGroup;
  const int weight_tasks = gmode == 3 ? C : 0;
  pool->run(static_cast<std::size_t>(groups + weight_tasks), [&](std::size_t task, int) {
    const int group = static_cast<int>(task);
    const bool weight = group >= groups;
    const int s0 = weight ? nnode + (group - groups) : group * kSlotGroup;
    const int width = weight ? 1 : std::min(R, s0 + kSlotGroup) - s0;
    double g[kSlotGroup], q[kSlotGroup];
    double* gradient = nullptr;
    double* squares = nullptr;
    auto write_back = [&] {
      if (gradient == nullptr) return;
      for (int j = 0; j < width; ++j) gradient[s0 + j] = g[j];
      if (squares != nullptr)
        for (int j = 0; j < width; ++j) squares[s0 + j] = q[j];
    };
    std::size_t block_now = 0;
    for (std::size_t li = 0; li < ucount; ++li) {
      const double ni = static_cast<double>(counts[static_cast<std::size_t>(p0) + li]);
      const std::size_t b = sum_block > 0 ? li / static_cast<std::size_t>(sum_block) : 0;
      if (gradient == nullptr || b != block_now) {
        write_back();
        block_now = b;
        gradient = gradient_out + b * G;
        squares = squares_out != nullptr ? squares_out + b * G : nullptr;
        for (int j = 0; j < width; ++j) {
          g[j] = gradient[s0 + j];
          q[j] = squares != nullptr ? squares[s0 + j] : 0.0;
        }
      }
      if (!weight) {
        const double* t = terms.data() + li * static_cast<std::size_t>(R) + s0;
        for (int j = 0; j < width; ++j) g[j] = add_pattern_term(g[j], t[j], ni);
        if (squares != nullptr)
          for (int j = 0; j < width; ++j) q[j] = (t[j] * t[j]) * ni + q[j];
      } else {
        const int c = group - groups;
        const std::size_t at = static_cast<std::size_t>(c) * ucount + li;
        g[0] = add_weight_term(g[0], fstore.data()[at], mstore.data()[at], lnl[li], ni);
        if (squares != nullptr) {
          const double u = std::exp(mstore.data()[at] - lnl[li]) * fstore.data()[at];
          q[0] = (u * u) * ni + q[0];
        }
      }
    }
    write_back();
  });
  return true;
}

void Engine::State::combine_block(int gmode, int c, const BlockPlan& bp, const GradientWork& w, const double* drates,
                                  bool counted, const double* lnl, double* t, int R, std::vector<double>& cw,
                                  double* scale) const {
  if (!counted) return;  // a class not counted adds no terms
  const int count = bp.count;
  const std::size_t cnt = static_cast<std::size_t>(count);
  const std::size_t cap = static_cast<std::size_t>(w.capacity);
  const bool alpha = gmode >= 2;
  cw.resize((static_cast<std::size_t>(nbranch + 1) * 2 + static_cast<std::size_t>(K)) * cnt);
  double* dmax = cw.data();                                            // slot x count
  double* dsum = dmax + static_cast<std::size_t>(nbranch + 1) * cnt;   // slot x count
  double* sigma = dsum + static_cast<std::size_t>(nbranch + 1) * cnt;  // K x count
  auto d = [&](int k, int v) { return w.d.data() + (static_cast<std::size_t>(k) * nbranch + v) * cap; };
  auto e = [&](int k, int v) { return w.e.data() + (static_cast<std::size_t>(k) * nbranch + v) * cap; };
  // combine_class_derivatives, every pattern of the block at once: each
  // pattern's values with the same operations in the same order.  The
  // largest scales come first; then each branch's derivatives are read
  // once for both its own slot and the shape's sums (one per category,
  // branches in row order), while they are in the cache.
  for (int v = 0; v < nbranch; ++v) {
    double* mx = dmax + static_cast<std::size_t>(v) * cnt;
    std::copy(e(0, v), e(0, v) + count, mx);
    for (int k = 1; k < K; ++k) keep_larger(count, e(k, v), mx);
  }
  double* amax = dmax + static_cast<std::size_t>(nbranch) * cnt;
  if (alpha) {
    std::copy(dmax, dmax + count, amax);
    for (int v = 1; v < nbranch; ++v) keep_larger(count, dmax + static_cast<std::size_t>(v) * cnt, amax);
    std::fill(sigma, sigma + static_cast<std::size_t>(K) * cnt, 0.0);
  }
  for (int r = 0; r < plan.nrow; ++r)
    for (int side = 0; side < 2; ++side) {
      const int v = plan.child[2 * r + side];
      const double* mx = dmax + static_cast<std::size_t>(v) * cnt;
      double* sm = dsum + static_cast<std::size_t>(v) * cnt;
      std::fill(sm, sm + count, 0.0);
      for (int k = 0; k < K; ++k) {
        gkern->scaled_terms(count, e(k, v), mx, d(k, v), probs[k], sm);
        if (alpha)
          gkern->scaled_terms(count, e(k, v), amax, d(k, v), plan.length[v], sigma + static_cast<std::size_t>(k) * cnt);
      }
    }
  if (alpha) {
    double* asum = dsum + static_cast<std::size_t>(nbranch) * cnt;
    std::fill(asum, asum + count, 0.0);
    for (int k = 0; k < K; ++k) {
      const double* sk = sigma + static_cast<std::size_t>(k) * cnt;
      for (int i = 0; i < count; ++i) asum[i] += ((probs[k] * drates[k]) * sk[i]) / rates[k];
    }
  }
  // The terms, a few patterns at a time: a slot's values of those patterns
  // are one cache line, and each pattern takes its slots in order.
  constexpr int kTile = 8;
  const double wc = weights[c];
  for (int i0 = 0; i0 < count; i0 += kTile) {
    const int m = std::min(kTile, count - i0);
    RepeatedExp repeated_exp[kTile];
    if (scale != nullptr) {
      double top[kTile];
      for (int q = 0; q < m; ++q) top[q] = -HUGE_VAL;
      for (int slot = 0; slot < R; ++slot) {
        const std::size_t at = static_cast<std::size_t>(slot) * cnt + static_cast<std::size_t>(i0);
        for (int q = 0; q < m; ++q)
          if (dsum[at + q] != 0.0 && dmax[at + q] > top[q]) top[q] = dmax[at + q];
      }
      for (int q = 0; q < m; ++q) {
        const int i = i0 + q;
        if (top[q] > scale[i]) {
          double* ti = t + static_cast<std::size_t>(i) * R;
          const double f = std::exp(scale[i] - top[q]);
          for (int slot = 0; slot < R; ++slot) ti[slot] = ti[slot] * f;
          scale[i] = top[q];
        }
      }
    }
    const double* ref = scale != nullptr ? scale : lnl;
    for (int slot = 0; slot < R; ++slot) {
      const std::size_t at = static_cast<std::size_t>(slot) * cnt + static_cast<std::size_t>(i0);
      for (int q = 0; q < m; ++q) {
        double* ti = t + static_cast<std::size_t>(i0 + q) * R + slot;
        *ti = add_class_gradient_term(*ti, true, dsum[at + q], dmax[at + q], wc, ref[i0 + q], repeated_exp[q]);
      }
    }
  }
}

bool Engine::State::build_class(int c, const Batch& with) {
  ClassTables& ct = tables_of(c);
  // The pages of new tables and of a new block of decompositions, touched
  // in one batch: the branches' tasks go through them in order.
  PageTouches touches;
  if (ct.internal.size() == 0 && ct.tips.size() == 0) {
    ct.allocate(n, T, K);
    touches.add(ct.internal.data(), ct.internal.size());
    touches.add(ct.tips.data(), ct.tips.size());
  }
  ct.rootfreq = roots.data() + static_cast<std::size_t>(c) * n;
  std::vector<int> todo;
  for (int v = 0; v < nbranch; ++v)
    if (dirty[static_cast<std::size_t>(c) * nbranch + v] || !keep) todo.push_back(v);
  if (todo.empty()) {
    touches.touch(*pool);
    run_together(with, Batch());
    return false;
  }
  // A failure (out of memory) leaves the marks, so that the next evaluation
  // builds the matrices again.
  stale[c] = 1;
  // The decompositions still to make for the class: when each serves one
  // branch only (vectors that drift from node to node), the task of that
  // branch makes it and then the matrices, all branches at once; shared
  // ones are made first, then the matrices.
  std::vector<int> uses(static_cast<std::size_t>(dec.capacity()), 0);
  std::vector<int> pending;
  for (int v : todo) {
    const int d = dec.of(c * nbranch + v);
    if (dec.decomposed(d)) continue;
    if (uses[d]++ == 0) pending.push_back(d);
  }
  bool shared = false;
  for (int d : pending) shared = shared || uses[d] > 1;
  dec.reserve(pending, touches);
  touches.touch(*pool);
  Batch builds;
  builds.count = todo.size();
  builds.task = [&](std::size_t i, int) {
    const int d = dec.of(c * nbranch + todo[i]);
    if (!shared && !dec.decomposed(d)) dec.decompose_entry(d, exchange.data());
    build_branch(ct, plan, dec, *kern, d, rates.data(), todo[i]);
  };
  if (shared) {
    Batch decompositions;
    decompositions.count = pending.size();
    decompositions.task = [&](std::size_t i, int) { dec.decompose_entry(pending[i], exchange.data()); };
    run_together(with, decompositions);
    pool->run(builds.count, builds.task);
  } else {
    run_together(with, builds);
  }
  for (int v : todo) dirty[static_cast<std::size_t>(c) * nbranch + v] = 0;
  return true;
}

void Engine::State::release_after(int c) {
  if (keep) return;
  for (int d = 0; d < static_cast<int>(last_class.size()); ++d)
    if (last_class[d] == c) dec.reduce(d);
}

void Engine::State::check(int p0, int count, const double* pattern_lnl) const {
  const int bad = first_unusable_pattern(count, pattern_lnl);
  if (bad < 0) return;
  // The inputs of the plain routines, from the engine's own state: the
  // table with the current lengths, the normalised vectors and the roots.
  std::vector<double> utreec(4 * static_cast<std::size_t>(plan.nrow));
  for (int r = 0; r < plan.nrow; ++r)
    for (int side = 0; side < 2; ++side) {
      const int v = plan.child[2 * r + side];
      utreec[4 * r + side] = v;
      utreec[4 * r + 2 + side] = plan.length[v];
    }
  const std::size_t un = static_cast<std::size_t>(n);
  std::vector<double> freqs(static_cast<std::size_t>(C) * nnode * un);
  for (int c = 0; c < C; ++c) {
    double* base = freqs.data() + static_cast<std::size_t>(c) * nnode * un;
    for (int v = 0; v < nbranch; ++v) std::memcpy(base + v * un, dec.fr(dec.of(c * nbranch + v)), sizeof(double) * un);
    std::memcpy(base + nbranch * un, roots.data() + c * un, sizeof(double) * un);
  }
  const int pattern = p0 + bad;
  std::vector<int> states(static_cast<std::size_t>(T));
  for (int j = 0; j < T; ++j) states[j] = patterns[static_cast<std::size_t>(j) * M + pattern];
  refuse_pattern_lnl(n, T, pattern, states.data(), utreec.data(), C, freqs.data(), weights.data(), exchange.data(), K,
                     rates.data());
}

void Engine::set_composition_request(const char* wanted) { s_->composition.set(s_->C, s_->nnode, wanted); }

void Engine::set_shared_gradient(bool shared) { s_->shared_gradient = shared; }

int Engine::composition_rows() const { return s_->composition.rows(); }

void Engine::evaluate(int gmode, int p0, int p1, const double* drates, double* pattern_lnl, double* gradient,
                      double* composition, double* gradient_squares, int sum_block) {
  State& s = *s_;
  if (s.keep) s.dec.decompose_pending(*s.pool, s.exchange.data());
  const int count = p1 - p0;
  if (count <= 0) return;
  if (!s.keep) {
    s.last_class.assign(static_cast<std::size_t>(s.dec.capacity()), -1);
    for (int c = 0; c < s.C; ++c)
      for (int v = 0; v < s.nbranch; ++v) s.last_class[s.dec.of(c * s.nbranch + v)] = c;
  }
  // A gradient in the shared order: the gradient pass makes the class
  // likelihoods too (with several classes, with every class's matrices
  // kept).
  const bool make_lnl = gmode > 0 && s.shared_gradient && s.composition.rows() == 0 && s.progress == nullptr &&
                        (s.C == 1 || s.keep);
  // The sub-pattern numbering runs with the first class's decompositions
  // and matrices.
  const State::Batch numbering = s.plan_range(p0, p1);
  if (s.progress != nullptr) s.progress->start(static_cast<long long>(s.C) * s.pass_tasks(), s.C);
  if (s.build_class(0, numbering)) s.stale[0] = 1;
  if (numbering.count > 0) s.settle_cut(p0, count);
  if (s.upper_numbering.count > 0) s.pool->run(s.upper_numbering.count, s.upper_numbering.task);
  // The tables of the pass follow the sub-patterns just numbered.
  if (numbering.count > 0) s.lay_out();
  s.r0 = p0;
  s.r1 = p1;
  // Combine the counted classes of every pattern (the weights decide which
  // count, so new weights recombine with the classes they leave in).
  const std::vector<char> counted = counted_classes(s.C, s.weights.data());
  if (make_lnl && s.gradient_pass(gmode, p0, count, drates, counted.data(), pattern_lnl, true, gradient, nullptr,
                                   gradient_squares, sum_block)) {
    std::fill(s.stale.begin(), s.stale.end(), 0);
    s.check(p0, count, pattern_lnl);
    return;
  }
  for (int c = 0; c < s.C; ++c) {
    // The next class's matrices are built during this class's pass (or
    // alone when this class needs none).
    const int next = c + 1 < s.C ? c + 1 : -1;
    if (s.stale[c]) {
      if (s.likelihood_pass(c, count, next)) s.stale[next] = 1;
      s.stale[c] = 0;
    } else {
      if (next >= 0 && s.build_class(next)) s.stale[next] = 1;
      if (s.progress != nullptr) s.progress->add(s.pass_tasks());
    }
    if (s.progress != nullptr) s.progress->class_done();
    if (gmode == 0) s.release_after(c);
  }
  if (s.progress != nullptr) s.progress->finish();
  const std::size_t ucount = static_cast<std::size_t>(count);
  combine_patterns(*s.pool, count, s.C, ucount, s.mstore.data(), s.fstore.data(), s.weights.data(), counted.data(),
                   [&](int i, double h, double g) { pattern_lnl[i] = std::log(h) + g; });
  s.check(p0, count, pattern_lnl);
  if (gmode > 0)
    s.gradient_pass(gmode, p0, count, drates, counted.data(), pattern_lnl, false, gradient,
                    s.composition.rows() > 0 ? composition : nullptr, gradient_squares, sum_block);
}

}  // namespace lnl::fast
