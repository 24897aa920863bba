// Evaluator.fit: the maximum-likelihood fit of lnlfit (lnl::fit_mixture) on
// the evaluator, without the GIL; the progress callback runs with it.
#include <cmath>
#include <string>
#include <vector>

#include "evaluator_object.hpp"
#include "fit/fit.hpp"

namespace lnl::python {

namespace {

// Adds a fit method to the Evaluator class already on the module and gives its outcome as a
// read-only FitResult. The call parses the groups to hold, runs the search under the evaluator's
// mutex without the GIL, and then, with the GIL back, copies the library's result into Python
// objects and derives the information criteria. The progress callback is the one step during the
// search that takes the GIL again. The search works on the evaluator itself, so its state
// afterwards is the fitted point and not the start.
struct PyFitResult {
  double start_lnl = 0.0, lnl = 0.0, alpha = 0.0, projected_gradient = 0.0, aic = 0.0, aicc = 0.0, bic = 0.0;
  int iterations = 0, evaluations = 0, free_parameters = 0;
  long long nsite_total = 0;
  bool converged = false;
  std::string stop;
  py::object weights, table, branch_lengths, pattern_lnl, site_lnl;
};

// Turns a str or any iterable of str into flags; repeated names do no harm, as each just sets its
// flag again.
FitFixed fixed_groups(py::handle fix) {
  std::vector<std::string> groups;
  auto add = [&](const std::string& text) {
    std::size_t at = 0;
    // "branches,alpha" has 14 characters: the comma at 8 ends the first group, the second runs
    // from 9 to 14, and at = 15 stops the loop. A text without a comma gives one group, because
    // min turns npos into the length. An empty text or a trailing comma gives an empty group,
    // which is skipped below.
    while (at <= text.size()) {
      const std::size_t end = std::min(text.find(',', at), text.size());
      groups.push_back(text.substr(at, end - at));
      at = end + 1;
    }
  };
  // Tested first because a str is itself iterable and would otherwise be taken apart into single
  // characters.
  if (py::isinstance<py::str>(fix)) add(fix.cast<std::string>());
  else
    for (py::handle g : fix) {
      if (!py::isinstance<py::str>(g)) fail(1, "fix: \"branches\", \"alpha\" or \"weights\" is needed\n");
      add(g.cast<std::string>());
    }
  FitFixed fixed;
  for (const std::string& g : groups) {
    if (g == "branches") fixed.branches = true;
    else if (g == "alpha") fixed.alpha = true;
    else if (g == "weights") fixed.weights = true;
    else if (!g.empty()) fail(1, "fix: \"branches\", \"alpha\" or \"weights\" is needed, not \"%s\"\n", g.c_str());
  }
  return fixed;
}

PyFitResult fit(PyEvaluator& self, py::handle fix, int max_iterations, py::object progress) {
  FitOptions options;
  options.fixed = fixed_groups(fix);
  if (max_iterations < 1) fail(1, "max_iterations: at least 1 is needed, not %i\n", max_iterations);
  options.max_iterations = max_iterations;
  // Every iteration: Python's signals (Ctrl-C ends the fit with
  // KeyboardInterrupt), then the callback, with the GIL.
  options.progress = [&progress](const FitProgress& p) {
    // The search runs inside with_evaluator, where the GIL has been released, so it must be taken
    // before any Python call, the test for None included. The evaluator's mutex stays held while
    // the callback runs.
    py::gil_scoped_acquire gil;
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    if (!progress.is_none()) {
      py::dict d;
      d["iteration"] = p.iteration;
      d["lnl"] = p.lnl;
      d["change"] = p.change;
      d["projected_gradient"] = p.projected_gradient;
      d["seconds"] = p.seconds;
      progress(d);
    }
  };
  FitResult r;
  std::vector<double> lengths;
  long long total = 0;
  // Lengths and site total are read under the same lock as the search, so no other thread can
  // change the evaluator between the fit and the copies.
  self.with_evaluator([&](Evaluator& e) {
    r = fit_mixture(e, options);
    lengths.assign(e.branch_lengths().begin(), e.branch_lengths().end());
    total = e.total_sites();
    return 0;
  });
  const int ntaxa = self.ntaxa();
  PyFitResult out;
  out.start_lnl = r.start_lnl;
  out.lnl = r.lnl;
  out.alpha = r.alpha;
  out.iterations = r.iterations;
  out.evaluations = r.evaluations;
  out.free_parameters = r.free_parameters;
  out.projected_gradient = r.projected_gradient;
  out.converged = r.converged;
  out.stop = r.stop;
  out.nsite_total = total;
  // The criteria as lnlfit prints them, N the number of sites.
  const int k = r.free_parameters;
  const double n = static_cast<double>(total);
  out.aic = 2.0 * k - 2.0 * r.lnl;
  // With k = 10, n = 50 and lnl = -100, aic is 220 and the correction 2 * 10 * 11 / 39 = 5.64, so
  // aicc is 225.64. At n = 11 the divisor would be 0; there and below, the result is infinity.
  out.aicc = n - k - 1.0 > 0.0 ? out.aic + 2.0 * k * (k + 1.0) / (n - k - 1.0) : HUGE_VAL;
  out.bic = k * std::log(n) - 2.0 * r.lnl;
  out.weights = new_double_array({static_cast<py::ssize_t>(r.weights.size())}, r.weights.data());
  out.table = new_double_array({ntaxa - 1, 4}, r.utreec.data());
  out.branch_lengths = new_double_array({2 * ntaxa - 2}, lengths.data());
  out.pattern_lnl = new_double_array({static_cast<py::ssize_t>(r.pattern_lnl.size())}, r.pattern_lnl.data());
  out.site_lnl = py::none();
  if (const std::vector<int>* map = self.site_to_pattern()) {
    py::array_t<double> sites(static_cast<py::ssize_t>(map->size()));
    double* s = sites.mutable_data();
    // The map's entries were checked against the number of patterns when the evaluator was
    // constructed. The index is called k2 because k already holds the number of free parameters.
    for (std::size_t k2 = 0; k2 < map->size(); ++k2) s[k2] = r.pattern_lnl[static_cast<std::size_t>((*map)[k2])];
    out.site_lnl = sites;
  }
  return out;
}

}  // namespace

void bind_fit(py::module_& m) {
  py::class_<PyFitResult>(m, "FitResult", "The result of Evaluator.fit: the fitted point and lnlfit's summary.")
      .def_readonly("start_lnl", &PyFitResult::start_lnl, "S at the start point as given.")
      .def_readonly("lnl", &PyFitResult::lnl, "S at the fitted point, the weights normalised (lnlfit's first number).")
      .def_readonly("alpha", &PyFitResult::alpha)
      .def_readonly("weights", &PyFitResult::weights, "float64 (nclass,): the fitted weights, normalised.")
      .def_readonly("table", &PyFitResult::table, "float64 (ntaxa - 1, 4): the tree table with the fitted lengths.")
      .def_readonly("branch_lengths", &PyFitResult::branch_lengths, "float64 (2 ntaxa - 2,): by node, as Evaluator.")
      .def_readonly("pattern_lnl", &PyFitResult::pattern_lnl)
      .def_readonly("site_lnl", &PyFitResult::site_lnl, "The values of lnlfit -l, or None without site_to_pattern.")
      .def_readonly("iterations", &PyFitResult::iterations)
      .def_readonly("evaluations", &PyFitResult::evaluations)
      .def_readonly("k", &PyFitResult::free_parameters,
                    "Free parameters: 2 ntaxa - 2 branch lengths, alpha, nclass - 1 weights, less the groups held.")
      .def_readonly("nsite_total", &PyFitResult::nsite_total, "N, the number of sites.")
      .def_readonly("aic", &PyFitResult::aic)
      .def_readonly("aicc", &PyFitResult::aicc)
      .def_readonly("bic", &PyFitResult::bic)
      .def_readonly("projected_gradient", &PyFitResult::projected_gradient,
                    "The largest projected gradient component at the fitted point.")
      .def_readonly("converged", &PyFitResult::converged)
      .def_readonly("stop", &PyFitResult::stop, "Why the search ended.")
      .def("__repr__", [](const PyFitResult& r) {
        return "<lnlprof.FitResult lnl=" + strprintf("%.6f", r.lnl) + " k=" + std::to_string(r.free_parameters) +
               " " + r.stop + ">";
      });

  // The class must already be on the module, or this lookup throws. The borrowed handle refers to
  // the same class object, so the method appears on evaluators wherever they were created.
  auto evaluator = py::reinterpret_borrow<py::class_<PyEvaluator>>(m.attr("Evaluator"));
  // The empty tuple as the default of fix holds no group, so everything that can be fitted is.
  evaluator.def("fit", &fit, py::arg("fix") = py::tuple(), py::arg("max_iterations") = kDefaultMaxIterations,
                py::arg("progress") = py::none(),
                "The fit of lnlfit from the evaluator's current values: every branch length, alpha and the class\n"
                "weights by maximum likelihood (bounded L-BFGS on the analytic gradient), the node frequencies\n"
                "held.  fix: groups held as they are (\"branches\", \"alpha\", \"weights\"; a list or a comma-\n"
                "separated str).  progress(dict) is called at every iteration.  Leaves the evaluator at the\n"
                "fitted point (weights normalised) and returns a FitResult.  The search runs without the GIL.");
}

}  // namespace lnl::python
