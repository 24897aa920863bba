// Readers and writers of the file formats, on NumPy arrays and plain Python
// objects.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bindings.hpp"
#include "convert.hpp"
#include "formats/alignment.hpp"
#include "formats/alignment_writer.hpp"
#include "formats/newick.hpp"
#include "formats/newick_writer.hpp"
#include "formats/numeric_files.hpp"
#include "formats/patterns.hpp"
#include "formats/utreec.hpp"
#include "models/exchangeability.hpp"
#include "support/error.hpp"

namespace lnl::python {

namespace {

// Moves alignments, tree tables, Newick trees, node frequencies and class weights between files
// and NumPy arrays or Python lists. A reader checks the sizes it is given, opens the file, lets
// the library parse it into a plain vector and returns a new array. A writer converts and checks
// all of its input before opening the file, because opening for writing empties an existing one,
// and ends with finish_writing so that a failed write is reported. The exchangeability matrices
// are here as well, because both the module function and the evaluator's constructor need them by
// name.
constexpr int kStates = 20;

// Runs before sizes such as 2 ntaxa - 1 are worked out and before the file is opened, so a bad
// count is reported as such and not as a fault of the file.
void check_counts(int nclass, int ntaxa) {
  if (nclass < 1) fail(1, "nclass: at least 1 class is needed, not %i\n", nclass);
  if (ntaxa < 2) fail(1, "ntaxa: at least 2 taxa are needed, not %i\n", ntaxa);
}

// The whole contents of a file, so that it can be read more than once (a
// pipe included).
std::string slurp(py::handle path, const char* role) {
  File f = open_file(path, "rb", role);
  std::string bytes;
  char buffer[1 << 16];
  // fread returns 0 both at the end of the file and on an error, so the loop alone cannot tell
  // them apart; the ferror test after it does. Counting bytes instead of looking for a terminator
  // keeps zero bytes in the data.
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f.get())) > 0;) bytes.append(buffer, n);
  if (std::ferror(f.get()) != 0) fail(1, "%s: read failed\n", role);
  return bytes;
}

// A read stream over bytes held in memory.
File memory_stream(std::string& bytes) {
  // fmemopen refuses a size of 0: an empty file is one byte 0xFF, which
  // the readers take as its end.
  if (bytes.empty()) bytes.push_back(static_cast<char>(0xFF));
  // The stream reads straight from the string's buffer and does not own it: bytes must outlive the
  // returned File and must not be resized while it is in use.
  File f(fmemopen(bytes.data(), bytes.size(), "r"));
  if (!f) fail(1, "not enough memory for this input\n");
  return f;
}

// Holds the same alignment in two forms: sequences has the characters as written, states the codes
// used for evaluation, with one row per taxon in both.
struct PyAlignment {
  int ntaxa = 0;
  int nsite = 0;
  py::list names;
  py::list sequences;
  py::array_t<int> states;
};

PyAlignment read_alignment(py::handle path) {
  // The characters as written, and the states as lnlprof codes them.
  std::string bytes = slurp(path, "seqfile");
  // Each reader consumes its stream, so each gets a new one over the same bytes. For an empty file
  // the first call adds the one end byte, and the second finds the string no longer empty and adds
  // nothing.
  File chars_stream = memory_stream(bytes);
  const CharAlignment chars = read_seqc(chars_stream.get());
  File coded_stream = memory_stream(bytes);
  const Alignment coded = read_seq(coded_stream.get());
  PyAlignment out;
  out.ntaxa = coded.ntaxa;
  out.nsite = coded.nsite;
  // Keeps a negative count from reaching the list and array sizes below.
  const int ntaxa = std::max(coded.ntaxa, 0);
  out.names = names_list(coded.names, ntaxa);
  // The characters lie row after row without separators: with 5 sites, taxon 2 starts at offset
  // 10. Both readers saw the same bytes, so the dimensions of the coded alignment serve for the
  // characters too.
  for (int t = 0; t < ntaxa; ++t)
    out.sequences.append(from_latin1(std::string(
        reinterpret_cast<const char*>(chars.chars.data()) + static_cast<std::size_t>(t) * coded.nsite,
        static_cast<std::size_t>(coded.nsite))));
  out.states = new_int_array({ntaxa, coded.nsite}, coded.states.data());
  return out;
}

