// The pruning kernels of the fast engine against the machine's arithmetic
// peak without fused multiply-add.
//
//   build/bench/fast/fast_kernel_bench --benchmark_counters_tabular=true
//
// BM_Peak* run independent AVX2 (BM_PeakMulAdd) or AVX-512
// (BM_PeakMulAdd512) multiplies and adds (no FMA): the double precision peak
// this core reaches with separate multiply and add instructions of that
// width.  BM_Branch* run the branch kernel (F[j] = sum_k P[k][j]
// L[k] for a block of vectors, then the rescaling test), counting 2 n^2
// operations per vector, the multiplications and additions of the
// specified scheme; BM_Node* the node products (n operations per vector);
// BM_Outside* and BM_Derivative* the gradient kernels (3 n^2 operations per
// vector: two multiplications and an addition per term).
// Every benchmark reports its rate as the counter "flops" (operations per
// second).
#include <benchmark/benchmark.h>

#include <immintrin.h>

#include <algorithm>
#include <ctime>
#include <random>
#include <vector>

#include "engine/fast/gradient_kernels.hpp"
#include "engine/fast/kernels.hpp"
#include "engine/fast/storage.hpp"

namespace {

constexpr int kN = 20;
constexpr int kChains = 7;

// kChains independent multiply chains and as many add chains: the latency
// (3 cycles) times the pipes (2 of each) is 6; all chains and the two
// constants fit the 16 vector registers.
__attribute__((target("avx2"))) double peak_loop(long iterations, double m, double a) {
  const __m256d vm = _mm256_set1_pd(m);
  const __m256d va = _mm256_set1_pd(a);
  __m256d x[kChains], y[kChains];
  for (int i = 0; i < kChains; ++i) {
    x[i] = _mm256_set1_pd(1.0 + i * 1e-3);
    y[i] = _mm256_set1_pd(i * 1e-3);
  }
  for (long it = 0; it < iterations; ++it) {
#pragma GCC unroll 8
    for (int i = 0; i < kChains; ++i) {
      x[i] = _mm256_mul_pd(x[i], vm);
      y[i] = _mm256_add_pd(y[i], va);
    }
  }
  __m256d s = _mm256_setzero_pd();
  for (int i = 0; i < kChains; ++i) s = _mm256_add_pd(s, _mm256_add_pd(x[i], y[i]));
  double out[4];
  _mm256_storeu_pd(out, s);
  return out[0] + out[1] + out[2] + out[3];
}

// The same with 512-bit vectors: 8 chains of each (32 registers).
constexpr int kChains512 = 8;
__attribute__((target("avx512f"))) double peak_loop512(long iterations, double m, double a) {
  const __m512d vm = _mm512_set1_pd(m);
  const __m512d va = _mm512_set1_pd(a);
  __m512d x[kChains512], y[kChains512];
  for (int i = 0; i < kChains512; ++i) {
    x[i] = _mm512_set1_pd(1.0 + i * 1e-3);
    y[i] = _mm512_set1_pd(i * 1e-3);
  }
  for (long it = 0; it < iterations; ++it) {
#pragma GCC unroll 8
    for (int i = 0; i < kChains512; ++i) {
      x[i] = _mm512_mul_pd(x[i], vm);
      y[i] = _mm512_add_pd(y[i], va);
    }
  }
  __m512d s = _mm512_setzero_pd();
  for (int i = 0; i < kChains512; ++i) s = _mm512_add_pd(s, _mm512_add_pd(x[i], y[i]));
  double out[8];
  _mm512_storeu_pd(out, s);
  return ((out[0] + out[1]) + (out[2] + out[3])) + ((out[4] + out[5]) + (out[6] + out[7]));
}

// CPU time of this thread, in seconds: another process sharing the core
// does not count.
double thread_seconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// The peak rate in operations per second, the best of five runs of about 6
// ms, so that a kernel's fraction of it compares the two at the same clock.
double measure_peak(bool wide = false) {
  const long iterations = 1 << 18;
  double best = 0.0;
  for (int rep = 0; rep < 5; ++rep) {
    double m = 1.0, a = 0.0;
    benchmark::DoNotOptimize(m);
    benchmark::DoNotOptimize(a);
    const double t0 = thread_seconds();
    double r = wide ? peak_loop512(iterations, m, a) : peak_loop(iterations, m, a);
    benchmark::DoNotOptimize(r);
    const double seconds = thread_seconds() - t0;
    best = std::max(best, static_cast<double>(iterations) * (wide ? 2 * kChains512 * 8 : 2 * kChains * 4) / seconds);
  }
  return best;
}

void BM_PeakMulAdd(benchmark::State& state) {
  if (!lnl::fast::avx2_supported()) {
    state.SkipWithError("no AVX2");
    return;
  }
  const long iterations = 1 << 20;
  double m = 1.0, a = 0.0;
  for (auto _ : state) {
    // Unknown to the compiler on every call, so no call is hoisted.
    benchmark::DoNotOptimize(m);
    benchmark::DoNotOptimize(a);
    double r = peak_loop(iterations, m, a);
    benchmark::DoNotOptimize(r);
  }
  // 2 kChains vector instructions of 4 operations per iteration.
  state.counters["flops"] = benchmark::Counter(static_cast<double>(state.iterations()) * iterations * 2 * kChains * 4,
                                               benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PeakMulAdd);

void BM_PeakMulAdd512(benchmark::State& state) {
  if (!lnl::fast::avx512_supported()) {
    state.SkipWithError("no AVX-512");
    return;
  }
  const long iterations = 1 << 20;
  double m = 1.0, a = 0.0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(m);
    benchmark::DoNotOptimize(a);
    double r = peak_loop512(iterations, m, a);
    benchmark::DoNotOptimize(r);
  }
  state.counters["flops"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * iterations * 2 * kChains512 * 8, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PeakMulAdd512);

// The vectors on 64-byte boundaries, as the engine allocates its tables.
struct BranchInput {
  lnl::fast::AlignedDoubles P, L, F;
  std::vector<double> scaleL, scaleF;
  explicit BranchInput(int count) : P(kN * kN), L(count * kN), F(count * kN), scaleL(count, 0.0), scaleF(count) {
    std::mt19937 rng(1);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (std::size_t i = 0; i < P.size(); ++i) P.data()[i] = u(rng) / kN;
    for (std::size_t i = 0; i < L.size(); ++i) L.data()[i] = u(rng);
    for (std::size_t i = 0; i < F.size(); ++i) F.data()[i] = 0.0;
  }
};

// Runs `call` once per iteration of the benchmark and sets the counters
// "flops" (operations per call given) and "of_peak", the rate over the
// peak (512-bit with wide) measured just before and just after it (the
// better of the two).
template <typename Call>
void time_against_peak(benchmark::State& state, double operations_per_call, bool wide, Call call) {
  const bool peak_known = wide ? lnl::fast::avx512_supported() : lnl::fast::avx2_supported();
  const double peak_before = peak_known ? measure_peak(wide) : 0.0;
  const double t0 = thread_seconds();
  for (auto _ : state) {
    call();
    benchmark::ClobberMemory();
  }
  const double seconds = thread_seconds() - t0;
  const double peak = std::max(peak_before, peak_known ? measure_peak(wide) : 0.0);
  const double flops = static_cast<double>(state.iterations()) * operations_per_call;
  state.counters["flops"] = benchmark::Counter(flops, benchmark::Counter::kIsRate);
  if (peak > 0.0) state.counters["of_peak"] = flops / seconds / peak;
}

void run_branch(benchmark::State& state, const lnl::fast::Kernels& kern) {
  const int count = static_cast<int>(state.range(0));
  BranchInput in(count);
  time_against_peak(state, static_cast<double>(count) * 2 * kN * kN, false, [&] {
    kern.branch(kN, in.P.data(), in.L.data(), in.scaleL.data(), count, in.F.data(), in.scaleF.data());
  });
}

void BM_BranchAvx2(benchmark::State& state) {
  if (!lnl::fast::avx2_supported()) {
    state.SkipWithError("no AVX2");
    return;
  }
  run_branch(state, lnl::fast::avx2_kernels());
}
BENCHMARK(BM_BranchAvx2)->Arg(16)->Arg(64)->Arg(256)->Arg(1024);

void BM_BranchPortable(benchmark::State& state) { run_branch(state, lnl::fast::scalar_kernels()); }
BENCHMARK(BM_BranchPortable)->Arg(256);

void run_node(benchmark::State& state, const lnl::fast::Kernels& kern) {
  const int count = static_cast<int>(state.range(0));
  BranchInput a(count), b(count);
  std::vector<int> rep(count);
  for (int i = 0; i < count; ++i) rep[i] = (i * 7) % count;
  std::vector<double> L(count * kN), scale(count);
  for (auto _ : state) {
    kern.node(kN, a.L.data(), a.scaleL.data(), rep.data(), b.L.data(), b.scaleL.data(), rep.data(), count, L.data(),
              scale.data());
    benchmark::ClobberMemory();
  }
  state.counters["flops"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * count * kN, benchmark::Counter::kIsRate);
}

void BM_NodeAvx2(benchmark::State& state) {
  if (!lnl::fast::avx2_supported()) {
    state.SkipWithError("no AVX2");
    return;
  }
  run_node(state, lnl::fast::avx2_kernels());
}
BENCHMARK(BM_NodeAvx2)->Arg(256);

// The likelihood pass's row step (node products, then the branch vector
// above them): `count` vectors gathered from two child tables of `count`
// rows each, through random indices (range(1) = 1) or in order (0), the
// children's tables and the output together about 480 bytes a vector (so
// 2,048 vectors stay in the core's 1 MiB cache, 32,768 do not; 96 in its
// first-level cache).  Counted as the branch kernel's 2 n^2 operations plus
// the n products per vector; "of_peak" as for the branch kernel, for the
// AVX-512 kernel against the 512-bit peak.
// wide: "of_peak" against the 512-bit peak (BM_PeakMulAdd512).
void run_node_branch(benchmark::State& state, const lnl::fast::Kernels& kern, bool wide = false) {
  const int count = static_cast<int>(state.range(0));
  const bool scattered = state.range(1) != 0;
  BranchInput a(count), b(count), out(count);
  std::vector<int> rep1(count), rep2(count);
  std::mt19937 rng(3);
  for (int i = 0; i < count; ++i) rep1[i] = rep2[i] = i;
  if (scattered) {
    std::shuffle(rep1.begin(), rep1.end(), rng);
    std::shuffle(rep2.begin(), rep2.end(), rng);
  }
  time_against_peak(state, static_cast<double>(count) * (2 * kN * kN + kN), wide, [&] {
    kern.node_branch(kN, a.L.data(), a.scaleL.data(), rep1.data(), b.L.data(), b.scaleL.data(), rep2.data(), count,
                     out.P.data(), out.F.data(), out.scaleF.data());
  });
}

void BM_NodeBranchAvx2(benchmark::State& state) {
  if (!lnl::fast::avx2_supported()) {
    state.SkipWithError("no AVX2");
    return;
  }
  run_node_branch(state, lnl::fast::avx2_kernels());
}
BENCHMARK(BM_NodeBranchAvx2)->Args({96, 0})->Args({2048, 0})->Args({2048, 1})->Args({32768, 0})->Args({32768, 1});

void BM_NodeBranchAvx512(benchmark::State& state) {
  if (!lnl::fast::avx512_supported()) {
    state.SkipWithError("no AVX-512");
    return;
  }
  run_node_branch(state, lnl::fast::avx512_kernels(), true);
}
BENCHMARK(BM_NodeBranchAvx512)->Args({96, 0})->Args({2048, 0})->Args({2048, 1})->Args({32768, 0})->Args({32768, 1});

// The gradient kernels: outside vectors and derivatives of `count`
// patterns, gathered through a scrambled index.
struct GradientInput {
  std::vector<double> M, rows, B;
  std::vector<int> rep;
  explicit GradientInput(int count) : M(kN * kN), rows(count * kN), B(count * kN), rep(count) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (double& x : M) x = u(rng);
    for (double& x : rows) x = u(rng);
    for (double& x : B) x = u(rng);
    for (int i = 0; i < count; ++i) rep[i] = (i * 7) % count;
  }
};

void run_gradient(benchmark::State& state, const lnl::fast::GradientKernels& kern, bool outside) {
  const int count = static_cast<int>(state.range(0));
  GradientInput in(count);
  std::vector<double> out(count * kN);
  for (auto _ : state) {
    if (outside) {
      kern.outside(kN, in.M.data(), in.B.data(), in.rows.data(), in.rep.data(), count, out.data());
    } else {
      kern.derivative(kN, in.M.data(), in.rows.data(), in.rep.data(), in.B.data(), count, out.data());
    }
    benchmark::ClobberMemory();
  }
  state.counters["flops"] = benchmark::Counter(static_cast<double>(state.iterations()) * count * 3 * kN * kN,
                                               benchmark::Counter::kIsRate);
}

void BM_OutsidePortable(benchmark::State& state) { run_gradient(state, lnl::fast::scalar_gradient_kernels(), true); }
BENCHMARK(BM_OutsidePortable)->Arg(64);
void BM_DerivativePortable(benchmark::State& state) {
  run_gradient(state, lnl::fast::scalar_gradient_kernels(), false);
}
BENCHMARK(BM_DerivativePortable)->Arg(64);

void BM_OutsideAvx2(benchmark::State& state) {
  if (!lnl::fast::avx2_supported()) {
    state.SkipWithError("no AVX2");
    return;
  }
  run_gradient(state, lnl::fast::avx2_gradient_kernels(), true);
}
BENCHMARK(BM_OutsideAvx2)->Arg(64);
void BM_DerivativeAvx2(benchmark::State& state) {
  if (!lnl::fast::avx2_supported()) {
    state.SkipWithError("no AVX2");
    return;
  }
  run_gradient(state, lnl::fast::avx2_gradient_kernels(), false);
}
BENCHMARK(BM_DerivativeAvx2)->Arg(64);

void BM_OutsideAvx512(benchmark::State& state) {
  if (!lnl::fast::avx512_supported()) {
    state.SkipWithError("no AVX-512");
    return;
  }
  run_gradient(state, lnl::fast::avx512_gradient_kernels(), true);
}
BENCHMARK(BM_OutsideAvx512)->Arg(64);
void BM_DerivativeAvx512(benchmark::State& state) {
  if (!lnl::fast::avx512_supported()) {
    state.SkipWithError("no AVX-512");
    return;
  }
  run_gradient(state, lnl::fast::avx512_gradient_kernels(), false);
}
BENCHMARK(BM_DerivativeAvx512)->Arg(64);


// The shared order's row-matrix product (Y = X M for `count` rows): 2 n^2
// operations per row, "of_peak" against the 512-bit peak.
void run_product(benchmark::State& state, const lnl::fast::GradientKernels& kern) {
  const int count = static_cast<int>(state.range(0));
  GradientInput in(count);
  lnl::fast::AlignedDoubles out(static_cast<std::size_t>(count) * kN);
  time_against_peak(state, static_cast<double>(count) * 2 * kN * kN, true,
                    [&] { kern.product(kN, in.M.data(), in.B.data(), count, out.data()); });
}

void BM_ProductAvx2(benchmark::State& state) {
  if (!lnl::fast::avx2_supported()) {
    state.SkipWithError("no AVX2");
    return;
  }
  run_product(state, lnl::fast::avx2_gradient_kernels());
}
BENCHMARK(BM_ProductAvx2)->Arg(256)->Arg(2048);
void BM_ProductAvx512(benchmark::State& state) {
  if (!lnl::fast::avx512_supported()) {
    state.SkipWithError("no AVX-512");
    return;
  }
  run_product(state, lnl::fast::avx512_gradient_kernels());
}
BENCHMARK(BM_ProductAvx512)->Arg(256)->Arg(2048);

}  // namespace
