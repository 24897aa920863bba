// Cost of one 20-state transition matrix by each route: the spectral
// formula, the short-time form, the series route (with and without the
// derivative), for a range of times; and of one decomposition with the
// generator the series route needs.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "engine/transition.hpp"
#include "models/exchangeability.hpp"

namespace {

struct System {
  std::vector<double> exchange = std::vector<double>(400), fr = std::vector<double>(20), W = std::vector<double>(400),
                      Lam = std::vector<double>(20), Q = std::vector<double>(400), work = std::vector<double>(400);
  System() {
    lnl::LG_exchangeability(exchange.data());
    std::mt19937_64 rng(1);
    std::uniform_real_distribution<double> u(0.2, 1.5);
    for (double& f : fr) f = u(rng);
    lnl::Mdecompose(20, exchange.data(), fr.data(), work.data(), W.data(), Lam.data(), Q.data());
  }
};

// Times in units of 1e-6 (the argument of the benchmark).
double time_of(const benchmark::State& state) { return static_cast<double>(state.range(0)) * 1e-6; }

void BM_MijNod(benchmark::State& state) {
  const System s;
  std::vector<double> P(400);
  const double t = time_of(state);
  for (auto _ : state) {
    lnl::Mij_nod(20, s.fr.data(), s.W.data(), s.Lam.data(), P.data(), t);
    benchmark::DoNotOptimize(P.data());
    benchmark::ClobberMemory();
  }
}
// 1e-6 and 0.01 take the short-time form, the others the spectral formula.
BENCHMARK(BM_MijNod)->Arg(1)->Arg(10000)->Arg(100000)->Arg(1000000)->Arg(50000000);

void BM_MijSeries(benchmark::State& state) {
  const System s;
  std::vector<double> P(400);
  const double t = time_of(state);
  for (auto _ : state) {
    lnl::Mij_series(20, s.Q.data(), s.fr.data(), t, P.data(), nullptr);
    benchmark::DoNotOptimize(P.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_MijSeries)->Arg(1)->Arg(10000)->Arg(100000)->Arg(1000000)->Arg(50000000);

void BM_MijSeriesWithDerivative(benchmark::State& state) {
  const System s;
  std::vector<double> P(400), dP(400);
  const double t = time_of(state);
  for (auto _ : state) {
    lnl::Mij_series(20, s.Q.data(), s.fr.data(), t, P.data(), dP.data());
    benchmark::DoNotOptimize(dP.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_MijSeriesWithDerivative)->Arg(100000);

void BM_Mdecompose(benchmark::State& state) {
  System s;
  const std::vector<double> input = s.fr;
  for (auto _ : state) {
    s.fr = input;
    lnl::Mdecompose(20, s.exchange.data(), s.fr.data(), s.work.data(), s.W.data(), s.Lam.data(), s.Q.data());
    benchmark::DoNotOptimize(s.Q.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Mdecompose);

}  // namespace
