#include "support/output_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>

#include "support/error.hpp"

namespace lnl {

void open_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lower descriptors are open by now, so this one takes fd.
    const int got = ::open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
    if (got >= 0 && got != fd) ::close(got);
  }
}

OutputFile::~OutputFile() { discard(); }

OutputFile::OutputFile(OutputFile&& other) noexcept { *this = std::move(other); }

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    discard();
    target_ = std::move(other.target_);
    partial_ = std::move(other.partial_);
    fd_ = std::exchange(other.fd_, -1);
    stream_ = std::exchange(other.stream_, nullptr);
    had_target_ = std::exchange(other.had_target_, false);
    target_stat_ = other.target_stat_;
    other.partial_.clear();
  }
  return *this;
}

void OutputFile::discard() {
  if (stream_ != nullptr) {
    std::fclose(stream_);
  } else if (fd_ >= 0) {
    ::close(fd_);
  }
  stream_ = nullptr;
  fd_ = -1;
  if (!partial_.empty()) ::unlink(partial_.c_str());
  partial_.clear();
}

bool OutputFile::open(const std::string& path) {
  discard();
  // An empty path names no file, as open() finds; the new file would
  // otherwise be made beside it as ".<pid>.<n>.tmp" and only the rename in
  // commit() would fail, after the run had printed its results.
  if (path.empty()) return false;
  target_ = path;
  had_target_ = ::stat(path.c_str(), &target_stat_) == 0;
  if (had_target_ && !S_ISREG(target_stat_.st_mode)) {
    // A device or a pipe: nothing to lose, written as it is.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    return fd_ >= 0;
  }
  if (had_target_) {
    // The file must be one this run may write; it stays untouched until
    // commit().  A symbolic link is replaced through its target.
    const int probe = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (probe < 0) return false;
    ::close(probe);
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr) return false;
    target_ = resolved;
  } else {
    struct stat link;
    if (::lstat(path.c_str(), &link) == 0) {
      // A link to nothing: the target is created in place, as an open would.
      fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
      return fd_ >= 0;
    }
  }
  // "<name>.<pid>.<n>.tmp", or, for a name too long to take the suffix,
  // ".<pid>.<n>.tmp" in the same directory.
  const std::size_t slash = target_.rfind('/');
  const std::string directory = slash == std::string::npos ? std::string() : target_.substr(0, slash + 1);
  bool short_name = false;
  for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
    partial_ = short_name ? directory : target_;
    partial_ += strprintf(".%ld.%d.tmp", static_cast<long>(::getpid()), attempt);
    fd_ = ::open(partial_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ < 0 && errno == ENAMETOOLONG && !short_name) {
      short_name = true;
      --attempt;
      continue;
    }
    if (fd_ < 0 && errno != EEXIST) break;
  }
  if (fd_ < 0) {
    partial_.clear();
    return false;
  }
  if (had_target_) ::fchmod(fd_, target_stat_.st_mode & 07777);
  return true;
}

bool OutputFile::existing(struct stat& st) const {
  if (!had_target_) return false;
  st = target_stat_;
  return true;
}

std::FILE* OutputFile::stream() {
  if (stream_ == nullptr && fd_ >= 0) stream_ = ::fdopen(fd_, "wb");
  return stream_;
}

bool OutputFile::commit() {
  std::FILE* s = stream();
  if (s == nullptr) return false;
  const bool write_failed = std::fflush(s) != 0 || std::ferror(s) != 0;
  const bool close_failed = std::fclose(s) != 0;
  stream_ = nullptr;
  fd_ = -1;
  if (write_failed || close_failed) return false;
  if (partial_.empty()) return true;
  if (::rename(partial_.c_str(), target_.c_str()) != 0) return false;
  partial_.clear();
  return true;
}

int printed_text_status(const char* program, std::FILE* out) {
  if (std::fflush(out) == 0 && std::ferror(out) == 0) return 0;
  std::fprintf(stderr, "%s: standard output: write failed\n", program);
  return 1;
}

}  // namespace lnl
