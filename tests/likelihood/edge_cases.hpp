// The edge cases of the likelihood tests: frequency vectors with tiny
// entries and sparse vectors, branches from 1e-12 to 50, gamma shapes from
// 0.02 to 1000, zero-length branches, each a change to a small random
// problem; and the fast evaluation of a problem.
#pragma once

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <vector>

#include "likelihood/mixture_fast.hpp"
#include "likelihood/mixture_fixture.hpp"

namespace lnl::test {


// Builds small 20-state problems pushed to numeric extremes and evaluates them by the fast route.
// A test takes an entry of the case table, and make_edge_problem draws a base problem from the
// seed and lets the entry's function rewrite its vectors, branches or shape in place. The result
// can then go to both the plain evaluation and fast_pattern_lnl, since each works on its own copy
// of the node vectors.
constexpr int kN = 20;

// Returns npatt + 1 values: the last starts as the sentinel -12345 and is no pattern, so callers
// compare the first npatt only. The sum S is handed back through the pointer when one is given.
inline std::vector<double> fast_pattern_lnl(const Problem& p, double* S = nullptr) {
  std::vector<double> out(p.npatt + 1, -12345.0), f = p.freqs, g(p.nclass + 2 * p.ntaxa + 1, 0.0);
  const double s = fmix_garp_lnld_fast(p.n, p.ntaxa, p.npatt, p.patterns.data(), p.counts.data(), p.tree.data(),
                                       p.alpha, p.nclass, f.data(), p.weights.data(), p.exchange.data(), p.ncatG,
                                       g.data(), 0, out.data());
  if (S != nullptr) *S = s;
  return out;
}

// Every vector of class c and node v (root included when `root`).
inline void each_vector(Problem& p, bool root, const std::function<void(double*, int, int)>& f) {
  // Vectors lie by class, then node, then state, with the root as the last node of its class. With
  // 5 taxa there are 9 nodes, so class 1, node 3 starts at (9 + 3) * 20 = 240.
  const int nnode = 2 * p.ntaxa - 1;
  for (int c = 0; c < p.nclass; ++c)
    for (int v = 0; v < nnode - (root ? 0 : 1); ++v) f(&p.freqs[(c * nnode + v) * kN], c, v);
}

inline void set_all_branches(Problem& p, double tips, double internal) {
  // A tree row holds two child numbers and then their two branch lengths. Numbers below ntaxa are
  // tips: with 5 taxa, child 4 gets the tip length and child 5 the internal one.
  for (int r = 0; r < p.ntaxa - 1; ++r)
    for (int side = 0; side < 2; ++side)
      p.tree[4 * r + 2 + side] = p.tree[4 * r + side] < p.ntaxa ? tips : internal;
}

inline std::vector<double> dirichlet(std::mt19937& rng, double a) {
  std::gamma_distribution<double> g(a, 1.0);
  std::vector<double> x(kN);
  double sum = 0;
  // A gamma draw of small shape can underflow to 0; the floor keeps the entries and their sum
  // positive. The assignment to v happens before the addition, so the sum counts the floored
  // value.
  for (double& v : x) sum += v = std::max(g(rng), 1e-300);
  for (double& v : x) v /= sum;
  return x;
}

// A named change to a problem. The name serves as lookup key, as failure text and as one word of a
// space-separated line in the reference file, so it must hold no spaces.
struct EdgeCase {
  const char* name;
  std::function<void(Problem&, std::mt19937&)> shape;
};

// Each case starts from five taxa, 24 patterns (some missing data) and two
// classes on a random tree.
inline const std::vector<EdgeCase>& edge_cases() {
  // Built once, so pointers to entries stay valid. The reference test seeds by position: a case
  // inserted in the middle gives the later ones other random problems.
  static const std::vector<EdgeCase> cases = {
      {"ordinary", [](Problem&, std::mt19937&) {}},
      {"one-entry-1e-10", [](Problem& p, std::mt19937&) { each_vector(p, false, [](double* f, int, int v) { f[v % kN] = 1e-10; }); }},
      {"one-entry-1e-16", [](Problem& p, std::mt19937&) { each_vector(p, false, [](double* f, int, int v) { f[v % kN] = 1e-16; }); }},
      {"one-entry-1e-30", [](Problem& p, std::mt19937&) { each_vector(p, true, [](double* f, int, int v) { f[v % kN] = 1e-30; }); }},
      {"one-entry-1e-100", [](Problem& p, std::mt19937&) { each_vector(p, false, [](double* f, int, int v) { f[(3 * v) % kN] = 1e-100; }); }},
      {"one-entry-1e-300", [](Problem& p, std::mt19937&) { each_vector(p, true, [](double* f, int, int v) { f[(7 * v) % kN] = 1e-300; }); }},
      {"near-threshold-1e-4", [](Problem& p, std::mt19937&) {
         // The two classes fall on either side of 1e-4: 9e-5 in class 0, 1.2e-4 in class 1.
         each_vector(p, false, [](double* f, int c, int v) { f[v % kN] = c == 0 ? 9e-5 : 1.2e-4; f[(v + 5) % kN] = 2e-4; });
       }},
      {"dirichlet-0.1", [](Problem& p, std::mt19937& rng) {
         each_vector(p, true, [&](double* f, int, int) { const auto d = dirichlet(rng, 0.1); std::copy(d.begin(), d.end(), f); });
       }},
      {"fifteen-at-1e-150", [](Problem& p, std::mt19937&) {
         // The 15 states wrap around: node 7 gets them at 7 to 19, 0 and 1, and keeps its drawn
         // values at 2 to 6.
         each_vector(p, false, [](double* f, int, int v) { for (int k = 0; k < 15; ++k) f[(k + v) % kN] = 1e-150; });
       }},
      {"one-state-holds-all", [](Problem& p, std::mt19937&) {
         each_vector(p, false, [](double* f, int, int v) { for (int k = 0; k < kN; ++k) f[k] = k == v % kN ? 1.0 : 1e-300; });
       }},
      {"tips-1e-12", [](Problem& p, std::mt19937&) { set_all_branches(p, 1e-12, 0.2); }},
      {"tips-1e-10-inner-1e-7", [](Problem& p, std::mt19937&) { set_all_branches(p, 1e-10, 1e-7); }},
      {"inner-1e-12", [](Problem& p, std::mt19937&) { set_all_branches(p, 0.3, 1e-12); }},
      {"all-3e-3", [](Problem& p, std::mt19937&) { set_all_branches(p, 3e-3, 3e-3); }},
      {"all-50", [](Problem& p, std::mt19937&) { set_all_branches(p, 50.0, 50.0); }},
      {"tips-50-inner-1e-12", [](Problem& p, std::mt19937&) { set_all_branches(p, 50.0, 1e-12); }},
      {"alpha-0.02", [](Problem& p, std::mt19937&) { p.alpha = 0.02; }},
      {"alpha-1000", [](Problem& p, std::mt19937&) { p.alpha = 1000.0; }},
      {"zero-branches", [](Problem& p, std::mt19937&) { set_all_branches(p, 0.0, 0.0); }},
      {"zero-tips-sparse", [](Problem& p, std::mt19937& rng) {
         // Two tips on one node at length 0 that show different states make a pattern impossible,
         // so minus infinity is a proper result here.
         set_all_branches(p, 0.0, 0.05);
         each_vector(p, false, [&](double* f, int, int) { const auto d = dirichlet(rng, 0.1); std::copy(d.begin(), d.end(), f); });
       }},
      {"sparse-short-alpha-0.02", [](Problem& p, std::mt19937& rng) {
         p.alpha = 0.02;
         set_all_branches(p, 1e-9, 0.5);
         each_vector(p, false, [&](double* f, int, int) { const auto d = dirichlet(rng, 0.1); std::copy(d.begin(), d.end(), f); });
       }},
  };
  return cases;
}

inline Problem make_edge_problem(const EdgeCase& c, unsigned seed) {
  Problem p = test::make_problem(5, 24, 2, seed, 0.1);
  // A second generator with its own seed (31 gives 1031) keeps the case's draws from repeating the
  // sequence that built the base problem.
  std::mt19937 rng(seed + 1000);
  c.shape(p, rng);
  return p;
}

}  // namespace lnl::test
