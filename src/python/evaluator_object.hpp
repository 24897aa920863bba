// The object behind lnlprof.Evaluator: lnl::Evaluator with its arguments
// checked and converted, a mutex that serialises the calls on it, and the
// GIL released while the library works.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bindings.hpp"
#include "convert.hpp"
#include "formats/utreec.hpp"
#include "likelihood/evaluator.hpp"
#include "likelihood/value_checks.hpp"
#include "support/error.hpp"

namespace lnl::python {

// Wraps the library evaluator so that it can be called from several Python threads. Each operation
// has up to three stages: arguments are converted and checked with the GIL held, the library works
// inside locked() without the GIL but with the mutex, and results copied out there are turned into
// NumPy arrays once the GIL is back. Sizes and the site map are fixed by the constructor and read
// without the mutex; whatever can change lives in the library object and is reached through
// locked(). Checks come before the call that changes the evaluator, so a refused argument leaves
// it as it was.
inline constexpr int kEvaluatorStates = 20;  // amino acids

// Filled by evaluate. The object members start as null handles, not as None, so evaluate has to
// assign every one of them, including those the mode does not produce.
struct PyEvaluation {
  double lnl = 0.0;
  int mode = 0;
  py::object pattern_lnl, site_lnl, gradient, branch_gradient, alpha_gradient, weight_gradient;
};

// The gradient mode of evaluate(gradient=...).
inline int gradient_mode_of(py::handle g) {
  // Python's bool is a subclass of int, so this test has to precede the integer one; otherwise
  // True would be read as 1, the branches-only mode, instead of the full gradient.
  if (py::isinstance<py::bool_>(g)) return g.cast<bool>() ? kGradientAll : kLikelihoodOnly;
  if (py::isinstance<py::str>(g)) {
    const std::string s = g.cast<std::string>();
    if (s == "none") return kLikelihoodOnly;
    if (s == "branches") return kGradientBranches;
    if (s == "alpha") return kGradientAlpha;
    if (s == "all") return kGradientAll;
  } else if (py::isinstance<py::int_>(g)) {
    const long long m = g.cast<long long>();
    if (m >= 0 && m <= 3) return static_cast<int>(m);
  }
  // Reached by an unknown string, an integer outside 0 .. 3 and any other type, since each branch
  // above returns only on a match.
  fail(1, "gradient: False, True, \"none\", \"branches\", \"alpha\", \"all\" or 0 .. 3 is needed\n");
}

class PyEvaluator {
  static void check_length(int v, double length) {
    // The finiteness test also catches NaN, for which the comparison with 0 is false. A length of
    // exactly 0 is accepted.
    if (!std::isfinite(length) || length < 0.0)
      fail(1, "branch_lengths: branch length %g above node %i is negative or not finite\n", length, v);
  }

  // Runs body(evaluator) without the GIL, holding this object's mutex.
  template <typename Body>
  auto locked(Body body) {
    // The GIL is given up before waiting for the mutex. In the other order, a thread waiting here
    // with the GIL could block the mutex holder when that one needs the GIL, as the progress
    // callback of fit does. On return or on an exception the mutex is released first and the GIL
    // taken back last.
    py::gil_scoped_release release;
    std::lock_guard<std::mutex> lock(mutex_);
    // The plain auto return type drops references, so the caller gets a value and not a reference
    // into the evaluator that would outlive the lock.
    return body(*evaluator_);
  }

 public:
  // Runs body(evaluator) without the GIL and with the evaluator to itself.
  template <typename Body>
  auto with_evaluator(Body body) {
    return locked(body);
  }
  // The site map given to the constructor, or null.
  const std::vector<int>* site_to_pattern() const { return has_sites_ ? &site_to_pattern_ : nullptr; }

