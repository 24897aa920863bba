// The maximum-likelihood fit: NLopt's bounded L-BFGS on the block-summed S.
#include "fit/fit.hpp"

#include <nlopt.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <new>

#include "likelihood/composition_gradient.hpp"
#include "likelihood/mixture_checks.hpp"
#include "support/error.hpp"

namespace lnl {

namespace {

// Divisions of the fitted weights by their sum at most (after the first,
// a round moves a weight by an ulp or nothing).
constexpr int kNormalisingRounds = 8;

// NLopt's own evaluation cap, a backstop behind the iteration cap: a line
// search that needs this many evaluations per iteration has lost its way.
constexpr int kEvaluationsPerIteration = 20;

// The scales of the search stay within 2^-kScaleExponent .. 2^kScaleExponent,
// and are 2^kScaleMargin times the square root of the curvature estimate.
constexpr double kScaleExponent = 60.0;
constexpr double kScaleMargin = 1.0;

// The free parameters as the vector the search moves: branch lengths by node,
// then alpha, then the class weights, each group only when free, then the
// log-ratios of every fitted composition (slots after those of the
// evaluator's gradient: composition i, log-ratio b at composition_base + 19 i + b).
struct Layout {
  int ntaxa = 0, nclass = 0;
  FitFixed fixed;
  std::vector<int> slot;  // gradient slot of every free parameter
  std::vector<double> lower, upper;
  std::vector<char> scaled;  // 1: the stopping test scales the component by its value; 0: a log-ratio (log_ratio_scale)
  int composition_base = 0;

  Layout(int T, int C, const FitFixed& f, std::size_t ncomp)
      : ntaxa(T), nclass(C), fixed(f), composition_base(static_cast<int>(gradient_size(T, C))) {
    if (!f.branches)
      for (int v = 0; v < 2 * T - 2; ++v) add(branch_slot(v), kMinBranchLength, kMaxBranchLength);
    if (!f.alpha) add(alpha_slot(T), kMinAlpha, kMaxAlpha);
    // One class: its weight is 1 as read, nothing to fit.
    if (!f.weights && C > 1)
      for (int c = 0; c < C; ++c) add(weight_slot(T, c), 0.0, HUGE_VAL);
    for (std::size_t i = 0; i < ncomp * kLogRatios; ++i)
      add(composition_base + static_cast<int>(i), -kMaxLogRatio, kMaxLogRatio, false);
  }
  void add(int s, double lo, double hi, bool scale = true) {
    slot.push_back(s);
    lower.push_back(lo);
    upper.push_back(hi);
    scaled.push_back(scale ? 1 : 0);
  }
  std::size_t size() const { return slot.size(); }
};

// The objective of the options, or fit_objective.
double objective(const FitOptions& options, Evaluator& ev, int mode, std::span<double> gradient = {},
                 std::vector<double>* pattern_lnl = nullptr) {
  return options.objective ? options.objective(ev, mode, gradient, pattern_lnl)
                           : fit_objective(ev, mode, gradient, pattern_lnl);
}

struct Search {
  Evaluator& ev;
  const FitOptions& options;
  Layout layout;
  std::vector<double> branches, weights;  // the values last given to the evaluator
  double alpha = 0.0;
  std::vector<double> gradient;
  std::vector<std::vector<double>> theta, comp_freqs;  // per composition: log-ratios last given, their vector
  std::vector<double> raw;  // with compositions: the objective's slots and the wanted vectors' dS/df
  bool theta_applied = false;
  std::vector<double> class_lnl;  // ln L_ic, class-major, for weights_only_gradient
  std::vector<double> best_x;
  std::vector<double> best_gradient;  // the gradient at best_x
  // The search's variables: y_i = scale_i x_i, scale_i a power of 2 (x and
  // y convert exactly); start_y is where the current search started, at
  // best_x.
  std::vector<double> scale, squares, best_squares, start_y;
  std::vector<char> logged;
  bool best_has_squares = false;
  std::vector<double> x_of_y;
  double best_lnl = -HUGE_VAL;
  double first_lnl = 0.0;  // S at the start of the search
  // The first search holds alpha where it starts (see fit_mixture);
  // released: it has just been let go.
  bool hold_alpha = false;
  bool released = false;
  double best_pg = HUGE_VAL;
  double last_change = HUGE_VAL;  // gain of the last iteration
  bool have_best = false;
  int iterations = 0;
  int evaluations = 0;
  bool converged = false;
  bool capped = false;
  std::exception_ptr failure;
  nlopt_opt opt = nullptr;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();