void write_alignment(py::handle path, const py::iterable& names, const py::iterable& sequences) {
  std::vector<std::string> n, s;
  // The iterables are drained into vectors because the data is gone through twice, by the check
  // and by the writer, and a generator could be read only once.
  for (py::handle x : names) n.push_back(latin1(x, "names"));
  for (py::handle x : sequences) s.push_back(latin1(x, "sequences"));
  check_seq(n, s);  // before the file is created
  File f = open_file(path, "wb", "seqfile");
  write_seq(f.get(), n, s);
  // Closing through the File destructor would ignore the result of fclose, so data still buffered
  // could be lost without an error. This call reports it.
  finish_writing(f, "seqfile");
}

py::tuple site_patterns(py::handle states) {
  std::vector<py::ssize_t> shape;
  // int_array returns a vector of its own, so the work on s below does not alter the caller's
  // array.
  std::vector<int> s = int_array(states, "states", {kAnySize, kAnySize}, &shape);
  const int ntaxa = static_cast<int>(shape[0]);
  const int nsite = static_cast<int>(shape[1]);
  // Each dimension is bounded before the product is formed, so the multiplication cannot overflow
  // 64 bits. The narrowed ntaxa and nsite are used only after this test has passed.
  if (shape[0] > INT32_MAX || shape[1] > INT32_MAX || shape[0] * shape[1] > INT32_MAX)
    fail(1, "states: alignment of %zd taxa and %zd sites is too large\n", shape[0], shape[1]);
  // s is handed over as a writable buffer and read afterwards as ntaxa rows of npatt codes, so the
  // patterns are expected packed at its start. Three columns of which the first and third are
  // equal give npatt = 2, counts 2, 1 and the map 0, 1, 0.
  const SitePatterns p = make_site_patterns(ntaxa, nsite, s.data());
  return py::make_tuple(new_int_array({ntaxa, p.npatt}, s.data()), new_int_array({p.npatt}, p.pattern_count.data()),
                        new_int_array({nsite}, p.site_to_pattern.data()));
}

py::tuple newick_to_table(py::handle path, py::object names, py::object ntaxa_arg) {
  int ntaxa = 0;
  std::vector<char> table_names;
  // Decides which way the names flow: when given, they fix the number of each tip; otherwise the
  // table starts as zeros and the tree reader supplies them.
  const bool match = !names.is_none();
  if (match) {
    std::vector<std::string> n;
    for (py::handle x : names) n.push_back(latin1(x, "names"));
    ntaxa = static_cast<int>(n.size());
    // ntaxa is redundant when names are given, but a value that contradicts them is refused, not
    // ignored.
    if (!ntaxa_arg.is_none() && ntaxa_arg.cast<int>() != ntaxa)
      fail(1, "ntaxa: %i given with %i names\n", ntaxa_arg.cast<int>(), ntaxa);
    table_names = names_table(n, "names");
  } else {
    if (ntaxa_arg.is_none()) fail(1, "ntaxa: the number of taxa is needed when no names are given\n");
    ntaxa = ntaxa_arg.cast<int>();
    // Checked before the allocation below, whose size comes directly from the caller's number.
    if (ntaxa < 2 || ntaxa > (1 << 24)) fail(1, "ntaxa: between 2 and 16777216 taxa are needed, not %i\n", ntaxa);
    table_names.assign(static_cast<std::size_t>(ntaxa) * kNameStride, '\0');
  }
  // Needed for the route with names, where the list may hold no name or just one.
  if (ntaxa < 2) fail(1, "ntaxa: at least 2 taxa are needed, not %i\n", ntaxa);
  File f = open_file(path, "r", "treefile");
  // Four numbers for each of the ntaxa - 1 internal nodes: 4 taxa give 3 rows, 12 numbers.
  std::vector<double> table(4 * static_cast<std::size_t>(ntaxa - 1));
  const std::vector<std::string> labels = read_treecs(f.get(), ntaxa, table_names.data(), table.data(), match);
  py::list label_list;
  for (const std::string& l : labels) label_list.append(from_latin1(l));
  // table_names is read after the conversion, so the names returned follow the tip numbers of the
  // table in both modes.
  return py::make_tuple(new_double_array({ntaxa - 1, 4}, table.data()), names_list(table_names, ntaxa), label_list);
}

