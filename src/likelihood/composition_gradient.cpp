// The derivatives of S with respect to the node frequency vectors.
#include "likelihood/composition_gradient.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "engine/backward.hpp"
#include "engine/composition_derivative.hpp"
#include "engine/fast/worker_pool.hpp"
#include "engine/mixture_combine.hpp"
#include "engine/pruning.hpp"
#include "engine/transition.hpp"
#include "likelihood/mixture_checks.hpp"
#include "support/error.hpp"

namespace lnl {

namespace {

// dS/df of one non-root vector f (n entries as given) from A_g = dS/dP of
// the branch above it in every category g, the branch length b and the
// category rates.
void vector_gradient(int n, const double* exchange, const double* f, int K, const double* rates, double b,
                     const double* A, double* out) {
  double fr[kMaxStates], work[kMaxStates * kMaxStates] = {}, W[kMaxStates * kMaxStates], lam[kMaxStates],
      Q[kMaxStates * kMaxStates];
  // Both vectors go on to the derivative: the rate system is built from fr, while f stays as given
  // because the derivative is taken with respect to the entries before normalisation.
  std::copy(f, f + n, fr);
  Mdecompose(n, exchange, fr, work, W, lam, Q);
  std::vector<double> times(static_cast<std::size_t>(K));
  for (int g = 0; g < K; ++g) times[g] = rates[g] * b;
  composition_vector_gradient(RateSystem{n, fr, W, lam, Q}, exchange, f, K, times.data(), A, out);
}

}  // namespace

// The patterns are walked twice. L_p mixes all classes and categories, so the first pass must
// finish for every one of them before the second can divide any share by it. Within a pass each
// task writes only the slices of its own class and category.
void composition_gradient_range(const EvaluatorModel& m, int p0, int p1, std::span<const char> wanted,
                                std::span<double> out, int threads) {
  check_mixture_arguments(m.nchar, m.ntaxa, m.nclass, m.ncatG);
  const int n = m.nchar, T = m.ntaxa, C = m.nclass, K = m.ncatG;
  const int nnode = 2 * T - 1, nbranch = 2 * T - 2;
  const std::size_t nn = static_cast<std::size_t>(n) * n;
  const std::size_t nvec = static_cast<std::size_t>(C) * nnode;
  if (out.size() != nvec * n || m.nodefreqs.size() != nvec * n || m.utreec.size() != 4 * (static_cast<std::size_t>(T) - 1) ||
      (!wanted.empty() && wanted.size() != nvec) || p0 < 0 || p1 < p0 || p1 > m.npatt)
    fail(1, "composition_gradient: arrays do not match the model\n");
  // Vectors that are not wanted keep this 0, and the root's sums are added onto it.
  std::fill(out.begin(), out.end(), 0.0);
  auto want = [&](int c, int v) { return wanted.empty() || wanted[static_cast<std::size_t>(c) * nnode + v] != 0; };
  const int M = p1 - p0;
  const std::size_t CK = static_cast<std::size_t>(C) * K;

  std::vector<double> probs(K), rates(K);
  mixture_gamma_categories(m.alpha, K, probs.data(), rates.data());

  // The transition matrices, as the plain evaluation makes them (from a copy
  // of the vectors, which it normalises).
  std::vector<double> freqs(m.nodefreqs.begin(), m.nodefreqs.end());
  std::vector<double> P(transition_block_size(n, T, C, K));
  Mmake_rt_mix(n, T, m.utreec.data(), C, freqs.data(), m.exchange.data(), K, rates.data(), P.data(), nullptr, 0);

  fast::WorkerPool pool(threads > 0 ? threads : fast::available_cpus());
  // One work area per worker, because the recursions overwrite it for each pattern.
  std::vector<PruningWork> work(static_cast<std::size_t>(pool.size()), PruningWork(n, T));
  // Gathers column p of the taxon-major table. The stride is the model's whole npatt, even when
  // only a range of patterns is evaluated.
  auto states_of = [&](int p, std::vector<int>& states) {
    states.resize(static_cast<std::size_t>(T));
    for (int j = 0; j < T; ++j) states[j] = m.patterns[static_cast<std::size_t>(j) * m.npatt + p];
  };
  // Points into the model's own vectors, not the normalised copy, since the root distribution is
  // used as given. The root is the last node, nnode - 1.
  auto root_of = [&](int c) { return m.nodefreqs.data() + (static_cast<std::size_t>(c) * nnode + nnode - 1) * n; };

  // 1. The scaled likelihood of every pattern in every class and category
  // (one task per class and category), then ln L_p as the plain evaluation
  // combines them.
  std::vector<double> s(CK * M), u(CK * M);
  pool.run(CK, [&](std::size_t ck, int worker) {
    // Tasks are numbered c*K + g: with K = 4, task 6 is class 1, category 2.
    const int c = static_cast<int>(ck) / K, g = static_cast<int>(ck) % K;
    PruningWork& w = work[static_cast<std::size_t>(worker)];
    const double* Pg = P.data() + transition_run_offset(n, T, K, c, g);
    const double* root = root_of(c);
    std::vector<int> states;
    for (int p = p0; p < p1; ++p) {
      states_of(p, states);
      forward_probs(n, T, states.data(), m.utreec.data(), Pg, w.nodevec.data(), w.nodescale.data(),
                    w.branchvec.data(), w.branchscale.data());
      // Row T - 2 is the last row of the tree table and so holds the root's vector.
      const double* Lroot = w.nodevec.data() + static_cast<std::size_t>(T - 2) * n;
      double sum = 0.0;
      for (int k = 0; k < n; ++k) sum += root[k] * Lroot[k];
      // The likelihood is s * exp(u); the log scale is kept apart so that small values do not
      // underflow.
      s[ck * M + (p - p0)] = sum;
      u[ck * M + (p - p0)] = w.nodescale[T - 2];
    }
  });
  std::vector<double> lnl(static_cast<std::size_t>(M));
  std::vector<double> cls(C), cscale(C);
  for (int i = 0; i < M; ++i) {
    for (int c = 0; c < C; ++c) {
      // Class c's first category for pattern i; the next categories follow M apart. With K = 4 and
      // M = 100, class 1 and pattern 7 start at 407, and category 2 is at 607, where task 6 stored
      // it.
      const std::size_t at = static_cast<std::size_t>(c) * K * M + i;
      combine_scaled(
          K, [&](int g) { return u[at + g * M]; }, [&](int g) { return s[at + g * M]; },
          [&](int g) { return probs[g]; }, cls[c], cscale[c]);
    }
    double h, e;
    // Categories were combined within each class first; the classes are now combined by weight,
    // each with the log scale it came out with.
    combine_scaled(
        C, [&](int c) { return cscale[c]; }, [&](int c) { return cls[c]; }, [&](int c) { return m.weights[c]; }, h,
        e);
    lnl[static_cast<std::size_t>(i)] = std::log(h) + e;
  }

  // 2. A[c][g][v] = dS/dP of the branch above v, and the root's dS/df in
  // class c and category g, each summed over the patterns in order (one
  // task per class and category).
  std::vector<std::size_t> at(nvec, 0);
  // A is packed: only wanted vectors get room, K matrices of n x n each. An unwanted vector's
  // offset stays 0, which is also the first wanted one's, so want must be asked before at is used.
  std::size_t total = 0;
  for (int c = 0; c < C; ++c)
    for (int v = 0; v < nbranch; ++v)
      if (want(c, v)) {
        at[static_cast<std::size_t>(c) * nnode + v] = total;
        total += K * nn;
      }
  std::vector<double> A(total, 0.0);
  std::vector<double> rootg(CK * n, 0.0);
  pool.run(CK, [&](std::size_t ck, int worker) {
    const int c = static_cast<int>(ck) / K, g = static_cast<int>(ck) % K;
    PruningWork& w = work[static_cast<std::size_t>(worker)];
    const double* Pg = P.data() + transition_run_offset(n, T, K, c, g);
    const double* root = root_of(c);
    std::vector<int> states;
    for (int p = p0; p < p1; ++p) {
      states_of(p, states);
      // The forward pass is repeated because the first walk kept only the root sums.
      // backward_probs needs this pattern's branch vectors, so it has to come second.
      forward_probs(n, T, states.data(), m.utreec.data(), Pg, w.nodevec.data(), w.nodescale.data(),
                    w.branchvec.data(), w.branchscale.data());
      backward_probs(n, T, m.utreec.data(), root, Pg, w.branchvec.data(), w.branchscale.data(), w.outside.data(),
                     w.outsidescale.data());
      const double lp = lnl[static_cast<std::size_t>(p - p0)];
      // The factor n_p w_c p_g, shared by every branch of this pattern.
      const double base = static_cast<double>(m.pattern_count[p]) * (m.weights[c] * probs[g]);
      for (int v = 0; v < nbranch; ++v) {
        if (!want(c, v)) continue;
        const double* B = w.outside.data() + static_cast<std::size_t>(v) * n;
        double* Av = A.data() + at[static_cast<std::size_t>(c) * nnode + v] + g * nn;
        // An observed tip's vector is 1 at its state and 0 elsewhere, so only row x of the matrix
        // gains anything. A code of n or more is missing data and adds nothing.
        if (v < T) {
          const int x = states[v];
          if (x >= n) continue;
          // The log scales are subtracted before exp is taken: with a scale of -1200 and lp =
          // -1203 this is exp(3), whereas exp(-1200) alone would be 0.
          const double coef = base * std::exp(w.outsidescale[v] - lp);
          for (int j = 0; j < n; ++j) Av[x * n + j] += coef * B[j];
        } else {
          const double* L = w.nodevec.data() + static_cast<std::size_t>(v - T) * n;
          // An internal branch has scales on both sides, from the subtree below and from the
          // outside vector, and both enter the exponent.
          const double coef = base * std::exp((w.nodescale[v - T] + w.outsidescale[v]) - lp);
          for (int i = 0; i < n; ++i) {
            const double x = coef * L[i];
            for (int j = 0; j < n; ++j) Av[i * n + j] += x * B[j];
          }
        }
      }
      if (want(c, nnode - 1)) {
        const double* Lroot = w.nodevec.data() + static_cast<std::size_t>(T - 2) * n;
        // No outside vector enters here: the likelihood is linear in the root's entries, so the
        // derivative is the root's node vector itself, weighted.
        const double coef = base * std::exp(w.nodescale[T - 2] - lp);
        double* o = rootg.data() + ck * n;
        for (int j = 0; j < n; ++j) o[j] += coef * Lroot[j];
      }
    }
  });
  for (int c = 0; c < C; ++c) {
    if (!want(c, nnode - 1)) continue;
    double* o = out.data() + (static_cast<std::size_t>(c) * nnode + nnode - 1) * n;
    // Added in category order after all tasks are done, so the rounding does not depend on which
    // worker finished first.
    for (int g = 0; g < K; ++g)
      for (int j = 0; j < n; ++j) o[j] = o[j] + rootg[(static_cast<std::size_t>(c) * K + g) * n + j];
  }

  // 3. Through the matrix exponential to the vectors (one task per vector).
  std::vector<double> length(nbranch, 0.0);
  // Turns the row-wise table into lengths by node: fields 2 and 3 of a row belong to the children
  // in fields 0 and 1.
  for (int r = 0; r < T - 1; ++r)
    for (int side = 0; side < 2; ++side)
      length[static_cast<std::size_t>(m.utreec[4 * r + side])] = m.utreec[4 * r + 2 + side];
  pool.run(static_cast<std::size_t>(C) * nbranch, [&](std::size_t cv, int) {
    // Tasks count nbranch vectors per class, but the arrays are laid out with nnode. With T = 3
    // these are 4 and 5: task 5 is class 1, node 1, whose vector starts at (5 + 1)*n. The root has
    // no task, as step 2 already made its derivative.
    const int c = static_cast<int>(cv) / nbranch, v = static_cast<int>(cv) % nbranch;
    if (!want(c, v)) return;
    const std::size_t vec = (static_cast<std::size_t>(c) * nnode + v) * n;
    vector_gradient(n, m.exchange.data(), m.nodefreqs.data() + vec, K, rates.data(), length[v],
                    A.data() + at[static_cast<std::size_t>(c) * nnode + v], out.data() + vec);
  });
}

std::vector<double> composition_gradient(const EvaluatorModel& model, std::span<const char> wanted, int threads) {
  std::vector<double> out(static_cast<std::size_t>(model.nclass) * (2 * model.ntaxa - 1) * model.nchar);
  composition_gradient_range(model, 0, model.npatt, wanted, out, threads);
  return out;
}

void log_ratios_from_freqs(const double* freqs, double* theta) {
  const double ref = std::log(freqs[kLogRatios]);
  for (int a = 0; a < kLogRatios; ++a) theta[a] = std::log(freqs[a]) - ref;
}

void freqs_from_log_ratios(const double* theta, double* freqs) {
  // Starting from 0 counts the reference among the candidates, so the largest exponent below is
  // exactly 0: exp cannot overflow and sum is at least 1. With theta = 800, exp(800) would be
  // infinite, while exp(800 - 800) is 1.
  double top = 0.0;  // theta_19 = 0
  for (int a = 0; a < kLogRatios; ++a) top = std::max(top, theta[a]);
  double sum = 0.0;
  for (int a = 0; a < kLogRatios; ++a) {
    freqs[a] = std::exp(theta[a] - top);
    sum += freqs[a];
  }
  freqs[kLogRatios] = std::exp(-top);
  sum += freqs[kLogRatios];
  for (int a = 0; a <= kLogRatios; ++a) freqs[a] = freqs[a] / sum;
}

// The mean runs over all entries, the reference included, although only the free log-ratios get a
// derivative. As freqs sums to 1, adding a constant to every d leaves the result unchanged.
void log_ratio_gradient(const double* freqs, const double* d, double* out) {
  double mean = 0.0;
  for (int a = 0; a <= kLogRatios; ++a) mean += freqs[a] * d[a];
  for (int b = 0; b < kLogRatios; ++b) out[b] = freqs[b] * (d[b] - mean);
}

}  // namespace lnl
