/*
 * Gives the fuzz targets their surroundings and their common checks. An input is split into
 * arguments and sections, which can be served from memory streams or written into a temporary
 * directory that is the current one while its object lives. Results then go through checks of
 * error messages and tree tables, which report a violation by throwing Finding, while failures of
 * the set-up itself throw std::runtime_error. The current directory belongs to the whole process,
 * so scratch directories must be left in the reverse order of entering them.
 */
#include "fuzz/fuzz_support.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <filesystem>

namespace lnl::fuzz {

// Messages longer than 1023 characters are cut. The exception keeps its own copy of the text, so
// the local buffer may disappear during unwinding.
void finding(const char* fmt, ...) {
  std::va_list args;
  va_start(args, fmt);
  char buffer[1024];
  std::vsnprintf(buffer, sizeof buffer, fmt, args);
  va_end(args);
  throw Finding(buffer);
}

// The stream reads straight from bytes_, so the copy must stay unchanged and outlive it; the
// destructor closes the stream before the members are destroyed.
InputFile::InputFile(std::string_view bytes) : bytes_(bytes) {
  // fmemopen needs a buffer of at least one byte; an empty stream reads
  // nothing from it.
  if (bytes_.empty()) {
    bytes_.push_back('\0');
    file_ = ::fmemopen(bytes_.data(), 1, "r");
    // Consumes the placeholder byte, so that the next read meets the end of the file.
    if (file_ != nullptr) std::fgetc(file_);
  } else {
    file_ = ::fmemopen(bytes_.data(), bytes_.size(), "r");
  }
  if (file_ == nullptr) throw std::runtime_error("fmemopen failed");
}

InputFile::~InputFile() { std::fclose(file_); }

// file_ is declared after buffer_ and size_, so their default values are set before open_memstream
// stores into them. Declared earlier, its results would be overwritten.
OutputCapture::OutputCapture() : file_(::open_memstream(&buffer_, &size_)) {
  if (file_ == nullptr) throw std::runtime_error("open_memstream failed");
}

OutputCapture::~OutputCapture() {
  std::fclose(file_);
  // Closing may still update buffer_, so it is freed only afterwards.
  std::free(buffer_);
}

std::string OutputCapture::text() {
  // buffer_ and size_ are brought up to date by the flush. Later writes may move the buffer, hence
  // the copy returned.
  std::fflush(file_);
  return std::string(buffer_, size_);
}

ScratchDir::ScratchDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp replaces the six X characters in place, so pattern
  // then holds the real path.
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/lnlfuzz.XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
  // Must be opened before the chdir, as it is the only way back.
  previous_ = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (previous_ < 0 || ::chdir(path_.c_str()) != 0) throw std::runtime_error("cannot enter " + path_);
}

ScratchDir::~ScratchDir() {
  // A destructor must not throw, and going on in the wrong directory would let later inputs touch
  // files there, so the process stops.
  if (::fchdir(previous_) != 0) std::abort();
  ::close(previous_);
  std::error_code ignored;
  // The error_code overload reports a failed removal without throwing.
  std::filesystem::remove_all(path_, ignored);
}

void ScratchDir::write(const std::string& name, std::string_view bytes) const {
  std::FILE* f = std::fopen((path_ + "/" + name).c_str(), "wb");
  if (f == nullptr) throw std::runtime_error("cannot write " + name);
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

bool ScratchDir::read(const std::string& name, std::string& bytes) const {
  std::FILE* f = std::fopen((path_ + "/" + name).c_str(), "rb");
  // On failure `bytes` keeps its old content; it is cleared only once the file is open.
  if (f == nullptr) return false;
  bytes.clear();
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) bytes.append(buffer, n);
  std::fclose(f);
  return true;
}

// The arguments are copies, but the sections are views into `input`, which must outlive them. "a
// b\nX\n==\nY" gives the arguments a and b and the sections "X\n" and "Y".
SplitInput split_input(std::string_view input) {
  SplitInput split;
  const std::size_t eol = input.find('\n');
  const std::string_view line = input.substr(0, eol);
  std::string word;
  for (const char c : line) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f') {
      if (!word.empty()) split.args.push_back(word);
      word.clear();
    } else {
      word.push_back(c);
    }
  }
  if (!word.empty()) split.args.push_back(word);
  // Without a line feed there are no sections at all, whereas "a\n" gives one empty section.
  if (eol == std::string_view::npos) return split;

  const std::string_view rest = input.substr(eol + 1);
  std::size_t start = 0;
  for (std::size_t line_start = 0; line_start < rest.size();) {
    const std::size_t next = rest.find('\n', line_start);
    // A last line without a line feed ends the scan and stays in the final section.
    if (next == std::string_view::npos) break;
    if (next - line_start == 2 && rest.compare(line_start, 2, "==") == 0) {
      split.sections.push_back(rest.substr(start, line_start - start));
      start = next + 1;
    }
    line_start = next + 1;
  }
  split.sections.push_back(rest.substr(start));
  return split;
}

