// Times one evaluation of the mixture log-likelihood (mode 0) and one with
// the full gradient (mode 3) on generated workloads, and reports the peak
// resident memory of each.  Every workload and mode runs in its own child
// process, so each peak is its own.
//
//   mixture_bench            all workloads
//   mixture_bench W          workload W only (0-based)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "likelihood/mixture.hpp"
#include "models/exchangeability.hpp"

namespace {

struct Workload {
  int ntaxa, nsite, nclass;
};

constexpr Workload kWorkloads[] = {{50, 5000, 1}, {200, 20000, 1}, {100, 10000, 20}};

// A random rooted table (children before parents, smaller child first).
std::vector<double> random_tree(int ntaxa, std::mt19937& rng) {
  std::uniform_real_distribution<double> len(0.01, 0.3);
  // Holds the nodes that have no parent yet; at the start of row r there are ntaxa - r of them.
  std::vector<int> open;
  for (int v = 0; v < ntaxa; ++v) open.push_back(v);
  std::vector<double> table;
  // Row r describes node ntaxa + r. With 4 taxa the rows make nodes 4, 5 and 6, and node 6 is the
  // root.
  for (int r = 0; r < ntaxa - 1; ++r) {
    int a, b;
    // Exactly two nodes remain for the last row, so they are joined without a draw, and the root
    // is not pushed because nothing may take it as a child.
    if (r == ntaxa - 2) {
      a = open[0];
      b = open[1];
    } else {
      std::uniform_int_distribution<std::size_t> p1(0, open.size() - 1);
      std::size_t i = p1(rng);
      a = open[i];
      open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
      // A new distribution is needed after the erase: the list is one shorter, and the first node
      // can no longer be picked as its own sibling.
      std::uniform_int_distribution<std::size_t> p2(0, open.size() - 1);
      i = p2(rng);
      b = open[i];
      open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
      open.push_back(ntaxa + r);
    }
    if (a > b) std::swap(a, b);
    table.push_back(a);
    table.push_back(b);
    table.push_back(len(rng));
    table.push_back(len(rng));
  }
  return table;
}

void run(const Workload& w, int mode) {
  // The seed depends on the workload but not on the mode, so both modes evaluate the same data and
  // their S values can be compared.
  std::mt19937 rng(20240601u + static_cast<unsigned>(w.ntaxa * 31 + w.nclass));
  const int n = 20, nt = w.ntaxa, npatt = w.nsite;
  const std::vector<double> tree = random_tree(nt, rng);
  std::uniform_int_distribution<int> state(0, n - 1);
  std::vector<int> patterns(static_cast<std::size_t>(nt) * npatt);
  for (auto& x : patterns) x = state(rng);  // random columns: every site its own pattern
  std::vector<int> counts(npatt, 1);
  std::uniform_real_distribution<double> u(0.2, 1.5);
  std::vector<double> freqs(static_cast<std::size_t>(w.nclass) * (2 * nt - 1) * n);
  for (auto& x : freqs) x = u(rng);
  std::vector<double> weights(w.nclass, 1.0 / w.nclass);
  std::vector<double> exchange(400);
  lnl::LG_exchangeability(exchange.data());
  // Allocated in mode 0 as well, so this array is part of both peaks.
  std::vector<double> gradient(lnl::gradient_size(nt, w.nclass)), lnl_out(npatt);

  // The clock starts after all inputs are built, so only the evaluation is timed.
  const auto t0 = std::chrono::steady_clock::now();
  const double S = lnl::fmix_garp_lnld(n, nt, npatt, patterns.data(), counts.data(), tree.data(), 0.5, w.nclass,
                                       freqs.data(), weights.data(), exchange.data(), 4, gradient.data(), mode,
                                       lnl_out.data());
  const auto t1 = std::chrono::steady_clock::now();
  // The peak covers the child's whole life, inputs included. Linux gives ru_maxrss in KiB, hence
  // the division by 1024 for MiB.
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("%4d taxa %6d sites %3d classes  mode %d  %9.3f s  peak %8.1f MiB  S = %.6f\n", nt, w.nsite, w.nclass,
              mode, std::chrono::duration<double>(t1 - t0).count(), static_cast<double>(ru.ru_maxrss) / 1024.0, S);
  // The child leaves through _exit, which does not flush stdio; without this the line could be
  // lost when the output is a pipe or a file.
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const int count = static_cast<int>(sizeof kWorkloads / sizeof kWorkloads[0]);
  // -1 selects every workload, as does any negative argument.
  const int only = argc > 1 ? std::atoi(argv[1]) : -1;
  for (int i = 0; i < count; ++i) {
    if (only >= 0 && i != only) continue;
    for (int mode : {0, 3}) {
      // Text still buffered at the fork would be copied into the child and printed twice.
      std::fflush(stdout);
      const pid_t pid = fork();
      if (pid == 0) {
        try {
          run(kWorkloads[i], mode);
        } catch (...) {
          _exit(1);
        }
        // The child must end here, or it would go on with the parent's loop and fork children of
        // its own.
        _exit(0);
      }
      int status = 0;
      // Waiting before the next fork keeps the runs from competing for cores and memory.
      waitpid(pid, &status, 0);
      // A child killed by a signal, for example when memory runs out, counts as failed too and
      // stops the remaining runs.
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
    }
  }
  return 0;
}
