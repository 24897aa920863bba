// Pieces shared by the fuzz targets: streams over the bytes of an input, a
// scratch directory for the files a program opens by name, the splitting of
// one input into an argument line and several files, and the checks that
// every outcome must pass.
#pragma once

#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace lnl::fuzz {

// A fault found by a target.  It is thrown rather than aborted on, so that
// libFuzzer reports it as a crash (an uncaught exception) and the corpus
// replay test as a failed case.
class Finding : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

[[noreturn]] void finding(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// A read stream over a copy of `bytes`.
class InputFile {
 public:
  explicit InputFile(std::string_view bytes);
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  std::FILE* get() const { return file_; }

 private:
  std::string bytes_;
  std::FILE* file_ = nullptr;
};

// A write stream into memory.
class OutputCapture {
 public:
  OutputCapture();
  ~OutputCapture();
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;
  std::FILE* get() const { return file_; }
  // Everything written so far.
  std::string text();

 private:
  char* buffer_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* file_ = nullptr;
};

// A fresh directory, made the current directory for the object's lifetime
// (so that the file names of an input can only name files inside it) and
// removed with its contents afterwards.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  // Writes `bytes` to the file `name` of the directory.
  void write(const std::string& name, std::string_view bytes) const;
  // Content of the file `name`; false when it cannot be read.
  bool read(const std::string& name, std::string& bytes) const;

 private:
  std::string path_;
  int previous_ = -1;  // descriptor of the previous current directory
};

// One input as an argument line and files: the bytes up to the first line
// feed are the arguments, separated by blanks, tabs, carriage returns,
// vertical tabs and form feeds; the rest is cut into sections at every line
// that is exactly "==".  Section i becomes the file named i (0, 1, ...).
struct SplitInput {
  std::vector<std::string> args;
  std::vector<std::string_view> sections;
};
SplitInput split_input(std::string_view input);

// A file outside the scratch directory that inputs may name: it reads as
// empty, it is no regular file, and what is written to it is lost.
inline constexpr const char* kNullDevice = "/dev/null";

// Whether every argument names, at most, a file inside the current
// directory (no "/" anywhere) or the null device, alone or attached to an
// option ("-l/dev/null").
bool args_stay_local(const std::vector<std::string>& args);

// The checks on a detected error: status 1 with a message of one non-empty
// line (a line feed, if any, only at its end), or status 255 with a
// numerical error's "\nError: ....\n".
void check_error(const Error& e);

// Checks the invariants of a table (child numbers truncated): every node
// 0 .. 2*ntaxa-3 is the child of exactly one row and internal children come
// before their parents; with `system_order` also the smaller child first in
// every row and node 2*ntaxa-3 as the root row's second child, as in every
// table the system writes.  `what` names the producer.
void check_table(int ntaxa, const double* table, bool system_order, const char* what);

// Parses a table printed in text form (any number of rows of
// "child1 child2 bl1 bl2"); returns false when the text does not consist of
// such rows.
bool parse_table(const std::string& text, std::vector<double>& table);

}  // namespace lnl::fuzz
