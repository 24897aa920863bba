// The table of problems the fast engine and the evaluator are compared on
// against the plain evaluation: sizes, tree shapes, shared vectors, repeated
// sub-patterns, missing data, rescaling, extreme alpha, zero lengths and
// frequencies, other state counts and category counts.
#pragma once

#include <random>
#include <string>
#include <vector>

#include "fast/fast_fixture.hpp"

namespace lnl::test {

// Gives class c the vectors of class `from` at the nodes in `nodes`.
inline void share_vectors(Problem& p, int c, int from, const std::vector<int>& nodes) {
  const std::size_t per = static_cast<std::size_t>(2 * p.ntaxa - 1) * p.n;
  for (int v : nodes)
    for (int k = 0; k < p.n; ++k) p.freqs[c * per + v * p.n + k] = p.freqs[from * per + v * p.n + k];
}

// Every vector of every node and class the same (a homogeneous model).
inline void one_vector_everywhere(Problem& p) {
  for (std::size_t i = 0; i < p.freqs.size(); ++i) p.freqs[i] = p.freqs[i % p.n];
}

struct Case {
  std::string what;
  Problem problem;
};

inline std::vector<Case> problems() {
  std::vector<Case> cases;
  auto add = [&](std::string what, Problem p) { cases.push_back({std::move(what), std::move(p)}); };

  add("2 taxa", make_problem(2, 30, 1, 1, 0.2));
  add("2 taxa, 3 classes", make_problem(2, 25, 3, 2, 0.3, 0.8));
  add("3 taxa, 2 classes", make_problem(3, 40, 2, 3, 0.2));
  {
    Problem p = make_problem(12, 150, 3, 4, 0.2, 0.7);
    p.weights = {0.5, 0.35, 0.25};  // unequal, summing to 1.1
    add("12 taxa, 3 unequal classes, root sums 0.7", p);
  }
  {
    Problem p = make_problem(40, 60, 2, 5, 0.15);
    p.tree = caterpillar(40, 0.2);
    add("caterpillar 40", p);
  }
  {
    Problem p = make_problem(32, 60, 2, 6, 0.15);
    p.tree = balanced_tree(32, 0.15);
    add("balanced 32", p);
  }
  {
    Problem p = make_problem(27, 70, 1, 7, 0.1);
    p.tree = balanced_tree(27, 0.3);
    add("balanced 27 (odd levels)", p);
  }
  {
    Problem p = make_problem(15, 80, 3, 8, 0.1);
    one_vector_everywhere(p);
    add("one vector at every node and class", p);
  }
  {
    // Classes that agree with class 0 at some nodes; class 2 equal to class 0.
    Problem p = make_problem(10, 50, 3, 9, 0.2);
    share_vectors(p, 1, 0, {0, 3, 4, 11, 17});
    std::vector<int> all;
    for (int v = 0; v < 2 * p.ntaxa - 1; ++v) all.push_back(v);
    share_vectors(p, 2, 0, all);
    // Two nodes of class 1 with the same vector.
    share_vectors(p, 1, 1, {});
    for (int k = 0; k < p.n; ++k) p.freqs[(2 * p.ntaxa - 1 + 5) * p.n + k] = p.freqs[(2 * p.ntaxa - 1 + 6) * p.n + k];
    add("vectors shared across nodes and classes", p);
  }
  {
    // Few distinct states: sub-patterns repeat; duplicated patterns too.
    Problem p = make_problem(20, 200, 2, 10, 0.1);
    std::mt19937 rng(77);
    std::uniform_int_distribution<int> st(0, 2);
    for (auto& x : p.patterns)
      if (x < 20) x = st(rng);
    for (int j = 0; j < p.ntaxa; ++j)
      for (int i = 100; i < 200; ++i) p.patterns[j * p.npatt + i] = p.patterns[j * p.npatt + i - 100];
    add("repeated sub-patterns and duplicate patterns", p);
  }
  {
    Problem p = make_problem(9, 30, 2, 11, 0.0);
    for (int j = 0; j < p.ntaxa; ++j)
      for (int i = 0; i < 10; ++i) p.patterns[j * p.npatt + i] = (i + j) % 2 == 0 ? 21 : 100;
    for (int j = 0; j < 5; ++j) p.patterns[j * p.npatt + 20] = 23;  // half the tips unknown
    add("missing-data patterns", p);
  }
  {
    // Long branches on a deep caterpillar: vectors fall below 1e-150.
    Problem p = make_problem(300, 6, 2, 12, 0.05);
    p.tree = caterpillar(300, 1.5);
    add("deep caterpillar (rescaling)", p);
  }
  {
    Problem p = make_problem(14, 40, 2, 13, 0.2);
    p.alpha = 0.05;  // slowest category almost the identity, entries below 0
    add("alpha 0.05", p);
    p.alpha = 40.0;
    add("alpha 40", p);
  }
  {
    Problem p = make_problem(8, 40, 2, 14, 0.2);
    p.tree[2] = 0.0;
    p.tree[7] = 0.0;
    const std::size_t root = static_cast<std::size_t>(2 * p.ntaxa - 2) * p.n;
    p.freqs[root + 3] = 0.0;  // a root frequency of zero
    add("zero branch lengths, zero root frequency", p);
    for (std::size_t k = 0; k < 20; ++k) p.freqs[root + k] = 0.0;
    add("class 0 impossible at the root", p);
  }
  {
    // The internal rows first pair tips, then join the pairs: many node
    // vectors alive at once.
    const int nt = 16;
    Problem p = make_problem(nt, 40, 2, 15, 0.2);
    p.tree = balanced_tree(nt, 0.25);
    add("balanced 16", p);
  }
  {
    Problem p = make_problem(6, 4, 2, 16, 0.2);
    p.npatt = 0;
    p.patterns.clear();
    p.counts.clear();
    add("no patterns", p);
  }
  for (int n : {4, 7}) {
    Problem p = make_problem(11, 60, 2, 20 + n, 0.2);
    std::mt19937 rng(300 + n);
    p.n = n;
    p.exchange = random_exchange(n, rng);
    p.freqs = random_freqs(n, p.ntaxa, p.nclass, rng);
    p.patterns = random_patterns(n, p.ntaxa, p.npatt, rng, 0.2);
    for (int j = 0; j < p.ntaxa; ++j) p.patterns[j * p.npatt + 3] = n;  // the first code past the states
    add(std::to_string(n) + " states", p);
  }
  {
    Problem p = make_problem(10, 50, 2, 17, 0.2);
    p.ncatG = 7;
    add("7 categories", p);
  }
  return cases;
}

}  // namespace lnl::test