  Search(Evaluator& e, const FitOptions& o)
      : ev(e),
        options(o),
        layout(e.ntaxa(), e.nclass(), o.fixed, o.compositions.size()),
        branches(e.branch_lengths().begin(), e.branch_lengths().end()),
        weights(e.weights().begin(), e.weights().end()),
        alpha(e.alpha()),
        gradient(gradient_size(e.ntaxa(), e.nclass()) + kLogRatios * o.compositions.size(), 0.0),
        scale(layout.size(), 1.0),
        squares(gradient_size(e.ntaxa(), e.nclass()), 0.0),
        logged(layout.size(), 0) {
    // Every composition starts from the mean of its nodes' normalised vectors.
    const std::size_t nnode = 2 * static_cast<std::size_t>(e.ntaxa()) - 1;
    for (const FitComposition& fc : o.compositions) {
      std::vector<double> mean(20, 0.0), t(kLogRatios);
      for (int v : fc.nodes) {
        const double* f = e.node_freqs().data() + (static_cast<std::size_t>(fc.cls) * nnode + v) * 20;
        double sum = 0.0;
        for (int a = 0; a < 20; ++a) sum += f[a];
        for (int a = 0; a < 20; ++a) mean[a] += f[a] / sum / static_cast<double>(fc.nodes.size());
      }
      log_ratios_from_freqs(mean.data(), t.data());
      theta.push_back(t);
      comp_freqs.push_back(mean);
    }
    if (!o.compositions.empty()) {
      std::vector<char> wanted(static_cast<std::size_t>(e.nclass()) * nnode, 0);
      for (const FitComposition& fc : o.compositions)
        for (int v : fc.nodes) wanted[static_cast<std::size_t>(fc.cls) * nnode + v] = 1;
      e.set_composition_gradient(wanted);
      raw.assign(gradient_size(e.ntaxa(), e.nclass()) + static_cast<std::size_t>(e.composition_rows()) * 20, 0.0);
    }
  }
  ~Search() {
    if (!options.compositions.empty()) ev.set_composition_gradient({});
  }
  Search(const Search&) = delete;
  Search& operator=(const Search&) = delete;

  // The search vector of the evaluator's current values, moved into bounds.
  std::vector<double> start_point() const {
    std::vector<double> x(layout.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
      x[i] = std::clamp(value_of(layout.slot[i]), layout.lower[i], layout.upper[i]);
    }
    return x;
  }

  double value_of(int s) const {
    const int T = layout.ntaxa;
    if (s < alpha_slot(T)) return branches[static_cast<std::size_t>(s)];
    if (s == alpha_slot(T)) return alpha;
    if (s >= layout.composition_base) {
      const int i = s - layout.composition_base;
      return theta[static_cast<std::size_t>(i / kLogRatios)][static_cast<std::size_t>(i % kLogRatios)];
    }
    return weights[static_cast<std::size_t>(s - weight_slot(T, 0))];
  }

  // Gives the evaluator the values of x; a setter runs only for a group that
  // changed, so that the evaluator redoes only what depends on it.
  void apply(const double* x) {
    const int T = layout.ntaxa;
    std::vector<double> b = branches, w = weights;
    std::vector<std::vector<double>> th = theta;
    double a = alpha;
    for (std::size_t i = 0; i < layout.size(); ++i) {
      const int s = layout.slot[i];
      if (s >= layout.composition_base) {
        const int k = s - layout.composition_base;
        th[static_cast<std::size_t>(k / kLogRatios)][static_cast<std::size_t>(k % kLogRatios)] = x[i];
      } else if (s < alpha_slot(T)) {
        b[static_cast<std::size_t>(s)] = x[i];
      } else if (s == alpha_slot(T)) {
        a = x[i];
      } else {
        w[static_cast<std::size_t>(s - weight_slot(T, 0))] = x[i];
      }
    }
    if (std::memcmp(b.data(), branches.data(), sizeof(double) * b.size()) != 0) {
      ev.set_branch_lengths(b);
      branches = b;
    }
    if (std::memcmp(&a, &alpha, sizeof a) != 0) {
      ev.set_alpha(a);
      alpha = a;
    }
    if (std::memcmp(w.data(), weights.data(), sizeof(double) * w.size()) != 0) {
      ev.set_weights(w);
      weights = w;
    }
    for (std::size_t i = 0; i < th.size(); ++i) {
      if (theta_applied && std::memcmp(th[i].data(), theta[i].data(), sizeof(double) * kLogRatios) == 0) continue;
      freqs_from_log_ratios(th[i].data(), comp_freqs[i].data());
      for (int v : options.compositions[i].nodes) ev.set_node_freq(options.compositions[i].cls, v, comp_freqs[i]);
      theta[i] = th[i];
    }
    theta_applied = true;
  }

