// lnlprof.Evaluator: lnl::Evaluator on NumPy arrays.  The computation runs
// without the GIL; one mutex per object serialises the calls on it (the
// library object is not for concurrent use), so two Python threads evaluate
// two evaluators at once, and the same evaluator one call after the other.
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

namespace {

constexpr int kStates = 20;

struct PyEvaluation {
  double lnl = 0.0;
  int mode = 0;
  py::object pattern_lnl, site_lnl, gradient, branch_gradient, alpha_gradient, weight_gradient;
};

// The gradient mode of evaluate(gradient=...).
int gradient_mode_of(py::handle g) {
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
  fail(1, "gradient: False, True, \"none\", \"branches\", \"alpha\", \"all\" or 0 .. 3 is needed\n");
}

class PyEvaluator {
  static void check_length(int v, double length) {
    if (!std::isfinite(length) || length < 0.0)
      fail(1, "branch_lengths: branch length %g above node %i is negative or not finite\n", length, v);
  }

  // Runs body(evaluator) without the GIL, holding this object's mutex.
  template <typename Body>
  auto locked(Body body) {
    py::gil_scoped_release release;
    std::lock_guard<std::mutex> lock(mutex_);
    return body(*evaluator_);
  }


 public:
  PyEvaluator(py::handle patterns_arg, py::handle counts_arg, py::handle table_arg, py::handle freqs_arg,
              py::handle weights_arg, double alpha, py::handle exchange_arg, int ncat, int threads,
              py::handle site_arg) {
    std::vector<py::ssize_t> shape;
    const std::vector<int> patterns = int_array(patterns_arg, "patterns", {kAnySize, kAnySize}, &shape);
    if (shape[0] < 2 || shape[0] > (1 << 24)) fail(1, "patterns: between 2 and 16777216 taxa are needed\n");
    if (shape[1] > INT32_MAX || shape[0] * shape[1] > INT32_MAX) fail(1, "patterns: too many patterns\n");
    ntaxa_ = static_cast<int>(shape[0]);
    npatt_ = static_cast<int>(shape[1]);
    const std::vector<int> counts = int_array(counts_arg, "counts", {npatt_});
    for (int i = 0; i < npatt_; ++i)
      if (counts[i] < 0) fail(1, "counts: count %i of pattern %i is negative\n", counts[i], i);
    const DoubleArray table = double_array(table_arg, "table", {ntaxa_ - 1, 4});
    check_utreec(ntaxa_, table.data(), "table");
    check_branch_length_values(ntaxa_, table.data(), "table");
    const DoubleArray freqs = double_array(freqs_arg, "node_freqs", {kAnySize, 2 * ntaxa_ - 1, kStates});
    if (freqs.shape(0) < 1 || freqs.shape(0) > (1 << 20)) fail(1, "node_freqs: between 1 and 1048576 classes are needed\n");
    nclass_ = static_cast<int>(freqs.shape(0));
    check_node_freq_values(nclass_, ntaxa_, freqs.data());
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
      const DoubleArray x = double_array(exchange_arg, "exchange", {kStates, kStates});
      exchange.assign(x.data(), x.data() + kStates * kStates);
    }
    if (!site_arg.is_none()) {
      site_to_pattern_ = int_array(site_arg, "site_to_pattern", {kAnySize});
      for (std::size_t s = 0; s < site_to_pattern_.size(); ++s)
        if (site_to_pattern_[s] < 0 || site_to_pattern_[s] >= npatt_)
          fail(1, "site_to_pattern: site %zu maps to pattern %i, not one of 0 .. %i\n", s, site_to_pattern_[s],
               npatt_ - 1);
      has_sites_ = true;
    }
    if (threads < 0) fail(1, "threads: 0 (every CPU) or a positive number is needed, not %i\n", threads);

