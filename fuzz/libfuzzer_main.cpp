// The libFuzzer entry point of one target, chosen at compile time by
// LNL_FUZZ_FUNCTION (e.g. lnl::fuzz::alignment_target).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  LNL_FUZZ_FUNCTION(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
