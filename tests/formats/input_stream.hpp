// A read stream holding given bytes, for feeding the readers.
#pragma once

#include <cstdio>
#include <stdexcept>
#include <string>

namespace lnl::test {

class InputStream {
 public:
  explicit InputStream(const std::string& content) : file_(std::tmpfile()) {
    if (file_ == nullptr) throw std::runtime_error("tmpfile failed");
    std::fwrite(content.data(), 1, content.size(), file_);
    std::rewind(file_);
  }
  ~InputStream() { std::fclose(file_); }
  InputStream(const InputStream&) = delete;
  InputStream& operator=(const InputStream&) = delete;

  std::FILE* get() const { return file_; }
  // The bytes not read yet.
  std::string rest() const {
    std::string out;
    for (int c; (c = std::getc(file_)) != EOF;) out.push_back(static_cast<char>(c));
    return out;
  }

 private:
  std::FILE* file_;
};

}  // namespace lnl::test
