// The long-lived mixture evaluator.
#include "likelihood/evaluator.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/fast/engine.hpp"
#include "engine/mixture_combine.hpp"
#include "likelihood/engine_options.hpp"
#include "likelihood/mixture_checks.hpp"
#include "support/error.hpp"

namespace lnl {

namespace {

// Sizes must match exactly; a longer array is refused as well as a shorter one.
void need(const char* what, std::size_t have, std::size_t want) {
  if (have != want) fail(1, "Evaluator: %s has %zu entries, %zu expected\n", what, have, want);
}

}  // namespace

// The evaluator's state beside the engine's. Each setter changes the copy here and then tells the
// engine, and both must agree, because the getters and the final sums read these copies while the
// engine makes the pattern values.
struct Evaluator::Impl {
  int n = 20, T = 0, M = 0, C = 1, K = 4;
  std::vector<int> counts;
  std::vector<double> tree, freqs, weights;
  std::vector<double> lengths;  // by node: the branch above it (also in tree)
  std::vector<int> row_of;      // by node: 2 r + side of the table entry that names it
  double alpha = 1.0;
  long long N = 0;
  std::vector<double> probs, rates, drates;
  // False whenever drates may belong to an earlier alpha.
  bool drates_ready = false;
  std::unique_ptr<fast::Engine> engine;
  std::vector<char> wanted;  // composition derivatives
  // Number of nonzero flags in wanted, which sizes the composition results.
  int comp_rows = 0;
  bool shared_gradient = false;
  // Reused by each call of evaluate, which returns a reference to it: the next call overwrites
  // what the caller sees.
  Evaluation result;

  std::size_t nnode() const { return 2 * static_cast<std::size_t>(T) - 1; }
  std::size_t nbranch() const { return 2 * static_cast<std::size_t>(T) - 2; }

