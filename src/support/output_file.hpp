// Output files that a failed run leaves as they were, and the standard
// descriptors of a program.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <string>

namespace lnl {

// Opens /dev/null on every one of the descriptors 0, 1 and 2 that is closed,
// before the program opens any file, so that no file it opens can take
// their place.  Each is opened the other way round from its use (standard
// input for writing, standard output and error for reading), so that using
// it fails as it would have while it was closed.
void open_standard_descriptors();

// The exit status of a program that has only printed text such as its help
// or version on `out`: 0, or 1 with "<program>: standard output: write
// failed" on standard error when the text could not be written.
int printed_text_status(const char* program, std::FILE* out);

// An output file whose existing contents survive a failed run.  A regular
// file, or a path where nothing exists yet, is written as a new file beside
// it (same directory, "<name>.<pid>.<n>.tmp", or ".<pid>.<n>.tmp" when the
// name is too long for the suffix), which commit() renames over
// it; a path that names a symbolic link is followed to its target first.  A
// device or a pipe is written in place, as it is opened.  The new file is
// removed when the object goes without commit().
class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;

  // Opens `path` for writing as described above; false when that fails
  // (an existing file that cannot be written, no directory, ...).
  bool open(const std::string& path);

  // The file at the path as it was when opened (st_dev and st_ino), for
  // comparing with the run's inputs; false when the path named no file.
  bool existing(struct stat& st) const;

  // The stream to write to (made on first use).
  std::FILE* stream();

  // Flushes and closes the stream and puts the new file in place; false
  // when a write, the close or the rename failed.
  bool commit();

 private:
  void discard();

  std::string target_;   // the path finally written
  std::string partial_;  // the new file beside it ("" when written in place)
  int fd_ = -1;
  std::FILE* stream_ = nullptr;
  bool had_target_ = false;
  struct stat target_stat_ {};
};

}  // namespace lnl
