// Times the gradient that lnlfit's search asks for (fit_objective in
// kFitGradientSquares mode, the fixed blocks of the fit) in the plain and
// in the shared order, on a workload written by generate_workload, and
// how far the two gradients are apart.  Every evaluation follows a change
// of every branch length, as in the search; every figure is the best of
// REPEATS runs.
//
//   gradient_timing PREFIX NCLASS ALPHA [threads [repeats [block [shared]]]]
//
// threads 0 = every CPU; block: the evaluator's block_patterns (0:
// automatic); "shared" times the shared order alone (for profiles).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fit/fit.hpp"
#include "formats/alignment.hpp"
#include "formats/patterns.hpp"
#include "formats/utreec.hpp"
#include "likelihood/evaluator.hpp"
#include "models/exchangeability.hpp"
#include "support/error.hpp"

namespace {

// Loads an alignment, tree, class frequencies and weights into one evaluator, then times the
// objective alone, with the plain gradient and with the shared one. The same evaluator serves
// every measurement, so its branch lengths and gradient order carry over from one step to the next
// and are set again before each use. The likelihood-only time is the baseline subtracted to
// compare the gradient parts. A last untimed pair of evaluations at the original lengths gives the
// largest difference between the two gradients.
std::FILE* open_or_die(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) {
    std::printf("cannot open %s\n", path.c_str());
    std::exit(1);
  }
  return f;
}

