// Times one mixture evaluation of a workload (the files lnlprof reads) under
// chosen engine settings, and optionally checks it against the plain
// evaluation bit for bit.
//
//   engine_timing PREFIX NCLASS ALPHA [threads [block [portable|avx2|avx512|auto [check|nocheck [mode [span_mib [subtree_tips]]]]]]]
//
// reads PREFIX.phy, PREFIX.utreec, PREFIX.freqs and PREFIX.weights (as
// written by generate_workload), evaluates with the fast engine and prints
// the seconds of the evaluation alone (files and pattern compression
// excluded), S, and with "check" the plain evaluation's seconds and whether
// S and every pattern log-likelihood (and, with a gradient mode, every
// gradient slot) agree to the bit.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "formats/alignment.hpp"
#include "formats/patterns.hpp"
#include "formats/utreec.hpp"
#include "likelihood/mixture.hpp"
#include "likelihood/mixture_fast.hpp"
#include "models/exchangeability.hpp"
#include "support/error.hpp"

namespace {

// Exits with status 1 instead of returning null, so callers use the stream without a check; they
// must close it themselves.
std::FILE* open_or_die(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) {
    std::printf("cannot open %s\n", path.c_str());
    std::exit(1);
  }
  return f;
}

// Returns exactly `count` numbers or ends the program. %lf skips spaces and line ends alike, so
// the line layout of the file does not matter, and whatever follows the last number wanted is not
// looked at.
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

// Takes the steady clock, which cannot jump when the system time is adjusted; the result is in
// fractional seconds.
double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::printf("usage: engine_timing PREFIX NCLASS ALPHA [threads [block [portable|avx2|avx512|auto [check|nocheck [mode [span_mib [subtree_tips]]]]]]]\n");
    return 1;
  }
  const std::string prefix = argv[1];
  const int nclass = std::atoi(argv[2]);
  const double alpha = std::strtod(argv[3], nullptr);
  lnl::FastOptions opt;
  // The optional arguments are positional: to give a later one, all those before it must be given
  // too. Those left out keep the defaults of FastOptions.
  if (argc > 4) opt.threads = std::atoi(argv[4]);
  if (argc > 5) opt.block_patterns = std::atoi(argv[5]);
  if (argc > 6) {
    const std::string k = argv[6];
    // Any word other than the three names, "auto" included, ends up as automatic.
    opt.kernel = k == "portable" ? lnl::FastKernel::portable
                 : k == "avx2"   ? lnl::FastKernel::avx2
                 : k == "avx512" ? lnl::FastKernel::avx512
                                 : lnl::FastKernel::automatic;
  }
  const bool check = argc > 7 && std::strcmp(argv[7], "check") == 0;
  const int mode = argc > 8 ? std::atoi(argv[8]) : 0;
  // The argument is in MiB and the option in bytes: 64 becomes 64 << 20 = 67108864.
  if (argc > 9) opt.span_memory = static_cast<std::size_t>(std::atoi(argv[9])) << 20;
  if (argc > 10) opt.subtree_tips = std::atoi(argv[10]);
  try {
    std::FILE* seq = open_or_die(prefix + ".phy");
    lnl::Alignment al = lnl::read_seq(seq);
    std::fclose(seq);
    const int nt = al.ntaxa;
    // Compression cannot yield more patterns than sites, so nsite entries are enough for both
    // arrays; afterwards only the first npatt counts matter.
    std::vector<int> counts(al.nsite), sites(al.nsite);
    const int npatt = lnl::patt_freq_locs(nt, al.nsite, al.states.data(), counts.data(), sites.data());
    // One row of four doubles for each of the nt - 1 internal nodes: 50 taxa give 49 rows, 196
    // doubles.
    std::vector<double> tree(4 * static_cast<std::size_t>(nt - 1));
    std::FILE* tf = open_or_die(prefix + ".utreec");
    lnl::read_utreec(tf, nt, tree.data());
    std::fclose(tf);
    // One vector of 20 per class and node: 2 classes and 50 taxa need 2 * 99 * 20 = 3960 numbers.
    const std::vector<double> freqs =
        read_doubles(prefix + ".freqs", static_cast<std::size_t>(nclass) * (2 * nt - 1) * 20);
    const std::vector<double> weights = read_doubles(prefix + ".weights", static_cast<std::size_t>(nclass));
    double exchange[400];
    lnl::LG_exchangeability(exchange);

    const std::size_t nslots = static_cast<std::size_t>(nclass) + 2 * static_cast<std::size_t>(nt) - 1;
    // The evaluation gets a mutable pointer to the frequencies, so it works on a copy and `freqs`
    // stays as read for the plain run. The gradient starts at zero, so slots that neither
    // evaluation writes still compare equal.
    std::vector<double> f = freqs, lnl_fast(npatt), grad_fast(nslots, 0.0);
    auto t0 = std::chrono::steady_clock::now();
    const double S = lnl::fmix_garp_lnld_fast(20, nt, npatt, al.states.data(), counts.data(), tree.data(), alpha,
                                              nclass, f.data(), weights.data(), exchange, 4, grad_fast.data(),
                                              mode, lnl_fast.data(), opt);
    const double t_fast = seconds_since(t0);
    std::printf("%d taxa, %d patterns, %d classes: fast %.4f s  S %.16e\n", nt, npatt, nclass, t_fast, S);
    if (check) {
      // Same starting values as the fast run had, in separate arrays, so that the outputs can be
      // compared afterwards.
      std::vector<double> g = freqs, lnl_plain(npatt), grad_plain(nslots, 0.0);
      t0 = std::chrono::steady_clock::now();
      const double Sp = lnl::fmix_garp_lnld(20, nt, npatt, al.states.data(), counts.data(), tree.data(), alpha,
                                            nclass, g.data(), weights.data(), exchange, 4, grad_plain.data(),
                                            mode, lnl_plain.data());
      const double t_plain = seconds_since(t0);
      // memcmp compares bits, not values: 0.0 and -0.0 count as different, while NaNs with the
      // same bits count as equal. The frequency arrays are compared too, as each evaluation could
      // have changed its own copy.
      const bool same = std::memcmp(&S, &Sp, sizeof S) == 0 &&
                        std::memcmp(lnl_fast.data(), lnl_plain.data(), sizeof(double) * npatt) == 0 &&
                        std::memcmp(f.data(), g.data(), sizeof(double) * f.size()) == 0 &&
                        std::memcmp(grad_fast.data(), grad_plain.data(), sizeof(double) * nslots) == 0;
      std::printf("plain %.4f s  S %.16e  %s\n", t_plain, Sp, same ? "identical" : "DIFFERENT");
      // Status 2 is kept for a mismatch, so a script can tell it from the 1 of a usage or file
      // error.
      return same ? 0 : 2;
    }
  } catch (const lnl::Error& e) {
    return lnl::report(e, stdout);
  }
  return 0;
}