  // The stopping test's scale of a log-ratio (slot after composition_base):
  // kLogRatioGradientScale for an entry below kSmallEntry, 1 otherwise.
  double log_ratio_scale(int slot) const {
    const int k = slot - layout.composition_base;
    const double f = comp_freqs[static_cast<std::size_t>(k / kLogRatios)][static_cast<std::size_t>(k % kLogRatios)];
    return f < kSmallEntry ? kLogRatioGradientScale : 1.0;
  }

  double projected_gradient(const double* x) const {
    double largest = 0.0;
    for (std::size_t i = 0; i < layout.size(); ++i) {
      const double g = gradient[static_cast<std::size_t>(layout.slot[i])];
      const double p = std::clamp(x[i] + g, layout.lower[i], layout.upper[i]) - x[i];
      const double scale = layout.scaled[i] != 0 ? std::max(x[i], kGradientScaleFloor) : log_ratio_scale(layout.slot[i]);
      largest = std::max(largest, std::fabs(p) * scale);
    }
    return largest;
  }

  // Only the weights are free: every evaluation after the first changes the
  // weights alone, which the evaluator recombines from its cached class
  // likelihoods at almost no cost, while its gradient pass would redo the
  // whole tree.  The weight derivatives dS/dw_c = sum_i n_i L_ic / L_i - N
  // then come from the class log-likelihoods ln L_ic, computed once (one
  // recombination per class with that class's weight 1 and the others 0),
  // summed in the blocks of fit_objective.
  bool weights_only() const {
    return layout.fixed.branches && layout.fixed.alpha && !search_fixed().weights && options.compositions.empty() &&
           options.pattern_count.size() == static_cast<std::size_t>(ev.npatt());
  }

  double weights_only_gradient() {
    const int T = layout.ntaxa, C = layout.nclass, M = ev.npatt();
    const std::vector<double> w = weights;
    if (class_lnl.empty()) {
      std::vector<double> unit(static_cast<std::size_t>(C), 0.0), lnl;
      for (int c = 0; c < C; ++c) {
        std::fill(unit.begin(), unit.end(), 0.0);
        unit[static_cast<std::size_t>(c)] = 1.0;
        ev.set_weights(unit);
        objective(options, ev, kLikelihoodOnly, {}, &lnl);
        class_lnl.insert(class_lnl.end(), lnl.begin(), lnl.end());
      }
      ev.set_weights(w);
    }
    std::vector<double> lnl;
    const double S = objective(options, ev, kLikelihoodOnly, {}, &lnl);
    std::fill(gradient.begin(), gradient.end(), 0.0);
    const std::span<const int> n = options.pattern_count;
    for (int p0 = 0; p0 < M; p0 += kFitBlockPatterns) {
      const int p1 = std::min(M, p0 + kFitBlockPatterns);
      for (int c = 0; c < C; ++c) {
        const double* lc = class_lnl.data() + static_cast<std::size_t>(c) * M;
        double block = 0.0;
        for (int i = p0; i < p1; ++i) {
          const std::size_t k = static_cast<std::size_t>(i);
          block = std::exp(lc[i] - lnl[k]) * static_cast<double>(n[k]) + block;
        }
        double& slot = gradient[static_cast<std::size_t>(weight_slot(T, c))];
        slot = slot + block;
      }
    }
    const double N = static_cast<double>(ev.total_sites());
    for (int c = 0; c < C; ++c) {
      double& slot = gradient[static_cast<std::size_t>(weight_slot(T, c))];
      slot = slot - N;
    }
    return S;
  }

