// Times the evaluator on a workload (the files lnlprof reads, as written by
// generate_workload): a full evaluation in mode 0 and in mode 3 (a fresh
// evaluator each time, its construction excluded), and re-evaluations in
// mode 0 after changing only the weights, only alpha, one branch length or
// every branch length; mode 1 with and without the composition derivatives
// of every vector; optionally the plain evaluation's gradient and
// composition derivatives.  Every
// figure is the best of REPEATS runs.
//
//   evaluator_timing PREFIX NCLASS ALPHA [threads [repeats [plain]]]
//
// threads 0 = every CPU.  Prints one line per measurement: name, seconds,
// and the ratio to the full mode-0 evaluation.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "formats/alignment.hpp"
#include "formats/patterns.hpp"
#include "formats/utreec.hpp"
#include "likelihood/composition_gradient.hpp"
#include "likelihood/evaluator.hpp"
#include "likelihood/mixture.hpp"
#include "models/exchangeability.hpp"
#include "support/error.hpp"

namespace {

// Never returns null: a file that cannot be opened ends the program with status 1. The caller
// closes the stream.
std::FILE* open_or_die(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) {
    std::printf("cannot open %s\n", path.c_str());
    std::exit(1);
  }
  return f;
}

// The caller works out `count` from the taxa and classes, and a file with fewer numbers ends the
// program. Extra numbers at the end go unnoticed.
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

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The best of `repeats` runs of body() (prepare() before each, not timed).
double best_of(int repeats, const std::function<void()>& prepare, const std::function<void()>& body) {
  // Larger than any real run, so the first run always replaces it. It would be returned unchanged
  // for zero repeats, which is why main raises the count to at least 1.
  double best = 1e300;
  for (int r = 0; r < repeats; ++r) {
    prepare();
    const auto t0 = std::chrono::steady_clock::now();
    body();
    // The minimum is kept because interference from the rest of the machine can only lengthen a
    // run.
    best = std::min(best, seconds_since(t0));
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::printf("usage: evaluator_timing PREFIX NCLASS ALPHA [threads [repeats [plain]]]\n");
    return 1;
  }
  const std::string prefix = argv[1];
  const int nclass = std::atoi(argv[2]);
  const double alpha = std::strtod(argv[3], nullptr);
  lnl::EvaluatorOptions opt;
  if (argc > 4) opt.threads = std::atoi(argv[4]);
  // Three runs when the argument is absent; 0, a negative number or a word that is no number gives
  // 1.
  const int repeats = argc > 5 ? std::max(1, std::atoi(argv[5])) : 3;
  const bool plain = argc > 6 && std::strcmp(argv[6], "plain") == 0;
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
    const std::vector<double> freqs =
        read_doubles(prefix + ".freqs", static_cast<std::size_t>(nclass) * (2 * nt - 1) * 20);
    const std::vector<double> weights = read_doubles(prefix + ".weights", static_cast<std::size_t>(nclass));
    std::vector<double> exchange(400);
    lnl::LG_exchangeability(exchange.data());
    // After compression the patterns fill the front of the states, nt * npatt entries: 50 taxa and
    // 300 patterns keep 15000.
    const std::vector<int> patterns(al.states.begin(), al.states.begin() + static_cast<std::ptrdiff_t>(nt) * npatt);
    // The array had to be nsite long for the compression; the model gets just the npatt counts in
    // use.
    counts.resize(static_cast<std::size_t>(npatt));

    // This one model serves every evaluator built below and the plain composition run, so it must
    // stay unchanged while the timings run.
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
    std::printf("%d taxa, %d patterns, %d classes, threads %d, best of %d\n", nt, npatt, nclass, opt.threads,
                repeats);

    std::unique_ptr<lnl::Evaluator> ev;
    // The new evaluator is built before the assignment destroys the old one, so for a moment both
    // are in memory. Used as the prepare step, it keeps construction out of the timing.
    auto fresh = [&] { ev = std::make_unique<lnl::Evaluator>(m, opt); };
    // Must be measured before `line` is first called, because every ratio printed is taken against
    // it.
    const double full0 = best_of(repeats, fresh, [&] { ev->evaluate(0); });
    const double full3 = best_of(repeats, fresh, [&] { ev->evaluate(3); });
    // The ratio is below 1 for anything cheaper than a full evaluation: 0.02 s against a full 0.08
    // s prints 0.2500.
    auto line = [&](const char* what, double t) {
      std::printf("%-28s %10.6f s  %9.4f x full mode 0\n", what, t, t / full0);
    };
    line("full, mode 0", full0);
    line("full, mode 3", full3);
    // Mode 1 with and without the composition derivatives of every vector.
    const std::vector<char> every(static_cast<std::size_t>(nclass) * (2 * nt - 1), 1);
    line("full, mode 1", best_of(repeats, fresh, [&] { ev->evaluate(1); }));
    line("full, mode 1 + compositions", best_of(
                                            repeats,
                                            [&] {
                                              // The request goes to the evaluator just built, so
                                              // it has to be repeated after each rebuild; its cost
                                              // is not timed.
                                              fresh();
                                              ev->set_composition_gradient(every);
                                            },
                                            [&] { ev->evaluate(1); }));

    // From here on one evaluator is kept. This untimed evaluation brings it up to date, so the
    // runs below time a re-evaluation after a change and not a first one.
    fresh();
    ev->evaluate(0);
    std::vector<double> w = weights;
    // Shared by all the measurements below, so the factor alternates between 0.9 and 1.1 from run
    // to run and each run really changes its input. With 3 repeats the weights get 0.9, 1.1, 0.9
    // and alpha then starts at 1.1.
    int flip = 0;
    line("weights only, mode 0", best_of(
                                     repeats,
                                     [&] {
                                       // Scaled from the weights as read, not from the last value
                                       // set, so the changes do not build up over the repeats.
                                       w[0] = weights[0] * (++flip % 2 ? 0.9 : 1.1);
                                       ev->set_weights(w);
                                     },
                                     [&] { ev->evaluate(0); }));
    // The weights stay as the last run left them, so alpha is the only input that differs between
    // two runs here.
    line("alpha only, mode 0", best_of(
                                   repeats, [&] { ev->set_alpha(alpha * (++flip % 2 ? 0.9 : 1.1)); },
                                   [&] { ev->evaluate(0); }));
    // A copy, since the setters below change the evaluator's own lengths; every later change is
    // relative to these starting values.
    std::vector<double> b(ev->branch_lengths().begin(), ev->branch_lengths().end());
    // Tips are numbered 0 to nt - 1, so index nt is the first number after them.
    line("one branch, mode 0", best_of(
                                   repeats, [&] { ev->set_branch_length(nt, b[nt] * (++flip % 2 ? 0.9 : 1.1)); },
                                   [&] { ev->evaluate(0); }));
    // Replaces the whole set, which also overwrites the single length left scaled by the
    // measurement before.
    line("all branches, mode 0", best_of(
                                     repeats,
                                     [&] {
                                       const double f = ++flip % 2 ? 0.9 : 1.1;
                                       std::vector<double> bb = b;
                                       for (double& x : bb) x *= f;
                                       ev->set_branch_lengths(bb);
                                     },
                                     [&] { ev->evaluate(0); }));
    // The first run follows an evaluation in mode 0, the later ones an evaluation in mode 3; the
    // best of them is reported.
    line("one branch, mode 3", best_of(
                                   repeats, [&] { ev->set_branch_length(nt, b[nt] * (++flip % 2 ? 0.9 : 1.1)); },
                                   [&] { ev->evaluate(3); }));

    if (plain) {
      std::vector<double> f = freqs, lnl(npatt), grad(lnl::gradient_size(nt, nclass), 0.0);
      // One run with nothing to prepare, whatever `repeats` says; the call is given no thread
      // count, unlike the composition run below.
      const double t = best_of(
          1, [] {},
          [&] {
            lnl::fmix_garp_lnld(20, nt, npatt, patterns.data(), counts.data(), tree.data(), alpha, nclass, f.data(),
                                weights.data(), exchange.data(), 4, grad.data(), 3, lnl.data());
          });
      line("plain, mode 3 (once)", t);
      line("plain compositions (once)",
           best_of(1, [] {}, [&] { lnl::composition_gradient(m, {}, opt.threads); }));
    }
  } catch (const lnl::Error& e) {
    return lnl::report(e, stdout);
  }
  return 0;
}
