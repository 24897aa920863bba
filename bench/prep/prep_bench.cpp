// Preparation of large alignments: parsing FASTA and relaxed PHYLIP text,
// writing the strict format, and the missing-data count that lnlprof makes
// of every alignment it reads.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "prep/input_checks.hpp"
#include "prep/sequences.hpp"

namespace {

// The string has 23 symbols, and the modulus in random_seqs must change with its length.
constexpr const char* kSymbols = "ARNDCQEGHILKMFPSTWYV-X*";

// The seed is fixed, so the parse and write benchmarks see the same sequences for equal arguments.
std::vector<std::string> random_seqs(int ntaxa, int nsite) {
  std::mt19937 rng(12345);
  std::vector<std::string> seqs(static_cast<std::size_t>(ntaxa));
  for (std::string& s : seqs)
    for (int k = 0; k < nsite; ++k) s.push_back(kSymbols[rng() % 23]);
  return seqs;
}

std::string fasta_text(const std::vector<std::string>& seqs) {
  std::string text;
  for (std::size_t t = 0; t < seqs.size(); ++t) {
    char name[64];
    std::snprintf(name, sizeof name, ">taxon_number_%zu description\n", t);
    text += name;
    // Sequences are wrapped at 60 symbols, and substr shortens the last piece: 10000 sites give
    // 166 full lines and one of 40.
    for (std::size_t s = 0; s < seqs[t].size(); s += 60) text += seqs[t].substr(s, 60) + "\n";
  }
  return text;
}

// Arguments: ntaxa, nsite.
void BM_ParseFasta(benchmark::State& state) {
  // The text is built once, before the loop, so only parsing is timed.
  const std::string text = fasta_text(random_seqs(static_cast<int>(state.range(0)), static_cast<int>(state.range(1))));
  for (auto _ : state) {
    lnl::prep::SeqSet set = lnl::prep::parse_alignment(text, lnl::prep::SeqFormat::fasta);
    benchmark::DoNotOptimize(set.seqs.data());
  }
  // The rate counts every byte of the text, headers and line feeds included, not just the
  // residues.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ParseFasta)->Args({100, 10000})->Args({1000, 20000})->Unit(benchmark::kMillisecond);

// The strict text written and read back as relaxed PHYLIP (interleaved blocks).
void BM_WriteAndParseStrict(benchmark::State& state) {
  const std::vector<std::string> seqs = random_seqs(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  std::vector<std::string> names;
  for (std::size_t t = 0; t < seqs.size(); ++t) {
    char name[32];
    // Names stay short: with 1000 taxa the longest is "t999", four characters.
    std::snprintf(name, sizeof name, "t%zu", t);
    names.emplace_back(name);
  }
  for (auto _ : state) {
    // open_memstream allocates and grows this buffer, but the caller has to free it.
    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* f = open_memstream(&buffer, &size);
    lnl::prep::write_strict(f, names, seqs);
    // The buffer and size are only reliable after a flush or close, so the stream is closed before
    // they are read.
    std::fclose(f);
    const std::string text(buffer, size);
    // The text is its own copy by now, so the buffer can go. Copying and freeing happen inside the
    // timed loop and are part of the result.
    std::free(buffer);
    lnl::prep::SeqSet set = lnl::prep::parse_alignment(text, lnl::prep::SeqFormat::phylip);
    benchmark::DoNotOptimize(set.seqs.data());
  }
}
BENCHMARK(BM_WriteAndParseStrict)->Args({100, 10000})->Args({1000, 20000})->Unit(benchmark::kMillisecond);

void BM_MissingData(benchmark::State& state) {
  const int ntaxa = static_cast<int>(state.range(0)), nsite = static_cast<int>(state.range(1));
  std::mt19937 rng(7);
  std::vector<int> states(static_cast<std::size_t>(ntaxa) * nsite);
  // Codes run from 0 to 23, so some of them lie outside the range 0 to 19.
  for (int& c : states) c = static_cast<int>(rng() % 24);
  for (auto _ : state) benchmark::DoNotOptimize(lnl::prep::missing_data(ntaxa, nsite, states));
  // kIsRate only divides by the elapsed time, so the cells of one pass are multiplied by the
  // iteration count here.
  state.counters["cells/s"] = benchmark::Counter(static_cast<double>(states.size()) * state.iterations(),
                                                 benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MissingData)->Args({100, 10000})->Args({1000, 20000})->Unit(benchmark::kMillisecond);

}  // namespace
