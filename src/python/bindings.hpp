// The parts of the module, each defined in its own file.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

namespace lnl::python {

namespace py = pybind11;

void bind_formats(py::module_& m);
void bind_evaluator(py::module_& m);
void bind_fit(py::module_& m);  // after bind_evaluator: adds Evaluator.fit

// The exchangeability matrix of a name ("LG", "JTT", "WAG"), 20 x 20.
std::vector<double> exchangeability_matrix(const std::string& name);

}  // namespace lnl::python
