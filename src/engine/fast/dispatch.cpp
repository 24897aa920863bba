// Run-time choice of the kernels.
#include "engine/fast/gradient_kernels.hpp"
#include "engine/fast/kernels.hpp"
#include "support/error.hpp"

namespace lnl::fast {

bool avx2_supported() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
#else
  return false;
#endif
}

bool avx512_supported() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  // AVX2 is required as well, so a true answer here means that avx2_supported() holds too.
  return __builtin_cpu_supports("avx512f") != 0 && avx2_supported();
#else
  return false;
#endif
}

// An explicit request the CPU cannot meet goes to fail instead of falling back to a narrower set.
// Only automatic leaves the switch, and it takes the widest set supported.
const Kernels& select_kernels(Isa isa) {
  switch (isa) {
    case Isa::scalar:
      return scalar_kernels();
    case Isa::avx2:
      if (!avx2_supported()) fail(1, "fast engine: the AVX2 kernels were requested but this CPU lacks AVX2\n");
      return avx2_kernels();
    case Isa::avx512:
      if (!avx512_supported())
        fail(1, "fast engine: the AVX-512 kernels were requested but this CPU lacks AVX-512\n");
      return avx512_kernels();
    case Isa::automatic:
      break;
  }
  if (avx512_supported()) return avx512_kernels();
  return avx2_supported() ? avx2_kernels() : scalar_kernels();
}

const GradientKernels& select_gradient_kernels(Isa isa) {
  switch (select_kernels(isa).isa) {  // refuses what select_kernels refuses
    case Isa::scalar:
      return scalar_gradient_kernels();
    default:
      break;
  }
  if (isa == Isa::avx2) return avx2_gradient_kernels();
  // Reached for avx512 and automatic only. The scalar choice has returned above, so AVX2 is
  // present, and automatic on a CPU without AVX-512 gets the AVX2 set.
  return avx512_supported() ? avx512_gradient_kernels() : avx2_gradient_kernels();
}

}  // namespace lnl::fast
