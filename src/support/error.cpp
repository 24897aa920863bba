/*
 * Formats messages printf-style into strings, throws them with an exit status as Error, and writes
 * a caught Error to a stream. strprintf and fail share one formatter that measures first and then
 * writes.
 */
#include "support/error.hpp"

#include <cstdarg>
#include <vector>

namespace lnl {

namespace {

std::string vformat(const char* fmt, std::va_list args) {
  std::va_list copy;
  // The measuring pass uses up its argument list, so it gets a copy and args stays fresh for the
  // second.
  va_copy(copy, args);
  const int size = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  if (size <= 0) return std::string();
  std::vector<char> buffer(static_cast<std::size_t>(size) + 1);
  std::vsnprintf(buffer.data(), buffer.size(), fmt, args);
  return std::string(buffer.data(), static_cast<std::size_t>(size));
}

}  // namespace

std::string strprintf(const char* fmt, ...) {
  std::va_list args;
  va_start(args, fmt);
  std::string result = vformat(fmt, args);
  va_end(args);
  return result;
}

void fail(int status, const char* fmt, ...) {
  std::va_list args;
  va_start(args, fmt);
  std::string message = vformat(fmt, args);
  va_end(args);
  throw Error(status, std::move(message));
}

int report(const Error& error, std::FILE* out) {
  std::fwrite(error.message().data(), 1, error.message().size(), out);
  std::fflush(out);
  return error.status();
}

}  // namespace lnl