  // The log-ratio derivatives of every composition into their slots, from
  // the objective's dS/df of the wanted vectors (raw, after the evaluator's
  // slots): every node's carried to the log-ratios, summed over the group's
  // nodes in their order.
  void composition_slots() {
    const int C = layout.nclass;
    const std::size_t nnode = 2 * static_cast<std::size_t>(layout.ntaxa) - 1;
    // The row of every wanted vector: the vectors in (class, node) order.
    std::vector<int> row(static_cast<std::size_t>(C) * nnode, -1);
    for (const FitComposition& fc : options.compositions)
      for (int v : fc.nodes) row[static_cast<std::size_t>(fc.cls) * nnode + v] = 0;
    int next = 0;
    for (int& r : row)
      if (r == 0) r = next++;
    const double* df = raw.data() + gradient_size(layout.ntaxa, C);
    double* out = gradient.data() + layout.composition_base;
    for (std::size_t i = 0; i < options.compositions.size(); ++i) {
      double sum[kLogRatios] = {};
      for (int v : options.compositions[i].nodes) {
        double d[kLogRatios];
        const int r = row[static_cast<std::size_t>(options.compositions[i].cls) * nnode + v];
        log_ratio_gradient(comp_freqs[i].data(), df + static_cast<std::size_t>(r) * 20, d);
        for (int b = 0; b < kLogRatios; ++b) sum[b] = sum[b] + d[b];
      }
      for (int b = 0; b < kLogRatios; ++b) out[i * kLogRatios + b] = sum[b];
    }
  }

  // The groups the search holds: the weight of a single class too.
  FitFixed search_fixed() const {
    FitFixed f = layout.fixed;
    f.weights = f.weights || layout.nclass == 1;
    return f;
  }

  double seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }

  // Whether the search is scaled by the curvature estimate of the gradient
  // squares: not for the weights alone (their gradient comes without a
  // gradient pass) nor for compositions (their log-ratios have no
  // squares).
  bool curvature_scaled() const { return options.curvature_scaling && options.compositions.empty() && !weights_only(); }

  // The variables of the next search, from the gradient squares at the best
  // point.  alpha is moved by its logarithm (S is far from quadratic in a
  // small alpha, and a step in ln alpha cannot overshoot its lower bound);
  // every component is scaled by 2^kScaleMargin times the power of 2
  // nearest to the square root of its squares (for ln alpha, alpha^2 times
  // the squares), so that the search sees curvatures near 1 / 4 (its first
  // step, a unit step against the gradient, then moves every parameter by
  // about a quarter of the step that the estimate takes for the optimum); 1
  // where there is no estimate (the weights alone, compositions).
  void rescale() {
    const bool use = curvature_scaled() && best_has_squares;
    for (std::size_t i = 0; i < layout.size(); ++i) {
      logged[i] = use && layout.slot[i] == alpha_slot(layout.ntaxa) ? 1 : 0;
      double h = use ? best_squares[static_cast<std::size_t>(layout.slot[i])] : 0.0;
      if (logged[i] != 0) h = h * best_x[i] * best_x[i];
      scale[i] = 1.0;
      if (std::isfinite(h) && h > 0.0) {
        const double e = std::clamp(std::round(0.5 * std::log2(h)) + kScaleMargin, -kScaleExponent, kScaleExponent);
        scale[i] = std::ldexp(1.0, static_cast<int>(e));
      }
    }
    start_y.resize(layout.size());
    for (std::size_t i = 0; i < layout.size(); ++i) start_y[i] = to_y(i, best_x[i]);
  }
  double to_y(std::size_t i, double x) const { return (logged[i] != 0 ? std::log(x) : x) * scale[i]; }
  double to_x(std::size_t i, double y) const {
    if (logged[i] == 0) return y / scale[i];
    return std::clamp(std::exp(y / scale[i]), layout.lower[i], layout.upper[i]);
  }
  // dS/dy from dS/dx at x.
  double dy(std::size_t i, double x, double gx) const { return logged[i] != 0 ? gx * x / scale[i] : gx / scale[i]; }