  PyEvaluator(py::handle patterns_arg, py::handle counts_arg, py::handle table_arg, py::handle freqs_arg,
              py::handle weights_arg, double alpha, py::handle exchange_arg, int ncat, int threads,
              py::handle site_arg) {
    std::vector<py::ssize_t> shape;
    const std::vector<int> patterns = int_array(patterns_arg, "patterns", {kAnySize, kAnySize}, &shape);
    if (shape[0] < 2 || shape[0] > (1 << 24)) fail(1, "patterns: between 2 and 16777216 taxa are needed\n");
    // shape[0] is at most 2^24 here and shape[1] is bounded first, so the 64-bit product cannot
    // overflow. The later narrowing to int relies on these limits.
    if (shape[1] > INT32_MAX || shape[0] * shape[1] > INT32_MAX) fail(1, "patterns: too many patterns\n");
    ntaxa_ = static_cast<int>(shape[0]);
    npatt_ = static_cast<int>(shape[1]);
    const std::vector<int> counts = int_array(counts_arg, "counts", {npatt_});
    for (int i = 0; i < npatt_; ++i)
      if (counts[i] < 0) fail(1, "counts: count %i of pattern %i is negative\n", counts[i], i);
    const DoubleArray table = double_array(table_arg, "table", {ntaxa_ - 1, 4});
    check_utreec(ntaxa_, table.data(), "table");
    check_branch_length_values(ntaxa_, table.data(), "table");
    // A rooted tree of ntaxa tips has 2 ntaxa - 1 nodes, so 4 taxa need 7 vectors of 20 per class.
    // The number of classes is not an argument: it is taken from the first dimension.
    const DoubleArray freqs = double_array(freqs_arg, "node_freqs", {kAnySize, 2 * ntaxa_ - 1, kEvaluatorStates});
    if (freqs.shape(0) < 1 || freqs.shape(0) > (1 << 20)) fail(1, "node_freqs: between 1 and 1048576 classes are needed\n");
    nclass_ = static_cast<int>(freqs.shape(0));
    check_node_freq_values(nclass_, ntaxa_, freqs.data());
    // Equal weights by default, 0.25 each for 4 classes; given weights replace them without being
    // rescaled.
    std::vector<double> weights(static_cast<std::size_t>(nclass_), 1.0 / nclass_);
    if (!weights_arg.is_none()) {
      const DoubleArray w = double_array(weights_arg, "weights", {nclass_});
      weights.assign(w.data(), w.data() + nclass_);
      check_class_weight_values(nclass_, weights.data());
    }
    std::vector<double> exchange;
    if (py::isinstance<py::str>(exchange_arg)) {
      exchange = exchangeability_matrix(exchange_arg.cast<std::string>());
    } else {
      const DoubleArray x = double_array(exchange_arg, "exchange", {kEvaluatorStates, kEvaluatorStates});
      exchange.assign(x.data(), x.data() + kEvaluatorStates * kEvaluatorStates);
    }
    if (!site_arg.is_none()) {
      site_to_pattern_ = int_array(site_arg, "site_to_pattern", {kAnySize});
      // Checked once here, so evaluate and fit can index the pattern values through the map
      // without testing each site again.
      for (std::size_t s = 0; s < site_to_pattern_.size(); ++s)
        if (site_to_pattern_[s] < 0 || site_to_pattern_[s] >= npatt_)
          fail(1, "site_to_pattern: site %zu maps to pattern %i, not one of 0 .. %i\n", s, site_to_pattern_[s],
               npatt_ - 1);
      // A separate flag, because an empty map is still a map: it yields an empty array of site
      // values, not None.
      has_sites_ = true;
    }
    if (threads < 0) fail(1, "threads: 0 (every CPU) or a positive number is needed, not %i\n", threads);

    EvaluatorModel model;
    model.nchar = kEvaluatorStates;
    model.ntaxa = ntaxa_;
    model.npatt = npatt_;
    model.patterns = patterns;
    model.pattern_count = counts;
    // This span and the one for nodefreqs point into the arrays converted above, which stay alive
    // until the constructor returns.
    model.utreec = std::span<const double>(table.data(), static_cast<std::size_t>(table.size()));
    model.nclass = nclass_;
    model.ncatG = ncat;
    model.exchange = exchange;
    model.nodefreqs = std::span<const double>(freqs.data(), static_cast<std::size_t>(freqs.size()));
    model.weights = weights;
    model.alpha = alpha;
    EvaluatorOptions options;
    options.threads = threads;
    // Keeps the number as requested, so a request of 0 is reported as 0 and not as the count of
    // CPUs.
    threads_ = threads;
    evaluator_ = std::make_unique<Evaluator>(model, options);
  }

