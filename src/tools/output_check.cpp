/*
 * Reports lost output: ferror catches earlier failed writes that a successful last flush would
 * hide.
 */
#include "tools/output_check.hpp"

#include "support/error.hpp"

namespace lnl {

void check_written(std::FILE* stream, const char* what) {
  if (std::fflush(stream) != 0 || std::ferror(stream)) fail(1, "%s could not be written\n", what);
}

}  // namespace lnl