  // -S at y (x = y / scale), and -dS/dy into g when g is not null.
  double evaluate(unsigned n, const double* y, double* g) {
    // The start of the search is the best point: its values as kept.
    const bool at_start = have_best && std::memcmp(y, start_y.data(), sizeof(double) * n) == 0;
    x_of_y.resize(n);
    for (unsigned i = 0; i < n; ++i) x_of_y[i] = at_start ? best_x[i] : to_x(i, y[i]);
    const double* x = x_of_y.data();
    if (g != nullptr && at_start) {
      for (unsigned i = 0; i < n; ++i) g[i] = -dy(i, x[i], best_gradient[static_cast<std::size_t>(layout.slot[i])]);
      return -best_lnl;
    }
    apply(x);
    std::fill(gradient.begin(), gradient.end(), 0.0);
    double S = 0.0;
    bool filled = false;
    if (g == nullptr) {
      S = objective(options, ev, kLikelihoodOnly);
    } else if (weights_only()) {
      S = weights_only_gradient();
    } else {
      const std::size_t slots = gradient_size(layout.ntaxa, layout.nclass);
      if (options.compositions.empty()) {
        S = fit_gradient(ev, search_fixed(), std::span<double>(gradient).first(slots), options.objective,
                         curvature_scaled() ? std::span<double>(squares) : std::span<double>(), &filled);
      } else {
        S = fit_gradient(ev, search_fixed(), raw, options.objective);
        std::copy(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(slots), gradient.begin());
        if (std::isfinite(S)) composition_slots();
      }
    }
    ++evaluations;
    if (!std::isfinite(S) || (g != nullptr && !std::all_of(gradient.begin(), gradient.end(),
                                                           [](double v) { return std::isfinite(v); }))) {
      if (g != nullptr) std::fill(g, g + n, 0.0);
      return HUGE_VAL;
    }
    if (g != nullptr) {
      for (unsigned i = 0; i < n; ++i) g[i] = -dy(i, x[i], gradient[static_cast<std::size_t>(layout.slot[i])]);
      if (!have_best || S > best_lnl) {
        const double pg = projected_gradient(x);
        const double change = have_best ? S - best_lnl : 0.0;
        const bool first = !have_best;
        best_x.assign(x, x + n);
        if (first) first_lnl = S;
        best_gradient = gradient;
        best_has_squares = filled;
        if (filled) best_squares = squares;
        best_lnl = S;
        best_pg = pg;
        have_best = true;
        if (!first) {
          ++iterations;
          last_change = change;
          if (options.progress) options.progress({iterations, S, change, pg, seconds()});
          if (change <= kStopChange && pg <= kStopGradient) {
            converged = true;
            nlopt_force_stop(opt);
          } else if (iterations >= options.max_iterations) {
            capped = true;
            nlopt_force_stop(opt);
          } else if (hold_alpha && change <= kHoldAlphaGain * (S - first_lnl)) {
            hold_alpha = false;
            released = true;
            nlopt_force_stop(opt);
          }
        }
      }
    }
    return -S;
  }

  static double callback(unsigned n, const double* x, double* g, void* data) {
    Search& s = *static_cast<Search*>(data);
    try {
      return s.evaluate(n, x, g);
    } catch (...) {
      s.failure = std::current_exception();
      nlopt_force_stop(s.opt);
      return HUGE_VAL;
    }
  }
};

// Refuses compositions that the evaluator cannot take (status 1).
void check_compositions(const Evaluator& ev, const FitOptions& o) {
  if (o.compositions.empty()) return;
  const int T = ev.ntaxa(), C = ev.nclass(), nnode = 2 * T - 1;
  if (ev.nchar() != 20) fail(1, "lnlfit: compositions are fitted for 20 states only\n");
  std::vector<int> owner(static_cast<std::size_t>(C) * nnode, -1);
  for (std::size_t i = 0; i < o.compositions.size(); ++i) {
    const FitComposition& fc = o.compositions[i];
    if (fc.cls < 0 || fc.cls >= C) fail(1, "lnlfit: class %i does not exist (nclass=%i)\n", fc.cls, C);
    if (fc.nodes.empty()) fail(1, "lnlfit: a fitted composition has no node\n");
    for (int v : fc.nodes) {
      if (v < 0 || v >= nnode) fail(1, "lnlfit: node %i does not exist\n", v);
      int& who = owner[static_cast<std::size_t>(fc.cls) * nnode + v];
      if (who >= 0) fail(1, "lnlfit: node %i is in two fitted compositions of class %i\n", v, fc.cls);
      who = static_cast<int>(i);
    }
  }
}

struct OptimizerDeleter {
  void operator()(nlopt_opt o) const { nlopt_destroy(o); }
};

}  // namespace