bool args_stay_local(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    // The text from the first slash to the end must equal the device name, so "/dev/null/x" fails,
    // and so does "a/dev/null", whose slash is at position 1.
    const std::size_t slash = a.find('/');
    if (slash == std::string::npos) continue;
    // "/dev/null", alone or attached to an option ("-l/dev/null").
    const bool null_device = (slash == 0 || (slash == 2 && a[0] == '-')) && a.compare(slash, std::string::npos, kNullDevice) == 0;
    if (!null_device) return false;
  }
  return true;
}

void check_error(const Error& e) {
  const std::string& m = e.message();
  if (e.status() == 255) {
    // The numerical errors: "\nError: %s.\n" (a message of its own may
    // begin with a line break too).
    const std::string start = "\nError: ";
    // The length test comes first because m.size() - 2 would wrap around for a shorter message.
    if (m.size() < start.size() + 2 || m.compare(0, start.size(), start) != 0 || m.compare(m.size() - 2, 2, ".\n") != 0)
      finding("status 255 for message \"%s\", not a numerical error", m.c_str());
    return;
  }
  if (e.status() != 1) finding("status %i for message \"%s\"", e.status(), m.c_str());
  if (m.empty() || m == "\n") finding("empty error message (status %i)", e.status());
  const std::size_t eol = m.find('\n');
  if (eol != std::string::npos && eol + 1 != m.size()) finding("error message of more than one line: \"%s\"", m.c_str());
}

// No final count is needed: the ntaxa - 1 rows hold 2 * ntaxa - 2 children, and if all are
// distinct and within 0 .. 2 * ntaxa - 3, each node occurs exactly once.
void check_table(int ntaxa, const double* table, bool system_order, const char* what) {
  if (ntaxa < 2) return;
  const int nrows = ntaxa - 1;
  std::vector<int> parent(static_cast<std::size_t>(2 * ntaxa - 1), -1);
  for (int r = 0; r < nrows; ++r) {
    int child[2];
    for (int f = 0; f < 2; ++f) {
      const double v = std::trunc(table[4 * r + f]);
      // Written as a negation so that NaN fails too, and placed before the cast, which is
      // undefined for values an int cannot hold.
      if (!(v >= 0.0 && v <= 2.0 * ntaxa - 3)) finding("%s: row %i: child %g is not a node number", what, r, v);
      child[f] = static_cast<int>(v);
      // Row r makes node ntaxa + r, so with 4 taxa row 1 may use nodes 0 to 4. Leaves always pass.
      if (child[f] >= ntaxa + r) finding("%s: row %i: child %i not described by an earlier row", what, r, child[f]);
      if (parent[static_cast<std::size_t>(child[f])] >= 0)
        finding("%s: node %i is a child of rows %i and %i", what, child[f], parent[static_cast<std::size_t>(child[f])], r);
      parent[static_cast<std::size_t>(child[f])] = r;
    }
    if (system_order && !(child[0] < child[1])) finding("%s: row %i: children %i %i not in increasing order", what, r, child[0], child[1]);
  }
  if (system_order && static_cast<int>(table[4 * (nrows - 1) + 1]) != 2 * ntaxa - 3)
    finding("%s: root row's second child is %g, not %i", what, table[4 * (nrows - 1) + 1], 2 * ntaxa - 3);
}

bool parse_table(const std::string& text, std::vector<double>& table) {
  table.clear();
  std::size_t p = 0;
  while (p < text.size()) {
    // Every row must end in a line feed; an empty text is accepted as a table of no rows.
    const std::size_t eol = text.find('\n', p);
    if (eol == std::string::npos) return false;
    const std::string line = text.substr(p, eol - p);
    int c1 = 0, c2 = 0, used = 0;
    double b1 = 0, b2 = 0;
    // %n stores how many characters were read and is not counted in the 4, so comparing it with
    // the line length rejects anything after the last number.
    if (std::sscanf(line.c_str(), "%i %i %lf %lf%n", &c1, &c2, &b1, &b2, &used) != 4 ||
        static_cast<std::size_t>(used) != line.size())
      return false;
    // Rows are added as they are read, so after a false return the table still holds those before
    // the bad line.
    table.insert(table.end(), {static_cast<double>(c1), static_cast<double>(c2), b1, b2});
    p = eol + 1;
  }
  return true;
}

}  // namespace lnl::fuzz