  int ntaxa() const { return ntaxa_; }
  int npatt() const { return npatt_; }
  int nclass() const { return nclass_; }
  int threads() const { return threads_; }
  int ncat() { return locked([&](Evaluator& e) { return e.ncatG(); }); }
  long long total_sites() { return locked([&](Evaluator& e) { return e.total_sites(); }); }

  double alpha() { return locked([&](Evaluator& e) { return e.alpha(); }); }
  void set_alpha(double alpha) {
    locked([&](Evaluator& e) {
      e.set_alpha(alpha);
      return 0;
    });
  }

  py::array_t<double> weights() {
    // The values are copied into a plain vector under the mutex; the NumPy array is built
    // afterwards, because creating Python objects needs the GIL.
    const auto w = locked([&](Evaluator& e) { return std::vector<double>(e.weights().begin(), e.weights().end()); });
    return new_double_array({nclass_}, w.data());
  }
  void set_weights(py::handle value) {
    const DoubleArray w = double_array(value, "weights", {nclass_});
    check_class_weight_values(nclass_, w.data());
    locked([&](Evaluator& e) {
      e.set_weights(std::span<const double>(w.data(), static_cast<std::size_t>(nclass_)));
      return 0;
    });
  }

  py::array_t<double> branch_lengths() {
    const auto b = locked(
        [&](Evaluator& e) { return std::vector<double>(e.branch_lengths().begin(), e.branch_lengths().end()); });
    return new_double_array({2 * ntaxa_ - 2}, b.data());
  }
  void set_branch_lengths(py::handle value) {
    const DoubleArray b = double_array(value, "branch_lengths", {2 * ntaxa_ - 2});
    // Every entry is checked before the evaluator is touched, so one bad length does not leave
    // half of them changed.
    for (int v = 0; v < 2 * ntaxa_ - 2; ++v) check_length(v, b.data()[v]);
    locked([&](Evaluator& e) {
      e.set_branch_lengths(std::span<const double>(b.data(), static_cast<std::size_t>(b.size())));
      return 0;
    });
  }
  void set_branch_length(int v, double length) {
    // The root, node 2 ntaxa - 2, is excluded because it has no branch above it: with 4 taxa,
    // nodes 0 .. 5 are accepted and 6 is refused.
    if (v < 0 || v >= 2 * ntaxa_ - 2) fail(1, "node %i has no branch above it (nodes 0 .. %i)\n", v, 2 * ntaxa_ - 3);
    check_length(v, length);
    locked([&](Evaluator& e) {
      e.set_branch_length(v, length);
      return 0;
    });
  }

  py::array_t<double> table() {
    const auto t = locked([&](Evaluator& e) { return e.utreec(); });
    return new_double_array({ntaxa_ - 1, 4}, t.data());
  }

