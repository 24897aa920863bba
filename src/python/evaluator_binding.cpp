// lnlprof.Evaluator: lnl::Evaluator on NumPy arrays.  The computation runs
// without the GIL; one mutex per object serialises the calls on it (the
// library object is not for concurrent use), so two Python threads evaluate
// two evaluators at once, and the same evaluator one call after the other.
#include "evaluator_object.hpp"

namespace lnl::python {

// Registers two Python classes: a read-only result record, and the evaluator that produces it. The
// evaluator's constructor arguments arrive mostly as raw Python handles, are checked and converted
// inside PyEvaluator, and are then held by the library object; evaluate hands back a freshly
// filled Evaluation. Getters give copies and setters pass the whole new value through the checks,
// so Python has no direct view of the evaluator's state. The function must run before bind_fit,
// which looks the Evaluator class up on the same module to add a method to it.
void bind_evaluator(py::module_& m) {
  // Registered ahead of Evaluator so that the signature pybind11 generates for evaluate can show
  // the Python class name. No init is defined, so Python code cannot construct an Evaluation
  // itself; it only receives one from evaluate. The array members are Python objects held by the
  // struct, so reading an attribute twice gives the same array object, not a new copy. Read-only
  // applies to the attributes, which cannot be rebound.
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
        // Sixteen digits after the point make seventeen significant digits, which is enough to
        // recover the exact double from the text: -1234.5 shows as -1.2345000000000000e+03. The
        // arrays are left out, so the text stays short for a large alignment.
        return "<lnlprof.Evaluation lnl=" + strprintf("%.16e", e.lnl) + " mode=" + std::to_string(e.mode) + ">";
      });

  // The ten types in py::init, the ten py::arg entries and the parameters of the PyEvaluator
  // constructor are matched by position, so a new argument has to go into all three at the same
  // place. Handles accept any Python object, which leaves the refusal and its message to the
  // constructor, while alpha, ncat and threads are converted by pybind11 first. No call guard
  // releases the GIL here: the methods check arguments and build arrays around the computation,
  // which needs the GIL, so PyEvaluator releases it only around the library call.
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
