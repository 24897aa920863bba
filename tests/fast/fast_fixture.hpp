// Runs the plain and the fast mixture evaluation on the same problem and
// compares everything they produce bit for bit: S, every pattern
// log-likelihood (and the untouched entry past the last one), the node
// frequencies as left normalised, the gradient slots, or the error thrown.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "likelihood/mixture_fast.hpp"
#include "likelihood/mixture_fixture.hpp"
#include "support/error.hpp"

namespace lnl::test {

struct Outcome {
  bool threw = false;
  int status = 0;
  std::string message;
  double S = 0;
  std::vector<double> pattern_lnl, freqs, gradient;
};

// `fast` null: the plain evaluation.
inline Outcome run_engine(const Problem& p, int mode, const FastOptions* fast) {
  Outcome o;
  o.pattern_lnl.assign(static_cast<std::size_t>(p.npatt) + 1, -12345.0);
  o.gradient.assign(static_cast<std::size_t>(p.nclass) + 2 * p.ntaxa + 1, -777.0);
  o.freqs = p.freqs;
  try {
    if (fast == nullptr) {
      o.S = fmix_garp_lnld(p.n, p.ntaxa, p.npatt, p.patterns.data(), p.counts.data(), p.tree.data(), p.alpha,
                           p.nclass, o.freqs.data(), p.weights.data(), p.exchange.data(), p.ncatG, o.gradient.data(),
                           mode, o.pattern_lnl.data());
    } else {
      o.S = fmix_garp_lnld_fast(p.n, p.ntaxa, p.npatt, p.patterns.data(), p.counts.data(), p.tree.data(), p.alpha,
                                p.nclass, o.freqs.data(), p.weights.data(), p.exchange.data(), p.ncatG,
                                o.gradient.data(), mode, o.pattern_lnl.data(), *fast);
    }
  } catch (const Error& e) {
    o.threw = true;
    o.status = e.status();
    o.message = e.message();
  }
  return o;
}

inline std::uint64_t bits(double x) {
  std::uint64_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

// Index of the first entry whose bits differ, or -1.
inline long first_difference(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (bits(a[i]) != bits(b[i])) return static_cast<long>(i);
  return -1;
}

inline void expect_same(const Outcome& want, const Outcome& got, const std::string& what) {
  EXPECT_EQ(want.threw, got.threw) << what << ": " << got.message;
  EXPECT_EQ(want.status, got.status) << what;
  EXPECT_EQ(want.message, got.message) << what;
  EXPECT_EQ(bits(want.S), bits(got.S)) << what << ": S " << want.S << " vs " << got.S;
  long at = first_difference(want.pattern_lnl, got.pattern_lnl);
  EXPECT_EQ(at, -1) << what << ": pattern " << at << " "
                    << (at >= 0 ? want.pattern_lnl[at] : 0.0) << " vs " << (at >= 0 ? got.pattern_lnl[at] : 0.0);
  at = first_difference(want.freqs, got.freqs);
  EXPECT_EQ(at, -1) << what << ": node frequency " << at;
  at = first_difference(want.gradient, got.gradient);
  EXPECT_EQ(at, -1) << what << ": gradient slot " << at << " "
                    << (at >= 0 ? want.gradient[at] : 0.0) << " vs " << (at >= 0 ? got.gradient[at] : 0.0);
}

inline std::string describe(const FastOptions& o) {
  const char* k = o.kernel == FastKernel::portable ? "portable"
                  : o.kernel == FastKernel::avx2   ? "avx2"
                  : o.kernel == FastKernel::avx512 ? "avx512"
                                                   : "auto";
  return std::string(k) + " threads " + std::to_string(o.threads) + " block " + std::to_string(o.block_patterns) +
         " chunk " + std::to_string(o.chunk_patterns) + " span memory " + std::to_string(o.span_memory) +
         " subtree tips " + std::to_string(o.subtree_tips);
}

// Thread count and block size (0: automatic) of one engine setting.
struct Split {
  int threads, block;
  int chunk = 0;            // patterns held at once (0: automatic)
  std::size_t memory = 0;   // bytes the likelihood pass's vectors may take (0: automatic)
  int subtree_tips = 0;     // > 0: the pass takes the subtrees of at most this many tips whole
};

// The engine settings a comparison is replayed through: every split with
// every kernel this CPU runs.  The default covers 1, 2, 3 and 8 threads,
// blocks of 1, 5, 64 patterns and the automatic size (the whole range in one
// span at one thread), chunks of 7 and 15 patterns (15 is rounded down to
// whole blocks of 5), memory bounds small enough that the engine splits
// the range into spans of a few patterns to a few dozen, and the subtrees
// of up to 2, 3 and 8 tips taken whole over the range (the upper rows in
// spans of 5, automatic and single patterns), and once with too little
// memory for those subtrees' vectors (every row in spans after all).
inline std::vector<FastOptions> engine_settings(
    const std::vector<Split>& splits = {{1, 0}, {1, 1}, {2, 5}, {3, 64}, {8, 0}, {8, 5, 15}, {3, 1, 7},
                                        {1, 0, 0, 12000}, {3, 0, 0, 40000}, {1, 5, 0, 0, 3}, {3, 0, 0, 0, 8},
                                        {2, 1, 0, 0, 2}, {2, 0, 0, 20000, 3}}) {
  std::vector<FastKernel> kernels = {FastKernel::portable};
  if (fast_avx2_supported()) kernels.push_back(FastKernel::avx2);
  if (fast_avx512_supported()) kernels.push_back(FastKernel::avx512);
  std::vector<FastOptions> all;
  for (FastKernel k : kernels)
    for (const Split& s : splits) {
      FastOptions o;
      o.threads = s.threads;
      o.block_patterns = s.block;
      o.chunk_patterns = s.chunk;
      o.span_memory = s.memory;
      o.subtree_tips = s.subtree_tips;
      o.kernel = k;
      all.push_back(o);
    }
  return all;
}

// The plain evaluation once, then the fast one under every setting.
inline void expect_fast_equals_reference(const Problem& p, int mode, const std::string& what,
                                         const std::vector<FastOptions>& settings = engine_settings()) {
  const Outcome want = run_engine(p, mode, nullptr);
  for (const FastOptions& o : settings) {
    const Outcome got = run_engine(p, mode, &o);
    expect_same(want, got, what + " mode " + std::to_string(mode) + " [" + describe(o) + "]");
    if (::testing::Test::HasFailure()) return;  // one report per problem is enough
  }
}

// A balanced table: tips paired level by level, every row's children before
// it, the root row last with node 2 ntaxa - 3 as its second child.
inline std::vector<double> balanced_tree(int ntaxa, double len) {
  std::vector<int> level;
  for (int v = 0; v < ntaxa; ++v) level.push_back(v);
  std::vector<double> table;
  int next = ntaxa;
  while (level.size() > 1) {
    std::vector<int> up;
    std::size_t i = 0;
    for (; i + 1 < level.size(); i += 2) {
      add_row(table, level[i], level[i + 1], len, len * 1.3);
      up.push_back(next++);
    }
    if (i < level.size()) up.push_back(level[i]);
    level = up;
  }
  // The root row must name node 2 ntaxa - 3 second.
  double* root = &table[table.size() - 4];
  if (static_cast<int>(root[1]) != 2 * ntaxa - 3) {
    std::swap(root[0], root[1]);
    std::swap(root[2], root[3]);
  }
  return table;
}

}  // namespace lnl::test
