// The fast evaluation of the mixture log-likelihood: the same function as
// fmix_garp_lnld (likelihood/mixture.hpp), with the same arguments, results
// and errors bit for bit, computed with shared decompositions, cached
// matrices, SIMD kernels and several threads (engine/fast/engine.hpp
// describes how, and its working memory).  For many evaluations of one
// problem, lnl::Evaluator (likelihood/evaluator.hpp) keeps all of that
// between calls.
//
//   lnl::FastOptions opt;              // every CPU, automatic block size
//   opt.threads = 4;
//   double S = lnl::fmix_garp_lnld_fast(20, ntaxa, npatt, patterns, counts, tree, alpha, nclass,
//                                       nodefreqs, weights, exchange, 4, nullptr, 0, pattern_lnl, opt);
//
// S, every pattern_lnl[i], the gradient and the normalised nodefreqs do not
// depend on the options.  The gradient modes (mode > 0) run the backward
// recursion through the same blocks, sub-pattern sharing and SIMD kernels.
// Tables outside the usual form (a node listed twice, a parent before its
// child, a child number out of range), negative state codes and a root row
// that fails the root check are handed to fmix_garp_lnld itself.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lnl {

class Progress;

enum class FastKernel {
  automatic,  // AVX-512, else AVX2, when the CPU has it, else portable
  portable,   // plain C++ loops
  avx2,       // the AVX2 kernels (refused with lnl::Error on a CPU without AVX2)
  avx512,     // AVX-512 row steps of the likelihood pass and kernels of the gradient modes, AVX2 ones
              // elsewhere (refused without AVX-512)
};

struct FastOptions {
  int threads = 0;         // 0 = every CPU available to the process (its affinity mask)
  int block_patterns = 0;  // patterns per block; 0 = automatic
  int chunk_patterns = 0;  // no longer used: the per-pattern values of every class are held at once
  FastKernel kernel = FastKernel::automatic;
  Progress* progress = nullptr;  // a progress line for a long evaluation (support/progress.hpp), or none
  // Bytes the likelihood pass's vectors may take (0: 256 MiB): the patterns
  // that share sub-patterns at once are as many as fit.
  std::size_t span_memory = 0;
  // > 0: the likelihood pass always takes the subtrees of at most this many
  // tips whole over the range, whatever the threads (the engine's
  // EngineOptions::subtree_tips; for tests).  0: as the threads ask.
  int subtree_tips = 0;
};

double fmix_garp_lnld_fast(int nchar, int ntaxa, int npatt, const int* patterns, const int* pattern_count,
                           const double* utreec, double alpha, int nclass, double* nodefreqs, const double* weights,
                           const double* exchange, int ncatG, double* gradient, int mode, double* pattern_lnl,
                           const FastOptions& options = FastOptions{});

// The same evaluation of patterns given as one-byte state codes (as
// patt_freq_locs_codes leaves them), read in place.
double fmix_garp_lnld_fast_codes(int nchar, int ntaxa, int npatt, const std::uint8_t* patterns,
                                 const int* pattern_count, const double* utreec, double alpha, int nclass,
                                 double* nodefreqs, const double* weights, const double* exchange, int ncatG,
                                 double* gradient, int mode, double* pattern_lnl,
                                 const FastOptions& options = FastOptions{});

// True when the CPU can run FastKernel::avx2 (FastKernel::avx512).
bool fast_avx2_supported();
bool fast_avx512_supported();

}  // namespace lnl