py::array_t<double> read_table(py::handle path, int ntaxa) {
  // Must come before the vector is sized: with ntaxa = 0 the row count of -1 would turn into a
  // huge unsigned number.
  if (ntaxa < 2) fail(1, "ntaxa: at least 2 taxa are needed, not %i\n", ntaxa);
  File f = open_file(path, "r", "utreecfile");
  std::vector<double> table(4 * static_cast<std::size_t>(ntaxa - 1));
  // The count of numbers read must be exactly 4 (ntaxa - 1), for example 12 for 4 taxa. Testing it
  // first keeps the unfilled zeros of a short file from being checked as if they were a tree.
  if (read_utreec(f.get(), ntaxa, table.data()) != 4 * (ntaxa - 1))
    fail(1, "utreecfile does not have enough entries ntaxa=%i\n", ntaxa);
  check_utreec(ntaxa, table.data(), "utreecfile");
  return new_double_array({ntaxa - 1, 4}, table.data());
}

void write_table(py::handle path, py::handle table_arg, py::object decimals) {
  const DoubleArray table = double_array(table_arg, "table", {kAnySize, 4});
  // A table has one row per internal node, one fewer than there are tips: 3 rows mean 4 taxa. An
  // empty table gives 1 and is refused by the next test.
  const int ntaxa = static_cast<int>(table.shape(0)) + 1;
  if (ntaxa < 2) fail(1, "table: at least one row is needed\n");
  check_utreec(ntaxa, table.data(), "table");
  // Seventeen significant digits are enough for any double to be read back unchanged.
  const char* format = "%i %i %.17g %.17g\n";
  // The format is settled before the file is opened, so an unsupported number of decimals leaves
  // an existing file untouched.
  if (!decimals.is_none()) {
    const int d = decimals.cast<int>();
    if (d == 10) format = kUtreecRowFormat;
    else if (d == 6) format = kRerootRowFormat;
    else fail(1, "decimals: 10 (as lnlprof and treeconv write), 6 (as reroot writes) or None (every digit)\n");
  }
  File f = open_file(path, "w", "utreecfile");
  write_utreec(f.get(), ntaxa, table.data(), format);
  finish_writing(f, "utreecfile");
}

void write_newick(py::handle path, py::handle table_arg, py::handle names_arg) {
  const DoubleArray table = double_array(table_arg, "table", {kAnySize, 4});
  const int ntaxa = static_cast<int>(table.shape(0)) + 1;
  if (ntaxa < 2) fail(1, "table: at least one row is needed\n");
  check_utreec(ntaxa, table.data(), "table");
  std::vector<std::string> names;
  for (py::handle x : names_arg) names.push_back(latin1(x, "names"));
  // Must match exactly, because tip i takes its name from position i of the list.
  if (names.size() != static_cast<std::size_t>(ntaxa))
    fail(1, "names: %zu names for a table of %i taxa\n", names.size(), ntaxa);
  // Characters that the Newick reader gives a meaning to, or drops, would
  // not read back as the same name.
  for (std::size_t t = 0; t < names.size(); ++t)
    if (names[t].empty() || names[t].find_first_of("(),:;[] \t\r\n") != std::string::npos)
      fail(1, "names: name %zu is empty or holds a character of the Newick syntax or a blank\n", t);
  const std::vector<char> table_names = names_table(names, "names");
  // The whole text is built in memory first, so an error while forming it occurs before the file
  // is opened.
  const std::string text = utreec_newick(ntaxa, table.data(), table_names.data());
  File f = open_file(path, "w", "treefile");
  // The number of bytes written is not tested here, because finish_writing throws if any write to
  // the file failed.
  std::fwrite(text.data(), 1, text.size(), f.get());
  finish_writing(f, "treefile");
}

py::array_t<double> read_node_freqs(py::handle path, int nclass, int ntaxa) {
  check_counts(nclass, ntaxa);
  File f = open_file(path, "r", "freqfile");
  const std::vector<double> freqs = read_node_freq_file(f.get(), nclass, ntaxa);
  // The vector is laid out class by class, then node by node, the same order as this shape in C
  // order, so a plain copy suffices.
  return new_double_array({nclass, 2 * ntaxa - 1, kStates}, freqs.data());
}