    EvaluatorModel model;
    model.nchar = kStates;
    model.ntaxa = ntaxa_;
    model.npatt = npatt_;
    model.patterns = patterns;
    model.pattern_count = counts;
    model.utreec = std::span<const double>(table.data(), static_cast<std::size_t>(table.size()));
    model.nclass = nclass_;
    model.ncatG = ncat;
    model.exchange = exchange;
    model.nodefreqs = std::span<const double>(freqs.data(), static_cast<std::size_t>(freqs.size()));
    model.weights = weights;
    model.alpha = alpha;
    EvaluatorOptions options;
    options.threads = threads;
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
    for (int v = 0; v < 2 * ntaxa_ - 2; ++v) check_length(v, b.data()[v]);
    locked([&](Evaluator& e) {
      e.set_branch_lengths(std::span<const double>(b.data(), static_cast<std::size_t>(b.size())));
      return 0;
    });
  }
  void set_branch_length(int v, double length) {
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
    return new_double_array({nclass_, 2 * ntaxa_ - 1, kStates}, f.data());
  }
  void set_node_freqs(py::handle value) {
    const DoubleArray f = double_array(value, "node_freqs", {nclass_, 2 * ntaxa_ - 1, kStates});
    check_node_freq_values(nclass_, ntaxa_, f.data());
    locked([&](Evaluator& e) {
      e.set_node_freqs(std::span<const double>(f.data(), static_cast<std::size_t>(f.size())));
      return 0;
    });
  }
  void set_node_freq(int c, int v, py::handle value) {
    if (c < 0 || c >= nclass_) fail(1, "class %i does not exist (classes 0 .. %i)\n", c, nclass_ - 1);
    if (v < 0 || v > 2 * ntaxa_ - 2) fail(1, "node %i does not exist (nodes 0 .. %i)\n", v, 2 * ntaxa_ - 2);
    const DoubleArray f = double_array(value, "freqs", {kStates});
    // The whole block with this one vector changed, checked as a freqfile.
    std::vector<double> all;
    locked([&](Evaluator& e) {
      all.assign(e.node_freqs().begin(), e.node_freqs().end());
      return 0;
    });
    std::copy(f.data(), f.data() + kStates,
              all.begin() + (static_cast<std::ptrdiff_t>(c) * (2 * ntaxa_ - 1) + v) * kStates);
    check_node_freq_values(nclass_, ntaxa_, all.data());
    locked([&](Evaluator& e) {
      e.set_node_freq(c, v, std::span<const double>(f.data(), kStates));
      return 0;
    });
  }