  // The category rates' alpha derivatives, made when a mode first needs them.
  const double* rate_derivatives(int gmode) {
    // Modes below 2 skip the work and get the buffer as it stands, which may be zeros or the
    // values of an earlier alpha.
    if (gmode >= 2 && !drates_ready) {
      mixture_rate_derivatives(alpha, K, rates.data(), drates.data());
      drates_ready = true;
    }
    return drates.data();
  }
};

// The order of the checks matters: the counts first, as the expected sizes are computed from them,
// then the array sizes, and only then the contents, which are read using those sizes. Nothing is
// stored until all have passed.
Evaluator::Evaluator(const EvaluatorModel& m, const EvaluatorOptions& options) : impl_(std::make_unique<Impl>()) {
  check_mixture_arguments(m.nchar, m.ntaxa, m.nclass, m.ncatG);
  if (m.npatt < 0) fail(1, "Evaluator: npatt must not be negative (npatt=%i)\n", m.npatt);
  const std::size_t nt = static_cast<std::size_t>(m.ntaxa);
  const std::size_t n = static_cast<std::size_t>(m.nchar);
  need("patterns", m.patterns.size(), nt * static_cast<std::size_t>(m.npatt));
  need("pattern_count", m.pattern_count.size(), static_cast<std::size_t>(m.npatt));
  need("utreec", m.utreec.size(), 4 * (nt - 1));
  need("nodefreqs", m.nodefreqs.size(), static_cast<std::size_t>(m.nclass) * (2 * nt - 1) * n);
  need("weights", m.weights.size(), static_cast<std::size_t>(m.nclass));
  need("exchange", m.exchange.size(), n * n);
  // The loop further down uses child numbers as indices without a test of its own, so it relies on
  // this check.
  if (!fast::table_supported(m.ntaxa, m.utreec.data()))
    fail(1, "Evaluator: the tree table is not a rooted binary tree with every child before its parent\n");
  for (int x : m.patterns)
    if (x < 0) fail(1, "Evaluator: state code %i is negative\n", x);
  // The root row matters only when there are patterns to evaluate, so an evaluator with npatt = 0
  // skips this test.
  if (m.npatt > 0 && !root_row_supported(m.ntaxa, m.utreec.data())) refuse_root_row();
  check_gamma_shape(m.alpha);
  Impl& s = *impl_;
  s.n = m.nchar;
  s.T = m.ntaxa;
  s.M = m.npatt;
  s.C = m.nclass;
  s.K = m.ncatG;
  s.counts.assign(m.pattern_count.begin(), m.pattern_count.end());
  s.tree.assign(m.utreec.begin(), m.utreec.end());
  s.freqs.assign(m.nodefreqs.begin(), m.nodefreqs.end());
  s.weights.assign(m.weights.begin(), m.weights.end());
  s.lengths.assign(s.nbranch(), 0.0);
  s.row_of.assign(s.nbranch(), 0);
  for (int r = 0; r < s.T - 1; ++r)
    for (int side = 0; side < 2; ++side) {
      const std::size_t v = static_cast<std::size_t>(s.tree[4 * r + side]);
      s.lengths[v] = s.tree[4 * r + 2 + side];
      // Packs row and side into one number: row 3, side 1 gives 7. Then 7 / 2 = 3 and 7 % 2 = 1
      // lead back to the length field 4*3 + 2 + 1 = 15 of the table.
      s.row_of[v] = 2 * r + side;
    }
  s.alpha = m.alpha;
  // Qualified because the member function total_sites would otherwise hide the free function.
  s.N = lnl::total_sites(s.M, s.counts.data());
  s.probs.assign(static_cast<std::size_t>(s.K), 0.0);
  s.rates.assign(s.probs.size(), 0.0);
  s.drates.assign(s.probs.size(), 0.0);
  // Must be filled before the engine is built, which is handed these arrays.
  mixture_gamma_categories(s.alpha, s.K, s.probs.data(), s.rates.data());

  // The problem points at this object's copies, except for the patterns and the exchange matrix,
  // which are passed from the caller's model.
  fast::EngineProblem pb;
  pb.nchar = s.n;
  pb.ntaxa = s.T;
  pb.npatt = s.M;
  pb.patterns = m.patterns.data();
  pb.pattern_count = s.counts.data();
  pb.utreec = s.tree.data();
  pb.nclass = s.C;
  pb.nodefreqs = s.freqs.data();
  pb.weights = s.weights.data();
  pb.exchange = m.exchange.data();
  pb.ncatG = s.K;
  pb.probs = s.probs.data();
  pb.rates = s.rates.data();
  fast::EngineOptions eo;
  eo.threads = options.threads;
  eo.block_patterns = options.block_patterns;
  eo.span_memory = options.span_memory;
  eo.subtree_tips = options.subtree_tips;
  eo.shared_gradient = options.shared_gradient;
  // Also remembered here, so that the getter can answer without the engine.
  s.shared_gradient = options.shared_gradient;
  eo.isa = isa_of(options.kernel);
  s.engine = std::make_unique<fast::Engine>(pb, eo);
}

// These are defaulted here and not in the class because destroying or replacing impl_ needs the
// complete Impl. A moved-from evaluator has no Impl, so it may only be destroyed or assigned to.
Evaluator::~Evaluator() = default;
Evaluator::Evaluator(Evaluator&&) noexcept = default;
Evaluator& Evaluator::operator=(Evaluator&&) noexcept = default;

// Lengths come in node order, whereas the table keeps them by row, so row_of finds the field to
// change. The lengths, the table and the engine are updated together for each node.
void Evaluator::set_branch_lengths(std::span<const double> lengths) {
  Impl& s = *impl_;
  need("branch lengths", lengths.size(), s.nbranch());
  for (std::size_t v = 0; v < s.nbranch(); ++v) {
    s.lengths[v] = lengths[v];
    s.tree[4 * (s.row_of[v] / 2) + 2 + s.row_of[v] % 2] = lengths[v];
    s.engine->set_branch_length(static_cast<int>(v), lengths[v]);
  }
}

void Evaluator::set_branch_length(int v, double length) {
  Impl& s = *impl_;
  // The root is node 2T - 2, the first number refused at the upper end.
  if (v < 0 || v >= 2 * s.T - 2) fail(1, "Evaluator: node %i has no branch above it\n", v);
  const int at = s.row_of[static_cast<std::size_t>(v)];
  s.lengths[static_cast<std::size_t>(v)] = length;
  s.tree[4 * (at / 2) + 2 + at % 2] = length;
  s.engine->set_branch_length(v, length);
}

void Evaluator::set_alpha(double alpha) {
  Impl& s = *impl_;
  check_gamma_shape(alpha);
  // The new categories are made in local vectors, so a failure in the check or the computation
  // leaves the old alpha and its rates in place.
  std::vector<double> probs(static_cast<std::size_t>(s.K)), rates(probs.size());
  mixture_gamma_categories(alpha, s.K, probs.data(), rates.data());
  s.alpha = alpha;
  s.probs = std::move(probs);
  s.rates = std::move(rates);
  // The stored derivatives belong to the old alpha; they are made again when a mode next asks for
  // them.
  s.drates_ready = false;
  // Has to follow the moves, which replaced the storage of both vectors: the addresses passed here
  // are the new ones.
  s.engine->set_categories(s.probs.data(), s.rates.data());
}

void Evaluator::set_weights(std::span<const double> weights) {
  Impl& s = *impl_;
  need("weights", weights.size(), static_cast<std::size_t>(s.C));
  s.weights.assign(weights.begin(), weights.end());
  s.engine->set_weights(s.weights.data());
}

void Evaluator::set_node_freqs(std::span<const double> nodefreqs) {
  Impl& s = *impl_;
  need("nodefreqs", nodefreqs.size(), s.freqs.size());
  s.freqs.assign(nodefreqs.begin(), nodefreqs.end());
  // Vectors are laid out by class, then node, then state, and the engine is told of each one
  // separately, the root's included.
  for (int c = 0; c < s.C; ++c)
    for (std::size_t v = 0; v < s.nnode(); ++v)
      s.engine->set_node_freq(c, static_cast<int>(v), s.freqs.data() + (static_cast<std::size_t>(c) * s.nnode() + v) * s.n);
}

void Evaluator::set_node_freq(int c, int v, std::span<const double> freqs) {
  Impl& s = *impl_;
  if (c < 0 || c >= s.C) fail(1, "Evaluator: class %i does not exist (nclass=%i)\n", c, s.C);
  if (v < 0 || v >= 2 * s.T - 1) fail(1, "Evaluator: node %i does not exist\n", v);
  need("frequency vector", freqs.size(), static_cast<std::size_t>(s.n));
  // With 3 taxa and 20 states, class 1 and node 2 start at (1*5 + 2)*20 = 140.
  double* mine = s.freqs.data() + (static_cast<std::size_t>(c) * s.nnode() + v) * s.n;
  std::memcpy(mine, freqs.data(), sizeof(double) * s.n);
  s.engine->set_node_freq(c, v, mine);
}

// An empty span turns the composition derivatives off. So do flags that are all 0, since the
// engine then gets a null request. The setting holds for later evaluations until it is changed.
void Evaluator::set_composition_gradient(std::span<const char> wanted) {
  Impl& s = *impl_;
  if (!wanted.empty()) need("composition flags", wanted.size(), static_cast<std::size_t>(s.C) * s.nnode());
  s.wanted.assign(wanted.begin(), wanted.end());
  s.comp_rows = 0;
  for (char w : s.wanted) s.comp_rows += w != 0 ? 1 : 0;
  s.engine->set_composition_request(s.comp_rows > 0 ? s.wanted.data() : nullptr);
}

// A view of the stored flags; a later set_composition_gradient can move them, so a span taken
// before that call must not be used after it.
std::span<const char> Evaluator::composition_wanted() const { return impl_->wanted; }

void Evaluator::set_shared_gradient(bool shared) {
  impl_->shared_gradient = shared;
  impl_->engine->set_shared_gradient(shared);
}

bool Evaluator::shared_gradient() const { return impl_->shared_gradient; }

int Evaluator::composition_rows() const { return impl_->comp_rows; }

// The engine fills the pattern values and gradients, and this method then sums S from them. Every
// result array is sized and zeroed first, so nothing of the previous call remains in the reused
// result.
const Evaluation& Evaluator::evaluate(int mode) {
  Impl& s = *impl_;
  const int gmode = gradient_mode(mode);
  Evaluation& e = s.result;
  e.pattern_lnl.assign(static_cast<std::size_t>(s.M), 0.0);
  e.gradient.assign(gradient_size(s.T, s.C), 0.0);
  // One row of n entries for each wanted vector, and no rows at all without a gradient.
  e.composition.assign(gmode > 0 ? static_cast<std::size_t>(s.comp_rows) * s.n : 0, 0.0);
  s.engine->evaluate(gmode, 0, s.M, s.rate_derivatives(gmode), e.pattern_lnl.data(), e.gradient.data(),
                     e.composition.data());
  double S = 0.0;
  // Summed here in pattern order on one thread, so this sum adds no dependence on how the engine
  // shared out the patterns.
  for (int i = 0; i < s.M; ++i) S = add_pattern_term(S, e.pattern_lnl[i], static_cast<double>(s.counts[i]));
  // Completes S with the terms that belong to the whole alignment. Only mode 3 hands over the
  // weight slots of the gradient.
  e.lnl = finish_lnl(S, static_cast<double>(s.N), s.C, s.weights.data(),
                     gmode == 3 ? e.gradient.data() + weight_slot(s.T, 0) : nullptr);
  return e;
}

void Evaluator::evaluate_range(int mode, int p0, int p1, RangeEvaluation& out) {
  evaluate_range(mode, p0, p1, out, RangeRequest());
}

// Like evaluate but for patterns [p0, p1), and without finish_lnl: lnl_terms and the gradient hold
// the range's pattern terms only, and the caller has to finish the total. An empty range is
// allowed and gives a sum of 0.
void Evaluator::evaluate_range(int mode, int p0, int p1, RangeEvaluation& out, const RangeRequest& request) {
  Impl& s = *impl_;
  if (p0 < 0 || p1 < p0 || p1 > s.M)
    fail(1, "Evaluator: pattern range [%i, %i) is not within [0, %i)\n", p0, p1, s.M);
  if (!request.rate_derivatives.empty()) need("rate derivatives", request.rate_derivatives.size(), s.probs.size());
  const int gmode = gradient_mode(mode);
  out.pattern_lnl.assign(static_cast<std::size_t>(p1 - p0), 0.0);
  out.gradient.assign(gradient_size(s.T, s.C), 0.0);
  const bool squares = request.gradient_squares && gmode > 0;
  if (squares) {
    out.gradient_squares.assign(out.gradient.size(), 0.0);
  } else {
    // Emptied because out may be reused from a call that did ask for squares.
    out.gradient_squares.clear();
  }
  out.composition.assign(gmode > 0 ? static_cast<std::size_t>(s.comp_rows) * s.n : 0, 0.0);
  // Derivatives supplied by the caller take the place of the stored ones, which are then neither
  // made nor changed.
  const double* drates = request.rate_derivatives.empty() ? s.rate_derivatives(gmode) : request.rate_derivatives.data();
  s.engine->evaluate(gmode, p0, p1, drates, out.pattern_lnl.data(), out.gradient.data(), out.composition.data(),
                     squares ? out.gradient_squares.data() : nullptr);
  double sum = 0.0;
  // pattern_lnl starts at the range's first pattern, while counts covers the whole alignment.
  for (int i = p0; i < p1; ++i) sum = add_pattern_term(sum, out.pattern_lnl[i - p0], static_cast<double>(s.counts[i]));
  out.lnl_terms = sum;
}

// Gives each block of patterns its own RangeEvaluation, normally from a single engine call whose
// output is then cut up. Blocks start at p0, not at multiples of block in the alignment.
void Evaluator::evaluate_blocks(int mode, int p0, int p1, int block, std::vector<RangeEvaluation>& out,
                                const RangeRequest& request) {
  Impl& s = *impl_;
  if (p0 < 0 || p1 < p0 || p1 > s.M)
    fail(1, "Evaluator: pattern range [%i, %i) is not within [0, %i)\n", p0, p1, s.M);
  if (block <= 0) fail(1, "Evaluator: blocks of %i patterns\n", block);
  if (!request.rate_derivatives.empty()) need("rate derivatives", request.rate_derivatives.size(), s.probs.size());
  const int gmode = gradient_mode(mode);
  const int count = p1 - p0;
  // Rounds up: 10 patterns in blocks of 4 give (10 + 3) / 4 = 3 blocks, of 4, 4 and 2. An empty
  // range gives none, and out ends up empty.
  const std::size_t nblocks = static_cast<std::size_t>((count + block - 1) / block);
  // The single call below passes no composition array, so when those derivatives are wanted each
  // block gets an engine call of its own.
  if (gmode > 0 && s.comp_rows > 0) {
    out.resize(nblocks);
    for (std::size_t b = 0; b < nblocks; ++b) {
      const int q0 = p0 + static_cast<int>(b) * block;
      evaluate_range(mode, q0, std::min(p1, q0 + block), out[b], request);
    }
    return;
  }
  const std::size_t G = gradient_size(s.T, s.C);
  const bool squares = request.gradient_squares && gmode > 0;
  // Block b's gradient occupies entries b*G up to (b + 1)*G, and the squares are laid out
  // likewise.
  std::vector<double> lnl(static_cast<std::size_t>(count), 0.0), gradient(nblocks * G, 0.0);
  std::vector<double> sq(squares ? nblocks * G : 0, 0.0);
  const double* drates = request.rate_derivatives.empty() ? s.rate_derivatives(gmode) : request.rate_derivatives.data();
  s.engine->evaluate(gmode, p0, p1, drates, lnl.data(), gradient.data(), nullptr, squares ? sq.data() : nullptr, block);
  out.resize(nblocks);
  for (std::size_t b = 0; b < nblocks; ++b) {
    RangeEvaluation& r = out[b];
    // Here q0 and q1 count from p0, unlike the q0 of the branch above, so the pattern counts need
    // p0 added back.
    const int q0 = static_cast<int>(b) * block;
    const int q1 = std::min(count, q0 + block);
    r.pattern_lnl.assign(lnl.begin() + q0, lnl.begin() + q1);
    r.gradient.assign(gradient.begin() + static_cast<std::ptrdiff_t>(b * G),
                      gradient.begin() + static_cast<std::ptrdiff_t>((b + 1) * G));
    if (squares) {
      r.gradient_squares.assign(sq.begin() + static_cast<std::ptrdiff_t>(b * G),
                                sq.begin() + static_cast<std::ptrdiff_t>((b + 1) * G));
    } else {
      r.gradient_squares.clear();
    }
    double sum = 0.0;
    for (int i = q0; i < q1; ++i) sum = add_pattern_term(sum, lnl[i], static_cast<double>(s.counts[p0 + i]));
    r.lnl_terms = sum;
    // Drops what an element reused from an earlier call may still hold.
    r.composition.clear();
  }
}

// Returns a copy of the table with the current branch lengths, so later setters do not alter it.
std::vector<double> Evaluator::utreec() const { return impl_->tree; }

int Evaluator::nchar() const { return impl_->n; }
int Evaluator::ntaxa() const { return impl_->T; }
int Evaluator::npatt() const { return impl_->M; }
int Evaluator::nclass() const { return impl_->C; }
int Evaluator::ncatG() const { return impl_->K; }
double Evaluator::alpha() const { return impl_->alpha; }
// This and the other span getters are views of the evaluator's own arrays: they copy nothing and
// must not outlive it.
std::span<const double> Evaluator::weights() const { return impl_->weights; }
std::span<const double> Evaluator::node_freqs() const { return impl_->freqs; }
long long Evaluator::total_sites() const { return impl_->N; }
std::span<const int> Evaluator::pattern_count() const { return impl_->counts; }

// Indexed by the node below the branch; the root has no entry.
std::span<const double> Evaluator::branch_lengths() const { return impl_->lengths; }

}  // namespace lnl
