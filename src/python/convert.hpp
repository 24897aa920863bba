// Conversions between Python objects and the library's flat arrays, shared by
// the bindings: checked NumPy arrays, names, files opened by path, and the
// one exception class that carries lnl::Error into Python.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace lnl::python {

namespace py = pybind11;

// Bad arguments are refused as the library refuses bad input: with
// lnl::Error(1, message) (lnl::fail), which reaches Python as lnlprof.Error.

// Defines lnlprof.Error on the module and turns every lnl::Error thrown
// through the bindings into it (attributes message and status).
void register_error(py::module_& m);

// A dimension of any size in an expected shape.
inline constexpr py::ssize_t kAnySize = -1;

// `value` as a C-contiguous float64 array of the given shape (kAnySize
// matches any size).  Numbers of other real dtypes, lists and non-contiguous
// arrays are converted (copied); anything else, and a different shape, is
// refused naming `what`.
using DoubleArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

DoubleArray double_array(py::handle value, const char* what,
                         const std::vector<py::ssize_t>& shape);

// `value` as ints (C order) of the given shape: integer dtypes only, every
// value within the range of int.
std::vector<int> int_array(py::handle value, const char* what, const std::vector<py::ssize_t>& shape,
                           std::vector<py::ssize_t>* actual_shape = nullptr);

// A new float64 / int32 array of the given shape holding a copy of data.
py::array_t<double> new_double_array(const std::vector<py::ssize_t>& shape, const double* data);
py::array_t<int> new_int_array(const std::vector<py::ssize_t>& shape, const int* data);

// The names table of the library (11 bytes a taxon, blank-padded to 10
// characters) from Python strings, and back (trailing blanks removed).
// Strings are encoded and decoded as Latin-1: one character per byte.
std::vector<char> names_table(const std::vector<std::string>& names, const char* what);
py::list names_list(const std::vector<char>& table, int ntaxa);
std::string latin1(py::handle text, const char* what);
py::str from_latin1(const std::string& bytes);

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f != nullptr) std::fclose(f);
  }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Opens `path` (str or os.PathLike); on failure throws lnl::Error(1,
// "<role> not available\n"), the message of lnlprof.
File open_file(py::handle path, const char* mode, const char* role);

// Flushes and closes a written file, throwing "<role>: write failed\n" when
// any write failed.
void finish_writing(File& file, const char* role);

}  // namespace lnl::python