  py::array_t<double> node_freqs() {
    const auto f =
        locked([&](Evaluator& e) { return std::vector<double>(e.node_freqs().begin(), e.node_freqs().end()); });
    return new_double_array({nclass_, 2 * ntaxa_ - 1, kEvaluatorStates}, f.data());
  }
  void set_node_freqs(py::handle value) {
    const DoubleArray f = double_array(value, "node_freqs", {nclass_, 2 * ntaxa_ - 1, kEvaluatorStates});
    check_node_freq_values(nclass_, ntaxa_, f.data());
    locked([&](Evaluator& e) {
      e.set_node_freqs(std::span<const double>(f.data(), static_cast<std::size_t>(f.size())));
      return 0;
    });
  }
  void set_node_freq(int c, int v, py::handle value) {
    if (c < 0 || c >= nclass_) fail(1, "class %i does not exist (classes 0 .. %i)\n", c, nclass_ - 1);
    // Unlike a branch length, a frequency vector exists for the root too, so the upper limit is
    // one higher than in set_branch_length.
    if (v < 0 || v > 2 * ntaxa_ - 2) fail(1, "node %i does not exist (nodes 0 .. %i)\n", v, 2 * ntaxa_ - 2);
    const DoubleArray f = double_array(value, "freqs", {kEvaluatorStates});
    // The whole block with this one vector changed, checked as a freqfile.
    std::vector<double> all;
    locked([&](Evaluator& e) {
      all.assign(e.node_freqs().begin(), e.node_freqs().end());
      return 0;
    });
    // The block is ordered class, node, state. With 4 taxa, class 1 and node 2 start at (1 * 7 +
    // 2) * 20 = 180. The cast widens the product before it can exceed int.
    std::copy(f.data(), f.data() + kEvaluatorStates,
              all.begin() + (static_cast<std::ptrdiff_t>(c) * (2 * ntaxa_ - 1) + v) * kEvaluatorStates);
    check_node_freq_values(nclass_, ntaxa_, all.data());
    locked([&](Evaluator& e) {
      e.set_node_freq(c, v, std::span<const double>(f.data(), kEvaluatorStates));
      return 0;
    });
  }

  PyEvaluation evaluate(py::handle gradient) {
    const int mode = gradient_mode_of(gradient);
    double lnl = 0.0;
    std::vector<double> pattern_lnl, grad;
    locked([&](Evaluator& e) {
      // The result is a reference handed out by the evaluator, so what is needed is copied before
      // the mutex is released and another thread can evaluate.
      const Evaluation& r = e.evaluate(mode);
      lnl = r.lnl;
      pattern_lnl = r.pattern_lnl;
      if (mode > 0) grad = r.gradient;
      return 0;
    });
    PyEvaluation out;
    out.lnl = lnl;
    out.mode = mode;
    out.pattern_lnl = new_double_array({npatt_}, pattern_lnl.data());
    out.site_lnl = py::none();
    if (has_sites_) {
      const py::ssize_t nsite = static_cast<py::ssize_t>(site_to_pattern_.size());
      py::array_t<double> sites(nsite);
      double* s = sites.mutable_data();
      // Sites with the same pattern share its value: a map of 0, 1, 0 gives the values of patterns
      // 0, 1 and 0 again.
      for (py::ssize_t k = 0; k < nsite; ++k) s[k] = pattern_lnl[static_cast<std::size_t>(site_to_pattern_[k])];
      out.site_lnl = sites;
    }
    out.gradient = out.branch_gradient = out.alpha_gradient = out.weight_gradient = py::none();
    if (mode > 0) {
      out.gradient = new_double_array({static_cast<py::ssize_t>(grad.size())}, grad.data());
      out.branch_gradient = new_double_array({2 * ntaxa_ - 2}, grad.data() + branch_slot(0));
      // The modes are cumulative: alpha's derivative is there in modes 2 and 3, the weights' only
      // in 3. By the documented layout, 4 taxa and 3 classes give branches in slots 0 .. 5, alpha
      // in 6 and weights in 7 .. 9.
      if (mode >= kGradientAlpha) out.alpha_gradient = py::float_(grad[alpha_slot(ntaxa_)]);
      if (mode == kGradientAll) out.weight_gradient = new_double_array({nclass_}, grad.data() + weight_slot(ntaxa_, 0));
    }
    return out;
  }

 private:
  int ntaxa_ = 0, npatt_ = 0, nclass_ = 0, threads_ = 0;
  bool has_sites_ = false;
  std::vector<int> site_to_pattern_;
  std::unique_ptr<Evaluator> evaluator_;
  // Not recursive: code running inside locked() must use the Evaluator reference it is given and
  // not call back into methods of this object that lock again.
  std::mutex mutex_;
};

}  // namespace lnl::python
