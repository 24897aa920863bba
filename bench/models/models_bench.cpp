// Cost of one rate-matrix decomposition (20 states), the dominant cost of
// rebuilding the transition matrices, and of one set of gamma categories.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

#include "models/exchangeability.hpp"
#include "models/gamma.hpp"
#include "models/rate_matrix.hpp"

namespace {

void BM_GetWLam20(benchmark::State& state) {
  std::vector<double> exchange(400), work(400), W(400), Lam(20), freqs(20), input(20);
  lnl::LG_exchangeability(exchange.data());
  std::mt19937_64 rng(1);
  std::uniform_real_distribution<double> u(0.01, 0.1);
  for (double& f : input) f = u(rng);
  for (auto _ : state) {
    std::copy(input.begin(), input.end(), freqs.begin());  // GetWLam normalises in place
    lnl::GetWLam(20, exchange.data(), freqs.data(), work.data(), W.data(), Lam.data());
    benchmark::DoNotOptimize(W.data());
    benchmark::DoNotOptimize(Lam.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_GetWLam20);

void BM_DiscreteGamma4(benchmark::State& state) {
  const double alpha = static_cast<double>(state.range(0)) / 100.0;
  double probabilities[4], rates[4];
  for (auto _ : state) {
    lnl::DiscreteGamma(probabilities, rates, 4, alpha, alpha);
    benchmark::DoNotOptimize(rates);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_DiscreteGamma4)->Arg(50)->Arg(100)->Arg(20000);  // alpha = 0.5, 1, 200

}  // namespace
