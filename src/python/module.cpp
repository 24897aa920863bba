// The Python module lnlprof: the file formats, the exchangeabilities and the
// mixture log-likelihood with its gradient, on NumPy arrays.
#include "bindings.hpp"
#include "convert.hpp"

PYBIND11_MODULE(lnlprof, m) {
  m.doc() =
      "The mixture log-likelihood of lnlprof on NumPy arrays: readers and writers of its files, the\n"
      "evaluator (log-likelihood, site log-likelihoods and gradient), the exchangeability matrices.\n"
      "Node numbers are those of the tree table: tips 0 .. ntaxa-1 in alignment order, internal node\n"
      "ntaxa + r described by table row r, the root 2 ntaxa - 2 in the last row.  Every error is\n"
      "lnlprof.Error, with the message and exit status of the programs.";
  m.attr("__version__") = LNL_VERSION;
  lnl::python::register_error(m);
  lnl::python::bind_formats(m);
  lnl::python::bind_evaluator(m);
  // HAVE_FIT: Evaluator.fit exists (the module was built with the fit library).
#ifdef LNL_PYTHON_FIT
  lnl::python::bind_fit(m);
  m.attr("HAVE_FIT") = true;
#else
  m.attr("HAVE_FIT") = false;
#endif
}
