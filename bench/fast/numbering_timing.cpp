// Times the sub-pattern numbering of a workload's whole pattern range (one
// span, as the likelihood pass plans it at one thread), the best of a few
// runs, and prints the distinct sub-patterns of all nodes.
//
//   numbering_timing PREFIX [span [reps]]
//
// reads PREFIX.phy and PREFIX.utreec (as written by generate_workload).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/fast/likelihood_pass.hpp"
#include "engine/fast/subpatterns.hpp"
#include "engine/fast/tree_plan.hpp"
#include "formats/alignment.hpp"
#include "formats/patterns.hpp"
#include "formats/utreec.hpp"
#include "support/error.hpp"

// Reduces the alignment to its distinct patterns, recodes them as bytes, plans the tree once and
// then times the numbering over blocks of at most span patterns. Reading, packing and planning
// happen before the clock starts, so they do not count. The repetitions share one work area but
// fill fresh block plans, and the printed counts come from the last repetition.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::printf("usage: numbering_timing PREFIX [span [reps]]\n");
    return 1;
  }
  const std::string prefix = argv[1];
  try {
    std::FILE* seq = std::fopen((prefix + ".phy").c_str(), "r");
    std::FILE* tf = std::fopen((prefix + ".utreec").c_str(), "r");
    if (seq == nullptr || tf == nullptr) {
      std::printf("cannot open %s.phy or %s.utreec\n", prefix.c_str(), prefix.c_str());
      return 1;
    }
    lnl::Alignment al = lnl::read_seq(seq);
    std::fclose(seq);
    const int T = al.ntaxa;
    std::vector<int> counts(al.nsite), sites(al.nsite);
    // Must run before states is read again: from here the array is indexed with stride M, the
    // pattern count, not nsite.
    const int M = lnl::patt_freq_locs(T, al.nsite, al.states.data(), counts.data(), sites.data());
    std::vector<double> tree(4 * static_cast<std::size_t>(T - 1));
    lnl::read_utreec(tf, T, tree.data());
    std::fclose(tf);
    std::vector<std::uint8_t> codes(static_cast<std::size_t>(T) * M);
    for (int j = 0; j < T; ++j)
      for (int i = 0; i < M; ++i) {
        // Capped before the narrowing cast, which would otherwise wrap: 256 would become 0 and
        // pass for a real state.
        const int x = al.states[static_cast<std::size_t>(j) * M + i];
        codes[static_cast<std::size_t>(j) * M + i] = static_cast<std::uint8_t>(std::min(x, 255));
      }
    const int span = argc > 2 && std::atoi(argv[2]) > 0 ? std::atoi(argv[2]) : M;
    const int reps = argc > 3 ? std::atoi(argv[3]) : 5;
    const lnl::fast::TreePlan plan = lnl::fast::make_plan(T, tree.data());
    lnl::fast::NumberingWork w;
    double best = 1e300;
    long long distinct = 0;
    std::size_t table_vectors = 0;
    for (int rep = 0; rep < reps; ++rep) {
      // Rounds up so a short last block is kept: M = 1000 and span = 300 give 4 blocks, the last
      // starting at 900 with min(300, 100) = 100 patterns.
      std::vector<lnl::fast::BlockPlan> plans((M + span - 1) / span);
      const auto t0 = std::chrono::steady_clock::now();
      w.resize(plan.nslots, span);
      for (std::size_t b = 0; b < plans.size(); ++b) {
        const int p0 = static_cast<int>(b) * span;
        lnl::fast::number_subpatterns(20, T, M, codes.data(), plan, w, span, p0, std::min(span, M - p0), plans[b]);
      }
      best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      // Reset on each repetition, or the total would grow with reps.
      distinct = 0;
      for (const auto& bp : plans)
        for (int d : bp.distinct) distinct += d;
      table_vectors = lnl::fast::layout_slots(plan, plans).offset.back();
    }
    // A table vector is counted as 21 values of 8 bytes, so 1,000,000 vectors print as 168.0 MB,
    // with MB meaning 1e6 bytes.
    std::printf("%d taxa, %d patterns, spans of %d: %lld sub-patterns, numbering %.4f s (best of %d); "
                "the pass's tables %zu vectors (%.1f MB)\n",
                T, M, span, distinct, best, reps, table_vectors, table_vectors * 21 * 8 / 1e6);
  } catch (const lnl::Error& e) {
    return lnl::report(e, stdout);
  }
  return 0;
}
