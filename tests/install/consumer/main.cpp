// Evaluates a three-taxon, two-class problem through the installed headers
// and libraries and prints the results:
//   S <log-likelihood of the problem>
//   S0 <log-likelihood of three constant sites on a tree of zero-length branches>
//   E <S again, from an lnl::Evaluator> <same|different: after a branch-length
//     change, the evaluator against a fresh evaluate_mixture on the changed tree>
#include <cstdio>
#include <vector>

#include "likelihood/evaluator.hpp"
#include "likelihood/mixture.hpp"
#include "models/exchangeability.hpp"
#include "support/error.hpp"

namespace {

constexpr int kTaxa = 3;
constexpr int kNodes = 2 * kTaxa - 1;
constexpr int kClasses = 2;
constexpr int kRoot = kNodes - 1;

// Non-root nodes: whole numbers 1 .. 5 (normalised by the library); the root
// of class 0 is uniform, that of class 1 alternates 0.02 and 0.08.
std::vector<double> node_freqs() {
  std::vector<double> f(kClasses * kNodes * 20);
  for (int c = 0; c < kClasses; ++c)
    for (int v = 0; v < kNodes; ++v)
      for (int a = 0; a < 20; ++a) {
        double x = 1 + (a + 3 * v + 7 * c) % 5;
        if (v == kRoot) x = c == 0 ? 0.05 : (a % 2 == 0 ? 0.02 : 0.08);
        f[(c * kNodes + v) * 20 + a] = x;
      }
  return f;
}

}  // namespace

int main() {
  try {
    double exchange[400];
    lnl::LG_exchangeability(exchange);
    const std::vector<double> weights = {0.25, 0.75};

    // Taxa ARNDCQ, ARNDCE, AKNDGQ: six distinct columns, taxon-major.
    const std::vector<int> patterns = {0, 1, 2, 3, 4, 5,   // A R N D C Q
                                       0, 1, 2, 3, 4, 6,   // A R N D C E
                                       0, 11, 2, 3, 7, 5}; // A K N D G Q
    const std::vector<int> counts(6, 1);
    const std::vector<double> tree = {0, 1, 0.1, 0.2,   // node 3
                                      2, 3, 0.3, 0.05}; // node 4, the root
    std::vector<double> freqs = node_freqs();

    lnl::MixtureInputs in;
    in.ntaxa = kTaxa;
    in.npatt = 6;
    in.patterns = patterns;
    in.pattern_count = counts;
    in.utreec = tree;
    in.alpha = 0.5;
    in.nclass = kClasses;
    in.nodefreqs = freqs;
    in.weights = weights;
    in.exchange = exchange;
    const lnl::MixtureResult r = lnl::evaluate_mixture(in, lnl::kLikelihoodOnly);
    std::printf("S %.16e\n", r.lnl);

    // Constant columns A, N (twice), D on branches of length 0: every
    // transition matrix is the identity.
    const int constant[] = {0, 2, 3, 0, 2, 3, 0, 2, 3};
    const int constant_counts[] = {1, 2, 1};
    const double flat[] = {0, 1, 0, 0, 2, 3, 0, 0};
    std::vector<double> freqs0 = node_freqs();
    double lnl0[3];
    const double s0 = lnl::fmix_garp_lnld(20, kTaxa, 3, constant, constant_counts, flat, 0.5, kClasses, freqs0.data(),
                                          weights.data(), exchange, 4, nullptr, 0, lnl0);
    std::printf("S0 %.16e\n", s0);

    lnl::EvaluatorModel m;
    m.ntaxa = kTaxa;
    m.npatt = 6;
    m.patterns = patterns;
    m.pattern_count = counts;
    m.utreec = tree;
    m.alpha = 0.5;
    m.nclass = kClasses;
    m.nodefreqs = freqs;
    m.weights = weights;
    m.exchange = exchange;
    lnl::Evaluator ev(m);
    const double se = ev.evaluate(lnl::kGradientAll).lnl;
    ev.set_branch_length(3, 0.4);
    const lnl::Evaluation& changed = ev.evaluate(lnl::kGradientAll);
    std::vector<double> tree2 = ev.utreec();
    in.utreec = tree2;
    const lnl::MixtureResult r2 = lnl::evaluate_mixture(in, lnl::kGradientAll);
    const bool same = r2.lnl == changed.lnl && r2.gradient == changed.gradient;
    std::printf("E %.16e %s\n", se, same ? "same" : "different");
    return 0;
  } catch (const lnl::Error& e) {
    std::printf("%s", e.message().c_str());
    return e.status();
  }
}
