/*
 * Carries values between Python and C++: arrays, text, name tables, files and errors. Incoming
 * arrays pass through checked_array for their shape, then have their dtype tested before being
 * converted, so a wrong kind of number is refused rather than cast. Text crosses as Latin-1, one
 * byte per character, in both directions. Bad input is reported through fail, whose Error the
 * translator set up by register_error turns into a Python exception.
 */
#include "convert.hpp"

#include <climits>
#include <cstring>

#include "formats/alignment.hpp"
#include "support/error.hpp"

namespace lnl::python {

namespace {

// Formats a shape as Python prints a tuple, for error messages: {kAnySize, 20} gives "(n, 20)",
// and a single dimension of 3 gives "(3,)" with the trailing comma.
std::string shape_text(const std::vector<py::ssize_t>& shape) {
  std::string text = "(";
  for (std::size_t k = 0; k < shape.size(); ++k) {
    if (k > 0) text += ", ";
    text += shape[k] == kAnySize ? std::string("n") : std::to_string(shape[k]);
  }
  if (shape.size() == 1) text += ",";
  return text + ")";
}

std::vector<py::ssize_t> shape_of(const py::array& a) {
  return std::vector<py::ssize_t>(a.shape(), a.shape() + a.ndim());
}

// `value` as a NumPy array (lists and scalars converted), with its shape
// checked.
py::array checked_array(py::handle value, const char* what, const std::vector<py::ssize_t>& shape) {
  py::array a = py::array::ensure(value);
  if (!a) fail(1, "%s: not convertible to an array\n", what);
  const std::vector<py::ssize_t> actual = shape_of(a);
  bool ok = actual.size() == shape.size();
  // The rank is compared first, so actual[k] stays in range; kAnySize accepts whatever length is
  // found there.
  for (std::size_t k = 0; ok && k < shape.size(); ++k) ok = shape[k] == kAnySize || shape[k] == actual[k];
  if (!ok)
    fail(1, "%s: an array of shape %s is needed, not %s\n", what, shape_text(shape).c_str(),
           shape_text(actual).c_str());
  return a;
}

// T is the 64-bit type of the same signedness as the source, so the conversion loses nothing
// before the range test. The c_style flag gives contiguous row-major data, which lets strided or
// transposed input be read by flat index.
template <typename T>
void copy_checked_ints(const py::array& a, std::vector<int>& out, const char* what) {
  const auto converted = py::array_t<T, py::array::c_style | py::array::forcecast>::ensure(a);
  if (!converted) fail(1, "%s: not convertible to integers\n", what);
  const T* data = converted.data();
  out.resize(static_cast<std::size_t>(converted.size()));
  for (std::size_t i = 0; i < out.size(); ++i) {
    const T v = data[i];
    // INT_MAX is cast to T so that both sides have the same type. The lower bound is tested for
    // signed T only, since INT_MIN would wrap to a huge value in an unsigned one.
    if (v > static_cast<T>(INT_MAX) || (std::is_signed_v<T> && v < static_cast<T>(INT_MIN)))
      fail(1, "%s: value %lld at flat index %zu is outside the range of int\n", what, static_cast<long long>(v), i);
    out[i] = static_cast<int>(v);
  }
}

}  // namespace

// Creates the exception class, hands the new reference to the module and installs the translator.
// Exceptions other than Error leave the translator's try block uncaught, which is how pybind11
// passes them on to the next translator.
void register_error(py::module_& m) {
  PyObject* type = PyErr_NewExceptionWithDoc(
      "lnlprof.Error",
      "An error of the lnlprof library: the message a program of lnlprof would print (attribute\n"
      "message, with its line feed where the program prints one) and the exit status it would end\n"
      "with (attribute status: 1 for input errors, 255 for numerical errors).  str() is the message\n"
      "without its final line feed.",
      PyExc_Exception, nullptr);
  if (type == nullptr) throw py::error_already_set();
  m.add_object("Error", py::reinterpret_steal<py::object>(type));

  // The translator keeps no state: it finds the class on the module.
  py::register_exception_translator([](std::exception_ptr thrown) {
    try {
      if (thrown) std::rethrow_exception(thrown);
    } catch (const Error& e) {
      std::string text = e.message();
      // Only one line feed is dropped, for str(); the message attribute below keeps the full text.
      if (!text.empty() && text.back() == '\n') text.pop_back();
      try {
        py::object cls = py::module_::import("lnlprof").attr("Error");
        py::object instance = cls(from_latin1(text));
        instance.attr("message") = from_latin1(e.message());
        instance.attr("status") = e.status();
        PyErr_SetObject(cls.ptr(), instance.ptr());
      } catch (py::error_already_set& inner) {
        // If the import or the construction fails, that Python error is raised instead, because a
        // C++ exception must not be lost here without a Python error set.
        inner.restore();
      }
    }
  });
}

DoubleArray double_array(py::handle value, const char* what, const std::vector<py::ssize_t>& shape) {
  const py::array a = checked_array(value, what, shape);
  // The kind is read before conversion, because casting to float64 could otherwise accept booleans
  // or numeric strings. Integers are let through.
  const char kind = a.dtype().kind();
  if (kind != 'f' && kind != 'i' && kind != 'u')
    fail(1, "%s: an array of real numbers is needed, not of dtype %s\n", what,
           std::string(py::str(a.dtype())).c_str());
  auto converted = DoubleArray::ensure(a);
  if (!converted) fail(1, "%s: not convertible to float64\n", what);
  return converted;
}

// Returns the values flattened in row-major order; actual_shape, when given, receives the lengths
// found for the kAnySize dimensions. It is filled before the empty-array return, so callers can
// rely on it there too.
std::vector<int> int_array(py::handle value, const char* what, const std::vector<py::ssize_t>& shape,
                           std::vector<py::ssize_t>* actual_shape) {
  const py::array a = checked_array(value, what, shape);
  if (actual_shape != nullptr) *actual_shape = shape_of(a);
  const char kind = a.dtype().kind();
  std::vector<int> out;
  if (a.size() == 0) return out;  // an empty list has dtype float64
  // Signed and unsigned input take separate paths: a uint64 above the signed 64-bit range would
  // turn negative in a long long and slip past the upper bound.
  if (kind == 'i') copy_checked_ints<long long>(a, out, what);
  else if (kind == 'u') copy_checked_ints<unsigned long long>(a, out, what);
  else
    fail(1, "%s: an array of integers is needed, not of dtype %s\n", what, std::string(py::str(a.dtype())).c_str());
  return out;
}

// The result owns a copy, so data may be released afterwards. It must hold as many values as the
// product of shape, in row-major order; with a zero dimension it is not read.
py::array_t<double> new_double_array(const std::vector<py::ssize_t>& shape, const double* data) {
  py::array_t<double> a(shape);
  if (a.size() > 0) std::memcpy(a.mutable_data(), data, static_cast<std::size_t>(a.size()) * sizeof(double));
  return a;
}

py::array_t<int> new_int_array(const std::vector<py::ssize_t>& shape, const int* data) {
  py::array_t<int> a(shape);
  if (a.size() > 0) std::memcpy(a.mutable_data(), data, static_cast<std::size_t>(a.size()) * sizeof(int));
  return a;
}

std::string latin1(py::handle text, const char* what) {
  // A bytes object passes unchanged, whatever its encoding.
  if (py::isinstance<py::bytes>(text)) return std::string(py::reinterpret_borrow<py::bytes>(text));
  if (!py::isinstance<py::str>(text)) fail(1, "%s: a str is needed\n", what);
  PyObject* bytes = PyUnicode_AsLatin1String(text.ptr());
  if (bytes == nullptr) {
    // The pending Python encoding error is cleared so that the Error thrown next is the only one
    // reported.
    PyErr_Clear();
    fail(1, "%s: only characters of Latin-1 (one byte each) can be written\n", what);
  }
  return std::string(py::reinterpret_steal<py::bytes>(bytes));
}

py::str from_latin1(const std::string& bytes) {
  PyObject* s = PyUnicode_DecodeLatin1(bytes.data(), static_cast<py::ssize_t>(bytes.size()), nullptr);
  if (s == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

// Builds fixed-width records, one per name: padded with blanks up to kNameLength, then a
// terminating NUL. Longer names are refused, not cut.
std::vector<char> names_table(const std::vector<std::string>& names, const char* what) {
  std::vector<char> table(names.size() * kNameStride, ' ');
  for (std::size_t t = 0; t < names.size(); ++t) {
    if (names[t].size() > static_cast<std::size_t>(kNameLength))
      fail(1, "%s: name %zu has %zu characters; at most %i fit\n", what, t, names[t].size(), kNameLength);
    std::memcpy(table.data() + t * kNameStride, names[t].data(), names[t].size());
    table[t * kNameStride + kNameLength] = '\0';
  }
  return table;
}

py::list names_list(const std::vector<char>& table, int ntaxa) {
  py::list names;
  for (int t = 0; t < ntaxa; ++t) {
    std::string name(table.data() + static_cast<std::size_t>(t) * kNameStride, kNameLength);
    // Trailing blanks are taken as padding, so a name that ended in blanks does not get them back.
    // "ab" followed by blanks has end 1 and is resized to 2; an all-blank record gives an empty
    // name.
    const std::size_t end = name.find_last_not_of(' ');
    name.resize(end == std::string::npos ? 0 : end + 1);
    names.append(from_latin1(name));
  }
  return names;
}

File open_file(py::handle path, const char* mode, const char* role) {
  // os.fsencode accepts str, bytes and path objects, and raises a Python TypeError for anything
  // else.
  const py::object fspath = py::module_::import("os").attr("fsencode")(path);
  const std::string bytes = py::reinterpret_borrow<py::bytes>(fspath);
  // fopen would stop at an embedded NUL and open a different, shorter path.
  if (bytes.find('\0') != std::string::npos) fail(1, "%s not available\n", role);
  File f(std::fopen(bytes.c_str(), mode));
  if (!f) fail(1, "%s not available\n", role);
  return f;
}

void finish_writing(File& file, const char* role) {
  // The error flag has to be read while the stream is still open. fclose flushes what is buffered,
  // so a full disk may show up only in its result; release() gives up ownership first, so the
  // stream is not closed twice.
  const bool failed = std::ferror(file.get()) != 0;
  const int closed = std::fclose(file.release());
  if (failed || closed != 0) fail(1, "%s: write failed\n", role);
}

}  // namespace lnl::python