void fit_rate_derivatives(double alpha, int ncatG, std::span<double> drates) {
  if (drates.size() != static_cast<std::size_t>(ncatG))
    fail(1, "fit_rate_derivatives: %zu slots for %i categories\n", drates.size(), ncatG);
  const std::size_t K = static_cast<std::size_t>(ncatG);
  std::vector<double> probs(K), up(K), down(K), wide(K);
  const auto central = [&](double h, std::vector<double>& out) {
    mixture_gamma_categories(alpha + h, ncatG, probs.data(), up.data());
    mixture_gamma_categories(alpha - h, ncatG, probs.data(), down.data());
    for (std::size_t k = 0; k < K; ++k) out[k] = (up[k] - down[k]) / (2.0 * h);
  };
  const double h = kRateStep * alpha;
  central(h, wide);
  std::vector<double> narrow(K);
  central(0.5 * h, narrow);
  for (std::size_t k = 0; k < K; ++k) drates[k] = (4.0 * narrow[k] - wide[k]) / 3.0;
}

std::size_t fit_gradient_slots(int ntaxa, int nclass, int mode) {
  if (mode <= 0) return 0;
  const std::size_t g = gradient_size(ntaxa, nclass);
  return mode == kFitGradientSquares ? 2 * g : g;
}

bool fit_mode_fills_weights(int mode) {
  return mode == kGradientAll || mode == kFitGradient || mode == kFitGradientSquares;
}

void fit_evaluate_blocks(Evaluator& evaluator, int mode, int p0, int p1, std::vector<RangeEvaluation>& blocks) {
  if (mode != kFitGradient && mode != kFitGradientSquares) {
    evaluator.evaluate_blocks(mode, p0, p1, kFitBlockPatterns, blocks);
    return;
  }
  std::vector<double> drates(static_cast<std::size_t>(evaluator.ncatG()));
  fit_rate_derivatives(evaluator.alpha(), evaluator.ncatG(), drates);
  RangeRequest request;
  request.rate_derivatives = drates;
  request.gradient_squares = mode == kFitGradientSquares;
  evaluator.evaluate_blocks(kGradientAll, p0, p1, kFitBlockPatterns, blocks, request);
  if (request.gradient_squares)
    for (RangeEvaluation& block : blocks)
      block.gradient.insert(block.gradient.end(), block.gradient_squares.begin(), block.gradient_squares.end());
}

double fit_objective(Evaluator& evaluator, int mode, std::span<double> gradient, std::vector<double>* pattern_lnl) {
  const int T = evaluator.ntaxa();
  const int C = evaluator.nclass();
  const int M = evaluator.npatt();
  const bool with_gradient = mode > 0;
  const std::size_t slots = fit_gradient_slots(T, C, mode);
  const std::size_t comp =
      mode == kFitGradientSquares ? 0 : static_cast<std::size_t>(evaluator.composition_rows()) * evaluator.nchar();
  if (with_gradient && gradient.size() != slots && gradient.size() != slots + comp)
    fail(1, "fit_objective: gradient has %zu slots, %zu expected\n", gradient.size(), slots);
  const bool with_composition = with_gradient && comp > 0 && gradient.size() == slots + comp;
  if (pattern_lnl != nullptr) pattern_lnl->assign(static_cast<std::size_t>(M), 0.0);
  std::fill(gradient.begin(), gradient.end(), 0.0);
  std::vector<RangeEvaluation> blocks;
  fit_evaluate_blocks(evaluator, mode, 0, M, blocks);
  double terms = 0.0;
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    const RangeEvaluation& block = blocks[b];
    const std::ptrdiff_t p0 = static_cast<std::ptrdiff_t>(b) * kFitBlockPatterns;
    terms = terms + block.lnl_terms;
    if (with_gradient)
      for (std::size_t s = 0; s < slots; ++s) gradient[s] = gradient[s] + block.gradient[s];
    if (with_composition)
      for (std::size_t s = 0; s < comp; ++s) gradient[slots + s] = gradient[slots + s] + block.composition[s];
    if (pattern_lnl != nullptr) std::copy(block.pattern_lnl.begin(), block.pattern_lnl.end(), pattern_lnl->begin() + p0);
  }
  const double N = static_cast<double>(evaluator.total_sites());
  const std::span<const double> w = evaluator.weights();
  double S = terms + N;
  for (int c = 0; c < C; ++c) {
    S = S - w[static_cast<std::size_t>(c)] * N;
    if (with_gradient && fit_mode_fills_weights(mode)) gradient[weight_slot(T, c)] = gradient[weight_slot(T, c)] - N;
  }
  return S;
}

