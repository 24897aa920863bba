// Times lnl::Evaluator::evaluate on a workload (the files lnlprof reads), the
// C++ side of bench/python/call-overhead.
//
//   python_call_timing PREFIX NCLASS ALPHA THREADS REPS MODE
//
// reads PREFIX.phy, PREFIX.utreec, PREFIX.freqs and PREFIX.weights, builds
// one evaluator, evaluates once untimed, then times REPS optimiser steps:
// new branch lengths (the table's, and every other step the same times
// 1.001, so that every step recomputes) and an evaluation with gradient mode
// MODE (0 .. 3).  Prints one line: "S %.16e" (at the table's lengths) and the
// seconds of every step.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "formats/alignment.hpp"
#include "formats/numeric_files.hpp"
#include "formats/patterns.hpp"
#include "formats/utreec.hpp"
#include "likelihood/evaluator.hpp"
#include "models/exchangeability.hpp"
#include "support/error.hpp"

namespace {

std::FILE* open_or_fail(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) lnl::fail(1, "cannot open %s\n", path.c_str());
  return f;
}

int run(int argc, char** argv) {
  if (argc != 7) {
    std::printf("usage: python_call_timing PREFIX NCLASS ALPHA THREADS REPS MODE\n");
    return 2;
  }
  const std::string prefix = argv[1];
  const int nclass = std::atoi(argv[2]);
  const double alpha = std::strtod(argv[3], nullptr);
  const int threads = std::atoi(argv[4]);
  const int reps = std::atoi(argv[5]);
  const int mode = std::atoi(argv[6]);

  std::FILE* f = open_or_fail(prefix + ".phy");
  lnl::Alignment a = lnl::read_seq(f);
  std::fclose(f);
  const lnl::SitePatterns sp = lnl::make_site_patterns(a.ntaxa, a.nsite, a.states.data());
  std::vector<double> tree(4 * static_cast<std::size_t>(a.ntaxa - 1));
  f = open_or_fail(prefix + ".utreec");
  if (lnl::read_utreec(f, a.ntaxa, tree.data()) != 4 * (a.ntaxa - 1)) lnl::fail(1, "short table\n");
  std::fclose(f);
  f = open_or_fail(prefix + ".freqs");
  const std::vector<double> freqs = lnl::read_node_freq_file(f, nclass, a.ntaxa);
  std::fclose(f);
  f = open_or_fail(prefix + ".weights");
  const std::vector<double> weights = lnl::read_weight_file(f, nclass);
  std::fclose(f);
  std::vector<double> exchange(400);
  lnl::LG_exchangeability(exchange.data());

  lnl::EvaluatorModel m;
  m.ntaxa = a.ntaxa;
  m.npatt = sp.npatt;
  m.patterns = std::span<const int>(a.states.data(), static_cast<std::size_t>(a.ntaxa) * sp.npatt);
  m.pattern_count = std::span<const int>(sp.pattern_count.data(), static_cast<std::size_t>(sp.npatt));
  m.utreec = tree;
  m.nclass = nclass;
  m.exchange = exchange;
  m.nodefreqs = freqs;
  m.weights = weights;
  m.alpha = alpha;
  lnl::EvaluatorOptions options;
  options.threads = threads;
  lnl::Evaluator ev(m, options);
  const double S = ev.evaluate(mode).lnl;
  std::printf("S %.16e", S);
  const std::vector<double> lengths(ev.branch_lengths().begin(), ev.branch_lengths().end());
  std::vector<double> longer = lengths;
  for (double& b : longer) b = b * 1.001;
  for (int r = 0; r < reps; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    ev.set_branch_lengths(r % 2 == 0 ? longer : lengths);
    ev.evaluate(mode);
    const auto t1 = std::chrono::steady_clock::now();
    std::printf(" %.9f", std::chrono::duration<double>(t1 - t0).count());
  }
  std::printf("\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return lnl::run_main("python_call_timing", [&] { return run(argc, argv); }); }