void write_node_freqs(py::handle path, py::handle freqs_arg) {
  const DoubleArray freqs = double_array(freqs_arg, "node_freqs", {kAnySize, kAnySize, kStates});
  const py::ssize_t nclass = freqs.shape(0), nnode = freqs.shape(1);
  // A node count of the form 2 ntaxa - 1 is odd and at least 3. Refusing even counts here keeps
  // the division below exact: 7 nodes give (7 + 1) / 2 = 4 taxa.
  if (nclass < 1 || nnode < 3 || nnode % 2 == 0 || nnode > INT32_MAX)
    fail(1, "node_freqs: shape (nclass, 2*ntaxa - 1, 20) with nclass >= 1 and ntaxa >= 2 is needed, not (%zd, %zd, 20)\n",
         nclass, nnode);
  File f = open_file(path, "w", "freqfile");
  write_node_freq_file(f.get(), freqs.data(), static_cast<int>(nclass), static_cast<int>((nnode + 1) / 2));
  finish_writing(f, "freqfile");
}

py::array_t<double> read_weights(py::handle path, int nclass) {
  if (nclass < 1) fail(1, "nclass: at least 1 class is needed, not %i\n", nclass);
  File f = open_file(path, "r", "wtfile");
  const std::vector<double> w = read_weight_file(f.get(), nclass);
  return new_double_array({nclass}, w.data());
}

void write_weights(py::handle path, py::handle weights_arg) {
  const DoubleArray w = double_array(weights_arg, "weights", {kAnySize});
  // The upper limit makes the cast to int below lossless, and the lower one refuses an empty array
  // before the file is created.
  if (w.shape(0) < 1 || w.shape(0) > INT32_MAX) fail(1, "weights: at least one weight is needed\n");
  File f = open_file(path, "w", "wtfile");
  write_weight_file(f.get(), w.data(), static_cast<int>(w.shape(0)));
  finish_writing(f, "wtfile");
}

}  // namespace

// Outside the unnamed namespace because the constructor of PyEvaluator calls it too.
std::vector<double> exchangeability_matrix(const std::string& name) {
  std::vector<double> m(kStates * kStates);
  // The comparison is exact, so "lg" is refused. The 400 numbers are filled in place by the chosen
  // function.
  if (name == "LG") LG_exchangeability(m.data());
  else if (name == "JTT") JTT_exchangeability(m.data());
  else if (name == "WAG") WAG_exchangeability(m.data());
  else fail(1, "exchange: \"LG\", \"JTT\" or \"WAG\" is needed, not \"%s\"\n", name.c_str());
  return m;
}