  PyEvaluation evaluate(py::handle gradient) {
    const int mode = gradient_mode_of(gradient);
    double lnl = 0.0;
    std::vector<double> pattern_lnl, grad;
    locked([&](Evaluator& e) {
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
      for (py::ssize_t k = 0; k < nsite; ++k) s[k] = pattern_lnl[static_cast<std::size_t>(site_to_pattern_[k])];
      out.site_lnl = sites;
    }
    out.gradient = out.branch_gradient = out.alpha_gradient = out.weight_gradient = py::none();
    if (mode > 0) {
      out.gradient = new_double_array({static_cast<py::ssize_t>(grad.size())}, grad.data());
      out.branch_gradient = new_double_array({2 * ntaxa_ - 2}, grad.data() + branch_slot(0));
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
  std::mutex mutex_;
};

}  // namespace

void bind_evaluator(py::module_& m) {
  py::class_<PyEvaluation>(m, "Evaluation", "The result of Evaluator.evaluate.")
      .def_readonly("lnl", &PyEvaluation::lnl,
                    "S = sum_i n_i ln L_i + N (1 - sum_c w_c): the log-likelihood (the last term vanishes when the\n"
                    "weights sum to 1), bit for bit the number lnlprof -n prints for the same inputs.")
      .def_readonly("mode", &PyEvaluation::mode, "The gradient mode evaluated: 0 none, 1 branches, 2 + alpha, 3 + weights.")
      .def_readonly("pattern_lnl", &PyEvaluation::pattern_lnl, "float64 (npatt,): ln L_i of every pattern.")
      .def_readonly("site_lnl", &PyEvaluation::site_lnl,
                    "float64 (nsite,): ln L of every site (the values of lnlprof -l), or None when the evaluator was\n"
                    "made without site_to_pattern.")
      .def_readonly("gradient", &PyEvaluation::gradient,
                    "float64 (2 ntaxa - 1 + nclass,): dS/db_v for v = 0 .. 2 ntaxa - 3 (the branch above node v), then\n"
                    "dS/dalpha, then dS/dw_c; slots the mode does not fill are 0.  None for mode 0.")
      .def_readonly("branch_gradient", &PyEvaluation::branch_gradient, "float64 (2 ntaxa - 2,): dS/db_v, or None.")
      .def_readonly("alpha_gradient", &PyEvaluation::alpha_gradient,
                    "dS/dalpha (float; the rates' alpha derivative as a forward difference with step 1e-6), or None.")
      .def_readonly("weight_gradient", &PyEvaluation::weight_gradient, "float64 (nclass,): dS/dw_c, or None.")
      .def("__repr__", [](const PyEvaluation& e) {
        return "<lnlprof.Evaluation lnl=" + strprintf("%.16e", e.lnl) + " mode=" + std::to_string(e.mode) + ">";
      });

  py::class_<PyEvaluator>(m, "Evaluator",
                          "The mixture log-likelihood of site patterns on a rooted tree, evaluated many times.\n\n"
                          "Evaluator(patterns, counts, table, node_freqs, weights=None, alpha=1.0, exchange=\"LG\",\n"
                          "          ncat=4, threads=0, site_to_pattern=None)\n\n"
                          "  patterns         integer (ntaxa, npatt): state codes, as from site_patterns\n"
                          "  counts           integer (npatt,): sites per pattern\n"
                          "  table            float (ntaxa - 1, 4): the tree table; its branch lengths are the start\n"
                          "  node_freqs       float (nclass, 2 ntaxa - 1, 20): class, node, amino acid; non-root\n"
                          "                   vectors are normalised inside (the array given is never changed),\n"
                          "                   root vectors are the root distributions, used as given\n"
                          "  weights          float (nclass,), used as given; None: 1/nclass each (as lnlprof)\n"
                          "  alpha            gamma shape of the ncat equally likely rate categories\n"
                          "  exchange         \"LG\", \"JTT\", \"WAG\" or a float (20, 20) matrix\n"
                          "  threads          worker threads of every evaluation; 0: every CPU of the process\n"
                          "  site_to_pattern  integer (nsite,), as from site_patterns: gives Evaluation.site_lnl\n\n"
                          "Node v (0 .. 2 ntaxa - 2) is numbered as in the tree table: tips 0 .. ntaxa - 1 in\n"
                          "alignment order, node ntaxa + r described by table row r, the root 2 ntaxa - 2.\n"
                          "Results do not depend on threads, bit for bit.  Calls on one evaluator from several\n"
                          "Python threads run one after the other; evaluations release the GIL.")
      .def(py::init<py::handle, py::handle, py::handle, py::handle, py::handle, double, py::handle, int, int,
                    py::handle>(),
           py::arg("patterns"), py::arg("counts"), py::arg("table"), py::arg("node_freqs"),
           py::arg("weights") = py::none(), py::arg("alpha") = 1.0, py::arg("exchange") = "LG", py::arg("ncat") = 4,
           py::arg("threads") = 0, py::arg("site_to_pattern") = py::none())
      .def_property_readonly("ntaxa", &PyEvaluator::ntaxa)
      .def_property_readonly("npatt", &PyEvaluator::npatt)
      .def_property_readonly("nclass", &PyEvaluator::nclass)
      .def_property_readonly("ncat", &PyEvaluator::ncat)
      .def_property_readonly("threads", &PyEvaluator::threads)
      .def_property_readonly("nsite_total", &PyEvaluator::total_sites, "N, the sum of the pattern counts.")
      .def_property("alpha", &PyEvaluator::alpha, &PyEvaluator::set_alpha, "The gamma shape.")
      .def_property("weights", &PyEvaluator::weights, &PyEvaluator::set_weights,
                    "float64 (nclass,): the class weights (a copy; assign an array to change them).")
      .def_property("branch_lengths", &PyEvaluator::branch_lengths, &PyEvaluator::set_branch_lengths,
                    "float64 (2 ntaxa - 2,): entry v is the length of the branch above node v (a copy; assign an\n"
                    "array to change them).")
      .def_property("node_freqs", &PyEvaluator::node_freqs, &PyEvaluator::set_node_freqs,
                    "float64 (nclass, 2 ntaxa - 1, 20): the node frequencies as given, not normalised (a copy;\n"
                    "assign an array to change them).")
      .def_property_readonly("table", &PyEvaluator::table, "float64 (ntaxa - 1, 4): the tree table with the current lengths.")
      .def("set_branch_length", &PyEvaluator::set_branch_length, py::arg("node"), py::arg("length"),
           "Sets the length of the branch above one node.")
      .def("set_node_freq", &PyEvaluator::set_node_freq, py::arg("cls"), py::arg("node"), py::arg("freqs"),
           "Sets the frequency vector (20 values) of one class and node.")
      .def("evaluate", &PyEvaluator::evaluate, py::arg("gradient") = false,
           "Evaluates S and the pattern (and site) log-likelihoods; gradient=True (or \"all\", 3) adds every\n"
           "derivative, \"branches\" (1) the branch lengths' only, \"alpha\" (2) those and alpha's.  The GIL is\n"
           "released during the computation.  Returns an Evaluation.");
}

}  // namespace lnl::python
