// Independent reference computations for the engine and mixture tests, in
// long double: rate matrices built directly from exchangeabilities and
// frequencies, transition matrices by scaling and squaring of Q t, tree
// likelihoods by brute force over the internal-node states or by an
// unscaled pruning pass.  Plus generators of random test inputs.
#pragma once

#include <cmath>
#include <cstddef>
#include <random>
#include <vector>

namespace lnl::test {

using LMatrix = std::vector<long double>;  // n x n, row-major

// Row-stochastic generator: Q[i][j] the rate from i to j, mean rate 1 under
// the normalised frequencies.
inline LMatrix ref_rate_matrix(int n, const double* exchange, const double* freqs) {
  long double total = 0;
  for (int i = 0; i < n; ++i) total += freqs[i];
  std::vector<long double> pi(n);
  for (int i = 0; i < n; ++i) pi[i] = freqs[i] / total;
  LMatrix Q(n * n, 0);
  long double mu = 0;
  for (int i = 0; i < n; ++i) {
    long double out = 0;
    for (int j = 0; j < n; ++j)
      if (j != i) {
        Q[i * n + j] = static_cast<long double>(exchange[i * n + j]) * pi[j];
        out += Q[i * n + j];
      }
    Q[i * n + i] = -out;
    mu += pi[i] * out;
  }
  for (auto& q : Q) q /= mu;
  return Q;
}

inline LMatrix ref_multiply(int n, const LMatrix& A, const LMatrix& B) {
  LMatrix C(n * n, 0);
  for (int i = 0; i < n; ++i)
    for (int k = 0; k < n; ++k)
      for (int j = 0; j < n; ++j) C[i * n + j] += A[i * n + k] * B[k * n + j];
  return C;
}

// exp(Q t) by scaling and squaring with a Taylor series, returned in the
// engine's orientation: element (i, j) = Prob(child i | parent j).
inline LMatrix ref_transition(int n, const LMatrix& Q, long double t) {
  long double norm = 0;
  for (int i = 0; i < n; ++i) {
    long double row = 0;
    for (int j = 0; j < n; ++j) row += std::fabs(Q[i * n + j] * t);
    norm = std::max(norm, row);
  }
  int squarings = 0;
  while (norm > 0.05L) {
    norm /= 2;
    ++squarings;
  }
  const long double h = t / std::ldexp(1.0L, squarings);
  LMatrix A(n * n);
  for (int e = 0; e < n * n; ++e) A[e] = Q[e] * h;
  LMatrix E(n * n, 0), term(n * n, 0);
  for (int i = 0; i < n; ++i) E[i * n + i] = term[i * n + i] = 1;
  for (int k = 1; k <= 30; ++k) {
    term = ref_multiply(n, term, A);
    for (int e = 0; e < n * n; ++e) term[e] /= k;
    for (int e = 0; e < n * n; ++e) E[e] += term[e];
  }
  for (int s = 0; s < squarings; ++s) E = ref_multiply(n, E, E);
  LMatrix stored(n * n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) stored[i * n + j] = E[j * n + i];
  return stored;
}

// The tree as parent links: parent[v] and the length of the branch above v.
struct RefTree {
  int ntaxa = 0;
  std::vector<int> parent;
  std::vector<double> length;
};

inline RefTree ref_tree(int ntaxa, const std::vector<double>& utreec) {
  RefTree t;
  t.ntaxa = ntaxa;
  t.parent.assign(2 * ntaxa - 1, -1);
  t.length.assign(2 * ntaxa - 1, 0.0);
  for (int r = 0; r < ntaxa - 1; ++r)
    for (int side = 0; side < 2; ++side) {
      const int v = static_cast<int>(utreec[4 * r + side]);
      t.parent[v] = ntaxa + r;
      t.length[v] = utreec[4 * r + 2 + side];
    }
  return t;
}

// Brute-force likelihood of one pattern: the sum over every assignment of
// states to the internal nodes.  mats[v] is the matrix of the branch above v
// (engine orientation); tips with a code >= n contribute 1.
inline long double ref_brute_likelihood(int n, const RefTree& tree, const std::vector<LMatrix>& mats,
                                        const int* states, const double* rootfreq) {
  const int nt = tree.ntaxa;
  const int ninner = nt - 1;
  const int root = 2 * nt - 2;
  std::vector<int> x(2 * nt - 1, 0);
  long double total = 0;
  std::size_t count = 1;
  for (int k = 0; k < ninner; ++k) count *= static_cast<std::size_t>(n);
  for (std::size_t a = 0; a < count; ++a) {
    std::size_t rest = a;
    for (int k = 0; k < ninner; ++k) {
      x[nt + k] = static_cast<int>(rest % n);
      rest /= n;
    }
    long double p = rootfreq[x[root]];
    for (int v = 0; v < root; ++v) {
      const int j = x[tree.parent[v]];
      if (v < nt) {
        if (states[v] < n) p *= mats[v][states[v] * n + j];
      } else {
        p *= mats[v][x[v] * n + j];
      }
    }
    total += p;
  }
  return total;
}

// Unscaled pruning in long double over the table rows; mats as above.
inline long double ref_pruning(int n, int ntaxa, const std::vector<double>& utreec,
                               const std::vector<const long double*>& mats, const int* states,
                               const double* rootfreq) {
  std::vector<long double> L((ntaxa - 1) * n);
  std::vector<long double> F(n);
  for (int r = 0; r < ntaxa - 1; ++r) {
    long double* Lr = &L[r * n];
    for (int k = 0; k < n; ++k) Lr[k] = 1;
    for (int side = 0; side < 2; ++side) {
      const int v = static_cast<int>(utreec[4 * r + side]);
      const long double* M = mats[v];
      for (int j = 0; j < n; ++j) {
        if (v >= ntaxa) {
          long double s = 0;
          for (int k = 0; k < n; ++k) s += M[k * n + j] * L[(v - ntaxa) * n + k];
          F[j] = s;
        } else {
          F[j] = states[v] < n ? M[states[v] * n + j] : 1.0L;
        }
      }
      for (int k = 0; k < n; ++k) Lr[k] *= F[k];
    }
  }
  long double s = 0;
  for (int k = 0; k < n; ++k) s += rootfreq[k] * L[(ntaxa - 2) * n + k];
  return s;
}

// ---------------------------------------------------------------------------
// Random inputs.

inline void add_row(std::vector<double>& table, double a, double b, double la, double lb) {
  table.push_back(a);
  table.push_back(b);
  table.push_back(la);
  table.push_back(lb);
}

// A random rooted binary table: children before parents, smaller child
// first, so the root row's second child is node 2 ntaxa - 3.
inline std::vector<double> random_tree(int ntaxa, std::mt19937& rng, double minlen = 0.02, double maxlen = 0.6) {
  std::uniform_real_distribution<double> len(minlen, maxlen);
  std::vector<int> open;
  for (int v = 0; v < ntaxa; ++v) open.push_back(v);
  std::vector<double> table;
  for (int r = 0; r < ntaxa - 1; ++r) {
    const int u = ntaxa + r;
    int a, b;
    if (r == ntaxa - 2) {
      a = open[0];
      b = open[1];
    } else {
      std::uniform_int_distribution<std::size_t> pick(0, open.size() - 1);
      const std::size_t i = pick(rng);
      a = open[i];
      open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
      std::uniform_int_distribution<std::size_t> pick2(0, open.size() - 1);
      const std::size_t j = pick2(rng);
      b = open[j];
      open.erase(open.begin() + static_cast<std::ptrdiff_t>(j));
      open.push_back(u);
    }
    if (a > b) std::swap(a, b);
    const double la = len(rng);
    const double lb = len(rng);
    add_row(table, a, b, la, lb);
  }
  return table;
}

// A caterpillar: row 0 joins tips 0 and 1, row r joins tip r + 1 to the row
// before; every branch has length `len`.
inline std::vector<double> caterpillar(int ntaxa, double len) {
  std::vector<double> table;
  add_row(table, 0.0, 1.0, len, len);
  for (int r = 1; r < ntaxa - 1; ++r)
    add_row(table, r + 1, ntaxa + r - 1, len, len);
  return table;
}

// Positive, unnormalised frequency vectors for every class and node (the
// engine normalises the non-root ones itself); the root vectors sum to
// `rootsum` when it is positive, otherwise they are left unnormalised too.
inline std::vector<double> random_freqs(int n, int ntaxa, int nclass, std::mt19937& rng, double rootsum = 0.0) {
  std::uniform_real_distribution<double> u(0.2, 1.5);
  const int nnode = 2 * ntaxa - 1;
  std::vector<double> f(static_cast<std::size_t>(nclass) * nnode * n);
  for (auto& x : f) x = u(rng);
  if (rootsum > 0)
    for (int c = 0; c < nclass; ++c) {
      double* r = &f[(static_cast<std::size_t>(c) * nnode + nnode - 1) * n];
      double s = 0;
      for (int k = 0; k < n; ++k) s += r[k];
      for (int k = 0; k < n; ++k) r[k] = r[k] / s * rootsum;
    }
  return f;
}

// ntaxa x npatt states, taxon-major; a fraction `missing` of the entries is
// one of the missing-data codes 20 .. 23 or 100.
inline std::vector<int> random_patterns(int n, int ntaxa, int npatt, std::mt19937& rng, double missing = 0.0) {
  std::uniform_int_distribution<int> st(0, n - 1);
  std::uniform_real_distribution<double> u(0, 1);
  const int codes[] = {20, 21, 22, 23, 100};
  std::uniform_int_distribution<int> pick(0, 4);
  std::vector<int> p(static_cast<std::size_t>(ntaxa) * npatt);
  for (auto& x : p) x = u(rng) < missing ? codes[pick(rng)] : st(rng);
  return p;
}

// A random symmetric positive exchangeability matrix with a zero diagonal.
inline std::vector<double> random_exchange(int n, std::mt19937& rng) {
  std::uniform_real_distribution<double> u(0.1, 3.0);
  std::vector<double> s(n * n, 0.0);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < i; ++j) s[i * n + j] = s[j * n + i] = u(rng);
  return s;
}

inline double rel_diff(long double a, long double b) {
  const long double scale = std::max(std::fabs(a), std::fabs(b));
  return scale == 0 ? 0.0 : static_cast<double>(std::fabs(a - b) / scale);
}

}  // namespace lnl::test