// Reads exactly count numbers, split by any white space, so the line layout of the file does not
// matter. Too few end the program; numbers beyond count are ignored.
std::vector<double> read_doubles(const std::string& path, std::size_t count) {
  std::FILE* f = open_or_die(path);
  std::vector<double> v(count);
  for (double& x : v)
    if (std::fscanf(f, "%lf", &x) != 1) {
      std::printf("%s: too few numbers\n", path.c_str());
      std::exit(1);
    }
  std::fclose(f);
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::printf("usage: gradient_timing PREFIX NCLASS ALPHA [threads [repeats [block [shared]]]]\n");
    return 1;
  }
  const std::string prefix = argv[1];
  const int nclass = std::atoi(argv[2]);
  const double alpha = std::strtod(argv[3], nullptr);
  lnl::EvaluatorOptions opt;
  if (argc > 4) opt.threads = std::atoi(argv[4]);
  // At least one run, so best is always a measured time; text that is not a number parses as 0 and
  // becomes 1.
  const int repeats = argc > 5 ? std::max(1, std::atoi(argv[5])) : 3;
  if (argc > 6) opt.block_patterns = std::atoi(argv[6]);
  const bool shared_only = argc > 7 && std::string(argv[7]) == "shared";
  try {
    std::FILE* seq = open_or_die(prefix + ".phy");
    lnl::Alignment al = lnl::read_seq(seq);
    std::fclose(seq);
    const int nt = al.ntaxa;
    std::vector<int> counts(al.nsite), sites(al.nsite);
    const int npatt = lnl::patt_freq_locs(nt, al.nsite, al.states.data(), counts.data(), sites.data());
    std::vector<double> tree(4 * static_cast<std::size_t>(nt - 1));
    std::FILE* tf = open_or_die(prefix + ".utreec");
    lnl::read_utreec(tf, nt, tree.data());
    std::fclose(tf);
    // One set of 20 values per class and tree node, a rooted binary tree of nt leaves having 2 nt
    // - 1 nodes: 4 classes and 10 taxa need 4 * 19 * 20 = 1520 numbers.
    const std::vector<double> freqs =
        read_doubles(prefix + ".freqs", static_cast<std::size_t>(nclass) * (2 * nt - 1) * 20);
    const std::vector<double> weights = read_doubles(prefix + ".weights", static_cast<std::size_t>(nclass));
    std::vector<double> exchange(400);
    lnl::LG_exchangeability(exchange.data());
    // Only the first nt * npatt states hold the packed patterns; counts was sized for nsite and is
    // cut to match.
    const std::vector<int> patterns(al.states.begin(), al.states.begin() + static_cast<std::ptrdiff_t>(nt) * npatt);
    counts.resize(static_cast<std::size_t>(npatt));

    lnl::EvaluatorModel m;
    m.ntaxa = nt;
    m.npatt = npatt;
    m.patterns = patterns;
    m.pattern_count = counts;
    m.utreec = tree;
    m.nclass = nclass;
    m.exchange = exchange;
    m.nodefreqs = freqs;
    m.weights = weights;
    m.alpha = alpha;
    std::printf("%d taxa, %d patterns, %d classes, threads %d, block %d, best of %d\n", nt, npatt, nclass,
                opt.threads, opt.block_patterns, repeats);

    lnl::Evaluator ev(m, opt);
    // A copy of the starting lengths, because the evaluator's own are overwritten by each timed
    // run.
    const std::vector<double> b0(ev.branch_lengths().begin(), ev.branch_lengths().end());
    const std::size_t slots = lnl::fit_gradient_slots(nt, nclass, lnl::kFitGradientSquares);
    std::vector<double> g(slots);
    // Shared by all calls of time_mode, so the factor keeps alternating across modes and two
    // successive runs never get the same scaling.
    int flip = 0;
    auto time_mode = [&](int mode, bool shared) {
      ev.set_shared_gradient(shared);
      double best = 1e300;
      for (int r = 0; r < repeats; ++r) {
        std::vector<double> b = b0;
        // The first run scales by 0.999, the second by 1.001, and so on. Scaling starts from b0
        // each time, so the lengths do not drift with the number of repeats.
        const double f = ++flip % 2 ? 0.999 : 1.001;
        for (double& x : b) x *= f;
        // Set before the clock starts, so the timing covers only the fit_objective call.
        ev.set_branch_lengths(b);
        const auto t0 = std::chrono::steady_clock::now();
        lnl::fit_objective(ev, mode, mode > 0 ? std::span<double>(g) : std::span<double>());
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      }
      return best;
    };
    const double s0 = time_mode(lnl::kLikelihoodOnly, false);
    // Leaves before the plain order is run, which keeps it out of a profile; the comparison of the
    // gradients is skipped too.
    if (shared_only) {
      std::printf("%-36s %10.4f s\n", "S only", s0);
      std::printf("%-36s %10.4f s\n", "S + gradient + squares, shared", time_mode(lnl::kFitGradientSquares, true));
      return 0;
    }
    const double plain = time_mode(lnl::kFitGradientSquares, false);
    const double shared = time_mode(lnl::kFitGradientSquares, true);
    std::printf("%-36s %10.4f s\n", "S only", s0);
    std::printf("%-36s %10.4f s\n", "S + gradient + squares, plain", plain);
    std::printf("%-36s %10.4f s  (%.2f x faster)\n", "S + gradient + squares, shared", shared, plain / shared);
    // Taking s0 off both times leaves the gradient's share: with s0 = 1, plain = 5 and shared = 3
    // the ratio is 4 / 2 = 2, while the whole evaluation is only 1.67 times faster.
    std::printf("%-36s %10.4f x\n", "gradient part alone, plain / shared", (plain - s0) / (shared - s0));

    // The last timed run left scaled lengths behind; both gradients are now taken at b0, so they
    // differ only by the order of computation.
    ev.set_branch_lengths(b0);
    std::vector<double> gp(slots), gs(slots);
    ev.set_shared_gradient(false);
    lnl::fit_objective(ev, lnl::kFitGradientSquares, gp);
    ev.set_shared_gradient(true);
    lnl::fit_objective(ev, lnl::kFitGradientSquares, gs);
    // The scale is the largest magnitude in the first half of the plain gradient, though all slots
    // are compared. With scale = 100 the divisor is at least 1e-4, so a slot of 1e-9 that is off
    // by 1e-8 counts as 1e-4, not 10. The added 1e-300 avoids 0 / 0 when the scale and the slot
    // are both zero.
    double worst = 0.0, scale = 0.0;
    for (std::size_t i = 0; i < slots / 2; ++i) scale = std::max(scale, std::fabs(gp[i]));
    // Relative to the slot, or to 1e-6 of the largest slot for one that nearly cancels.
    for (std::size_t i = 0; i < slots; ++i)
      worst = std::max(worst, std::fabs(gp[i] - gs[i]) / std::max(std::fabs(gp[i]), 1e-300 + scale * 1e-6));
    std::printf("%-36s %10.3e\n", "largest relative difference", worst);
  } catch (const lnl::Error& e) {
    return lnl::report(e, stdout);
  }
  return 0;
}
