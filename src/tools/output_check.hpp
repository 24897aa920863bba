// Write-error check shared by the tools.
#pragma once

#include <cstdio>

namespace lnl {

// Flushes `stream` and throws lnl::Error(1, "<what> could not be written\n")
// if that or any earlier write to it failed.
void check_written(std::FILE* stream, const char* what);

}  // namespace lnl
