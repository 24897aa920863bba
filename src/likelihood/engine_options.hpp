// The fast engine's kernel choice for a FastKernel option (shared by the
// one-call fast evaluation and the evaluator).
#pragma once

#include "engine/fast/kernels.hpp"
#include "likelihood/mixture_fast.hpp"

namespace lnl {

fast::Isa isa_of(FastKernel kernel);

}  // namespace lnl