void bind_formats(py::module_& m) {
  // The position of a letter is its state code: A is 0, R is 1 and V is 19. Changing the order
  // would make the documentation of every array indexed by amino acid wrong.
  m.attr("AMINO_ACIDS") = "ARNDCQEGHILKMFPSTWYV";
  // Exported from the library's own constants, so Python code can compare states with these names
  // and not with literal numbers.
  m.attr("GAP") = kGapCode;
  m.attr("X") = kXCode;
  m.attr("QUERY") = kQueryCode;
  m.attr("UNKNOWN") = kUnknownCode;

  // Registered before read_alignment is defined, so that the function's generated signature can
  // name the class.
  py::class_<PyAlignment>(m, "Alignment", "An alignment as read by read_alignment.")
      .def_readonly("ntaxa", &PyAlignment::ntaxa)
      .def_readonly("nsite", &PyAlignment::nsite)
      .def_readonly("names", &PyAlignment::names,
                    "The taxon names (list of str): the 10 characters of each name, trailing blanks removed.")
      .def_readonly("sequences", &PyAlignment::sequences,
                    "The characters of every taxon as in the file (list of str; '.' not yet replaced).")
      .def_readonly("states", &PyAlignment::states,
                    "int32 array (ntaxa, nsite): the state codes lnlprof evaluates: 0..19 the amino acids in the\n"
                    "order AMINO_ACIDS, GAP (21) for '-', X (22), QUERY (23) for '?', UNKNOWN (100) for every\n"
                    "other byte; a '.' in taxa 1.. takes taxon 0's character at the same site.")
      .def("__repr__", [](const PyAlignment& a) {
        return "<lnlprof.Alignment of " + std::to_string(a.ntaxa) + " taxa and " + std::to_string(a.nsite) + " sites>";
      });

  // Like the functions below, bound without a call guard: they work with Python objects
  // throughout, so the GIL stays held during the file access.
  m.def("read_alignment", &read_alignment, py::arg("path"),
        "Reads a seqfile (header \"ntaxa nsite\", then interleaved blocks, the first with a 10-character\n"
        "name at the start of every line) with the checks and messages of lnlprof -i.  Returns an Alignment.");
  m.def("write_alignment", &write_alignment, py::arg("path"), py::arg("names"), py::arg("sequences"),
        "Writes names (at most 10 characters each) and sequences (str of equal lengths) as a one-block\n"
        "seqfile that read_alignment and lnlprof -i read back as given.");
  m.def("site_patterns", &site_patterns, py::arg("states"),
        "Compresses the columns of states (integer array (ntaxa, nsite)) into site patterns, numbered in\n"
        "order of first occurrence, as lnlprof does.  Returns (patterns, counts, site_to_pattern):\n"
        "int32 arrays of shapes (ntaxa, npatt), (npatt,) and (nsite,).");
  // Both names and ntaxa default to None so that the function can tell which was given; leaving
  // out both is refused.
  m.def("newick_to_table", &newick_to_table, py::arg("path"), py::arg("names") = py::none(),
        py::arg("ntaxa") = py::none(),
        "Converts the first Newick tree of a file into a tree table as lnlprof -t and treeconv do.\n"
        "With names (the alignment's, e.g. Alignment.names), tip i is the taxon names[i]; without,\n"
        "give ntaxa: the tips are numbered in the order the conversion meets them.  Returns\n"
        "(table, names, labels): the float64 table (ntaxa - 1, 4), the taxon names of the tips, and the\n"
        "ntaxa - 2 labels of the internal non-root nodes (labels[i] belongs to node ntaxa + i).");
  m.def("read_table", &read_table, py::arg("path"), py::arg("ntaxa"),
        "Reads a tree table file (4 (ntaxa - 1) numbers) as lnlprof -u does, with its checks.  Returns a\n"
        "float64 array (ntaxa - 1, 4): row r is node ntaxa + r (child1, child2, bl1, bl2); the root is the\n"
        "last row.");
  m.def("write_table", &write_table, py::arg("path"), py::arg("table"), py::arg("decimals") = py::none(),
        "Writes a tree table, one row per line: decimals=None keeps every digit (\"%.17g\", read back\n"
        "exactly), 10 writes as lnlprof and treeconv do, 6 as reroot does.  The table is checked first.");
  m.def("write_newick", &write_newick, py::arg("path"), py::arg("table"), py::arg("names"),
        "Writes the tree of a table as Newick, tips named by names (at most 10 characters each), every\n"
        "length with all its digits.  A table converted from Newick reads back (newick_to_table, lnlprof\n"
        "-t) as the same table; one numbered otherwise (by reroot) reads back with other internal numbers.");
  m.def("read_node_freqs", &read_node_freqs, py::arg("path"), py::arg("nclass"), py::arg("ntaxa"),
        "Reads a freqfile as lnlprof -f does.  Returns a float64 array (nclass, 2 ntaxa - 1, 20): class,\n"
        "node (numbered as in the tree table), amino acid (order AMINO_ACIDS).");
  m.def("write_node_freqs", &write_node_freqs, py::arg("path"), py::arg("node_freqs"),
        "Writes node frequencies (array (nclass, 2 ntaxa - 1, 20)) as a freqfile, one line per class and\n"
        "node, every number with all its digits (read back exactly).");
  m.def("read_weights", &read_weights, py::arg("path"), py::arg("nclass"),
        "Reads a wtfile as lnlprof -w does and returns the weights divided by their sum, as lnlprof uses\n"
        "them (float64 array (nclass,)).");
  m.def("write_weights", &write_weights, py::arg("path"), py::arg("weights"),
        "Writes class weights (array (nclass,)) on one line, as given, every digit kept.");
  // A lambda turns the vector into an array. The temporary vector lives until the end of the full
  // expression, by which time new_double_array has copied it.
  m.def(
      "exchangeability",
      [](const std::string& name) { return new_double_array({kStates, kStates}, exchangeability_matrix(name).data()); },
      py::arg("name"),
      "The exchangeability matrix \"LG\", \"JTT\" or \"WAG\": float64 (20, 20), symmetric, zero diagonal,\n"
      "amino acids in the order AMINO_ACIDS.");
}

}  // namespace lnl::python
