// Site-pattern compression of large alignments: random amino-acid columns,
// each site drawn from a pool of distinct columns so that columns repeat.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "formats/patterns.hpp"

namespace {

// The fixed seed gives every run with the same arguments the same alignment, so timings can be
// compared between builds.
std::vector<int> random_alignment(int ntaxa, int nsite, int distinct) {
  std::mt19937 rng(12345);
  // The pool lies column by column: the codes of column c are at c * ntaxa up to c * ntaxa + ntaxa
  // - 1.
  std::vector<int> pool(static_cast<std::size_t>(ntaxa) * distinct);
  for (int& code : pool) code = static_cast<int>(rng() % 20);
  std::vector<int> states(static_cast<std::size_t>(ntaxa) * nsite);
  for (int s = 0; s < nsite; ++s) {
    // Columns are drawn with replacement, so the pattern count can stay below `distinct`: 100000
    // draws from 100000 columns are expected to hit only about 63% of them.
    const std::size_t column = rng() % static_cast<unsigned>(distinct);
    // The result lies taxon by taxon. With 3 taxa and 5 sites, column 2 drawn for site 4 is copied
    // from pool[6..8] to states[4], states[9] and states[14].
    for (int t = 0; t < ntaxa; ++t) states[static_cast<std::size_t>(t) * nsite + s] = pool[column * ntaxa + t];
  }
  return states;
}

// Arguments: ntaxa, nsite, number of distinct columns in the pool.
void BM_PattFreqLocs(benchmark::State& state) {
  const int ntaxa = static_cast<int>(state.range(0));
  const int nsite = static_cast<int>(state.range(1));
  const std::vector<int> original = random_alignment(ntaxa, nsite, static_cast<int>(state.range(2)));
  std::vector<int> states(original.size()), count(nsite), map(nsite);
  int npatt = 0;
  for (auto _ : state) {
    // The call gets a writable pointer to the states, so they are restored before each iteration,
    // with the clock stopped to keep the copy out of the result.
    state.PauseTiming();
    std::memcpy(states.data(), original.data(), original.size() * sizeof(int));
    state.ResumeTiming();
    npatt = lnl::patt_freq_locs(ntaxa, nsite, states.data(), count.data(), map.data());
    benchmark::DoNotOptimize(states.data());
  }
  state.counters["npatt"] = npatt;
  // The flag multiplies the cells of one iteration by the iteration count and divides by the time,
  // which UseRealTime makes wall time.
  state.counters["cells/s"] =
      benchmark::Counter(static_cast<double>(original.size()), benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_PattFreqLocs)
    ->Args({1000, 100000, 20000})
    ->Args({1000, 100000, 100000})
    ->Args({1000, 100000, 100})
    ->Args({20, 1000000, 50000})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// The one-byte compression of lnlprof's own path; arguments as above, then
// the number of threads.
void BM_PattFreqLocsCodes(benchmark::State& state) {
  const int ntaxa = static_cast<int>(state.range(0));
  const int nsite = static_cast<int>(state.range(1));
  const int threads = static_cast<int>(state.range(3));
  const std::vector<int> wide = random_alignment(ntaxa, nsite, static_cast<int>(state.range(2)));
  // Narrowing to one byte loses nothing, since the generated codes are 0 to 19.
  const std::vector<std::uint8_t> original(wide.begin(), wide.end());
  std::vector<std::uint8_t> codes(original.size());
  std::vector<int> count(nsite), map(nsite);
  int npatt = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::memcpy(codes.data(), original.data(), original.size());
    state.ResumeTiming();
    npatt = lnl::patt_freq_locs_codes(ntaxa, nsite, codes.data(), count.data(), map.data(), threads);
    benchmark::DoNotOptimize(codes.data());
  }
  state.counters["npatt"] = npatt;
  state.counters["cells/s"] =
      benchmark::Counter(static_cast<double>(original.size()), benchmark::Counter::kIsIterationInvariantRate);
}

// Each workload runs with 1 and with 7 threads on identical data, so the ratio of the two wall
// times is the speed-up.
BENCHMARK(BM_PattFreqLocsCodes)
    ->Args({200, 20000, 19000, 1})
    ->Args({200, 20000, 19000, 7})
    ->Args({1000, 100000, 20000, 1})
    ->Args({1000, 100000, 20000, 7})
    ->Args({1000, 100000, 100000, 1})
    ->Args({1000, 100000, 100000, 7})
    ->Args({20, 1000000, 50000, 1})
    ->Args({20, 1000000, 50000, 7})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