double fit_gradient(Evaluator& evaluator, const FitFixed& fixed, std::span<double> gradient,
                    const FitObjective& objective, std::span<double> squares, bool* squares_filled) {
  const auto sum = [&](int mode, std::span<double> g) {
    return objective ? objective(evaluator, mode, g, nullptr) : fit_objective(evaluator, mode, g);
  };
  const int T = evaluator.ntaxa();
  if (squares_filled != nullptr) *squares_filled = false;
  const std::size_t G = gradient_size(T, evaluator.nclass());
  const bool composition = gradient.size() > G;
  if (!fixed.branches || !fixed.weights || composition) {
    // A gradient pass: its alpha slot, with exact rate derivatives, is the
    // alpha derivative the search follows.
    if (!squares.empty() && !composition) {
      std::vector<double> both(2 * G);
      const double S = sum(kFitGradientSquares, both);
      std::copy(both.begin(), both.begin() + static_cast<std::ptrdiff_t>(G), gradient.begin());
      std::copy(both.begin() + static_cast<std::ptrdiff_t>(G), both.end(), squares.begin());
      if (squares_filled != nullptr) *squares_filled = true;
      return S;
    }
    const int mode = !fixed.alpha ? kFitGradient : !fixed.weights ? kGradientAll : kGradientBranches;
    return sum(mode, gradient);
  }
  const double S = sum(kLikelihoodOnly, {});
  if (!fixed.alpha && std::isfinite(S)) {
    const double alpha = evaluator.alpha();
    const double h = kAlphaStep * alpha;
    evaluator.set_alpha(alpha + h);
    const double up = sum(kLikelihoodOnly, {});
    evaluator.set_alpha(alpha - h);
    const double down = sum(kLikelihoodOnly, {});
    evaluator.set_alpha(alpha);
    gradient[static_cast<std::size_t>(alpha_slot(T))] = (up - down) / (2.0 * h);
  }
  return S;
}

int count_free_parameters(int ntaxa, int nclass, const FitFixed& fixed, int compositions) {
  int k = kLogRatios * compositions;
  if (!fixed.branches) k += 2 * ntaxa - 2;
  if (!fixed.alpha) k += 1;
  if (!fixed.weights) k += nclass - 1;
  return k;
}

