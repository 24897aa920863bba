// The one error type of the system: a message to print on standard output
// and the exit status to end with.  Library code throws it where a fault is
// detected; each program's main turns it into output and status.
#pragma once

#include <cstdio>
#include <exception>
#include <new>
#include <string>

namespace lnl {

class Error : public std::exception {
 public:
  // `message` is printed exactly as given (it carries its own line feed,
  // or none, as each message requires).
  Error(int status, std::string message) : status_(status), message_(std::move(message)) {}

  int status() const noexcept { return status_; }
  const std::string& message() const noexcept { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  int status_;
  std::string message_;
};

// printf-style formatting into a std::string (for messages).
std::string strprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Throws Error(status, strprintf(fmt, ...)).
[[noreturn]] void fail(int status, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Prints the error's message on `out` (standard output in the programs),
// flushes it and returns the status to exit with.
int report(const Error& error, std::FILE* out);

// A program's main: runs `body` (which returns the exit status) and turns an
// Error, or running out of memory, into its one message on standard output
// and the status to exit with.
template <typename Body>
int run_main(const char* program, Body body) {
  try {
    return body();
  } catch (const Error& e) {
    return report(e, stdout);
  } catch (const std::bad_alloc&) {
    return report(Error(1, strprintf("%s: not enough memory for this input\n", program)), stdout);
  }
}

}  // namespace lnl
