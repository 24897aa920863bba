// Test helpers: a temporary directory that cleans up after itself, file
// helpers, and running a built program as a child process.
#pragma once

#include <string>
#include <vector>

namespace lnl::test {

// A fresh directory under $TMPDIR (or /tmp), removed with its contents when
// the object goes out of scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // Path of `name` inside the directory.
  std::string file(const std::string& name) const;
  // Writes `content` to `name` inside the directory and returns its path.
  std::string write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);
bool file_exists(const std::string& path);

struct RunResult {
  int status = -1;      // exit status, or 128 + signal number when killed
  std::string out;      // standard output, byte for byte
  std::string err;      // standard error
};

// Runs `program` with `args` (argv[1..]), feeding `input` on standard input,
// in working directory `cwd` (the current one when empty).
RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const std::string& input = std::string(), const std::string& cwd = std::string());

// Paths of the built programs and of the source tree.
inline std::string lnlprof_path() { return LNL_LNLPROF_PATH; }
inline std::string treeconv_path() { return LNL_TREECONV_PATH; }
inline std::string reroot_path() { return LNL_REROOT_PATH; }
inline std::string source_dir() { return LNL_SOURCE_DIR; }

}  // namespace lnl::test