FitResult fit_mixture(Evaluator& evaluator, const FitOptions& options) {
  const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  // The gradient order of the options for the fit, the caller's afterwards.
  struct OrderGuard {
    Evaluator& ev;
    bool before;
    ~OrderGuard() { ev.set_shared_gradient(before); }
  } order{evaluator, evaluator.shared_gradient()};
  evaluator.set_shared_gradient(options.shared_gradient);
  FitResult r;
  check_compositions(evaluator, options);
  r.free_parameters = count_free_parameters(evaluator.ntaxa(), evaluator.nclass(), options.fixed,
                                            static_cast<int>(options.compositions.size()));
  r.start_lnl = objective(options, evaluator, kLikelihoodOnly);

  // The weights first, alone, on the evaluator's cached class likelihoods
  // (a recombination, far cheaper than a gradient pass): the scaled search
  // then starts with weights fitted to the lengths and shape given.  Its
  // iterations are the fit's first; a cap reached there ends the fit.
  int pre_iterations = 0, pre_evaluations = 0;
  if (options.curvature_scaling && options.compositions.empty() && !options.fixed.weights && !options.fixed.branches &&
      evaluator.nclass() > 1) {
    FitOptions w = options;
    w.fixed = {true, true, false};
    w.pattern_count = evaluator.pattern_count();
    FitResult pre = fit_mixture(evaluator, w);
    if (pre.iterations >= options.max_iterations && !pre.converged) {
      pre.start_lnl = r.start_lnl;
      pre.free_parameters = r.free_parameters;
      return pre;
    }
    pre_iterations = pre.iterations;
    pre_evaluations = pre.evaluations;
  }

  Search s(evaluator, options);
  s.start = start;
  s.iterations = pre_iterations;
  s.evaluations = pre_evaluations;
  const unsigned n = static_cast<unsigned>(s.layout.size());
  if (n == 0) {
    r.converged = true;
    r.stop = "nothing to fit: every parameter is held";
  } else {
    std::unique_ptr<nlopt_opt_s, OptimizerDeleter> opt(nlopt_create(NLOPT_LD_LBFGS, n));
    if (!opt) throw std::bad_alloc();
    s.opt = opt.get();
    nlopt_set_min_objective(s.opt, &Search::callback, &s);
    // The convergence test is the search's own (Search::evaluate); NLopt's
    // tests are set below anything that test accepts.
    nlopt_set_ftol_abs(s.opt, 1e-12);
    nlopt_set_maxeval(s.opt, kEvaluationsPerIteration * std::max(1, options.max_iterations) + 100);

    // The start point, evaluated here for the first scaling; the search's
    // first evaluation then finds it as the best point.
    std::vector<double> x = s.start_point(), y(n), lower(n), upper(n), g(n);
    s.evaluate(n, x.data(), g.data());
    if (!s.have_best) fail(255, "lnlfit: S is not finite at the start point of the search\n");
    s.hold_alpha = s.curvature_scaled() && !options.fixed.alpha && !options.fixed.branches;
    int restarts = 0;
    std::string stop;
    for (;;) {
      // Every search starts from the best point, scaled by its curvature.
      s.rescale();
      for (unsigned i = 0; i < n; ++i) {
        y[i] = s.start_y[i];
        const bool held = s.hold_alpha && s.layout.slot[i] == alpha_slot(evaluator.ntaxa());
        lower[i] = held ? y[i] : s.to_y(i, s.layout.lower[i]);
        upper[i] = held ? y[i] : s.to_y(i, s.layout.upper[i]);
      }
      nlopt_set_lower_bounds(s.opt, lower.data());
      nlopt_set_upper_bounds(s.opt, upper.data());
      const int before = s.iterations;
      double f = 0.0;
      const nlopt_result code = nlopt_optimize(s.opt, y.data(), &f);
      if (s.failure) std::rethrow_exception(s.failure);
      if (s.converged) {
        stop = "converged";
        break;
      }
      if (s.capped) {
        stop = strprintf("iteration cap of %i reached before convergence", options.max_iterations);
        break;
      }
      if (code == NLOPT_MAXEVAL_REACHED) {
        stop = "evaluation cap reached before convergence";
        break;
      }
      // The end of the first stage, or a first search that ended by itself:
      // on with alpha free.
      if (s.released || s.hold_alpha) {
        s.released = false;
        s.hold_alpha = false;
        continue;
      }
      // NLopt's L-BFGS also ends with its generic failure when its line
      // search breaks down; like a round-off end, that is a restart from the
      // best point.  Only arguments it refuses are a fault of this code.
      if (code == NLOPT_INVALID_ARGS) fail(255, "lnlfit: the optimiser refused its arguments\n");
      if (code == NLOPT_OUT_OF_MEMORY) throw std::bad_alloc();
      if (!s.have_best) fail(255, "lnlfit: S is not finite at the start point of the search\n");
      // NLopt ended by its own tests: the best point may already pass ours.
      if (s.best_pg <= kStopGradient) {
        s.converged = true;
        stop = "converged";
        break;
      }
      restarts = s.iterations > before ? 0 : restarts + 1;
      if (restarts > kMaxRestarts) {
        if (s.last_change <= kStopChange && s.best_pg <= kRoundingGradient) {
          s.converged = true;
          stop = "converged at the rounding limit of S";
        } else {
          stop = "no further progress before convergence";
        }
        break;
      }
    }
    r.stop = stop;
    r.converged = s.converged;
    r.iterations = s.iterations;
    r.evaluations = s.evaluations;
    r.projected_gradient = s.best_pg;
    s.apply(s.best_x.data());
  }

  // The fitted point with the weights normalised (held weights, and the
  // weight of a single class, stay as given): divided by their sum, in
  // order, as lnlprof divides the weights it reads, until that division
  // changes no bit (a sum of one ulp below 1 would otherwise have lnlprof
  // -w evaluate other weights than those printed).
  if (!options.fixed.weights && evaluator.nclass() > 1) {
    std::vector<double> w(evaluator.weights().begin(), evaluator.weights().end());
    for (int round = 0; round < kNormalisingRounds; ++round) {
      double sum = 0.0;
      for (double v : w) sum = sum + v;
      bool changed = false;
      for (double& v : w) {
        const double q = v / sum;
        changed = changed || std::memcmp(&q, &v, sizeof q) != 0;
        v = q;
      }
      if (!changed) break;
    }
    evaluator.set_weights(w);
  }
  r.lnl = objective(options, evaluator, kLikelihoodOnly, {}, &r.pattern_lnl);
  r.alpha = evaluator.alpha();
  r.weights.assign(evaluator.weights().begin(), evaluator.weights().end());
  r.utreec = evaluator.utreec();
  r.nodefreqs.assign(evaluator.node_freqs().begin(), evaluator.node_freqs().end());
  r.compositions = s.comp_freqs;
  return r;
}

}  // namespace lnl
