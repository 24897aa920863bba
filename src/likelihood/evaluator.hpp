// A long-lived evaluator of the mixture log-likelihood (likelihood/mixture.hpp)
// for callers that evaluate many times: optimisers, scripting front ends,
// runs that split the patterns among processes.
//
//   lnl::EvaluatorModel m;
//   m.ntaxa = ntaxa; m.npatt = npatt; m.patterns = pats; m.pattern_count = counts;
//   m.utreec = tree; m.nclass = 2; m.exchange = exch; m.nodefreqs = freqs;
//   m.weights = w; m.alpha = 0.5;
//   lnl::Evaluator ev(m);                       // every CPU, automatic blocks
//   const lnl::Evaluation& e = ev.evaluate(lnl::kGradientAll);
//   ev.set_branch_length(3, 0.2);
//   double S = ev.evaluate(lnl::kLikelihoodOnly).lnl;
//
// The constructor copies everything it is given; the caller's arrays are
// never read again nor changed.  The node frequency vectors are kept as
// given and normalised into the evaluator's own storage, so identical inputs
// give identical bits on every call, and every evaluation equals, bit for
// bit, fmix_garp_lnld on the same inputs (a fresh copy of the frequency
// vectors), whatever the options (the gradient with
// EvaluatorOptions::shared_gradient: to rounding).
//
// The evaluator keeps its tree plan, sub-pattern plans, buffers, worker
// threads, decompositions, transition matrices and per-class pattern
// likelihoods between calls and recomputes only what a setter touches:
// new weights recombine the cached class likelihoods; a new alpha rebuilds
// the matrices but keeps the decompositions; a new frequency vector is
// decomposed alone (vectors with the same bytes share one decomposition).
//
// Not safe for concurrent use: one evaluator per thread of the caller (its
// own worker threads run inside each call).
//
// Errors (lnl::Error): the constructor refuses what fmix_garp_lnld refuses
// (same messages and statuses: the argument counts, alpha, a root row whose
// second child is not node 2 ntaxa - 3 when there are patterns), arrays
// whose sizes do not match the counts, tables that are not a rooted binary
// tree with children before parents and negative state codes (status 1).  Setters refuse wrong sizes and out-of-range
// nodes (status 1) and an alpha that fmix_garp_lnld refuses (its message
// and status); a refused call changes nothing.  An evaluation whose pattern
// log-likelihood is NaN or +inf is refused as fmix_garp_lnld refuses it
// (status 255, the same message); classes of weight 0 are left out of the
// sums as there, so a weight set to 0 or from 0 changes which classes count.
//
// Self-contained: this header needs only the standard library.
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "likelihood/mixture.hpp"
#include "likelihood/mixture_fast.hpp"

namespace lnl {

struct EvaluatorModel {
  int nchar = 20, ntaxa = 0, npatt = 0;
  std::span<const int> patterns;       // ntaxa * npatt, taxon-major (SitePatterns)
  std::span<const int> pattern_count;  // npatt
  std::span<const double> utreec;      // 4 * (ntaxa - 1): the topology and the starting branch lengths
  int nclass = 1, ncatG = 4;
  std::span<const double> exchange;    // nchar * nchar
  std::span<const double> nodefreqs;   // nclass * (2 ntaxa - 1) * nchar (normalised into the evaluator's own copy)
  std::span<const double> weights;     // nclass, used as given
  double alpha = 1.0;
};

struct EvaluatorOptions {
  int threads = 0;         // 0: every CPU of the process's affinity mask
  int block_patterns = 0;  // patterns per block; 0: automatic
  FastKernel kernel = FastKernel::automatic;
  std::size_t span_memory = 0;  // bytes the likelihood pass's vectors may take; 0: 256 MiB
  // > 0: the likelihood pass always takes the subtrees of at most this many
  // tips whole over the range (for tests; 0: as the threads ask).
  int subtree_tips = 0;
  // true: the gradient modes in a shared order that does about half the
  // work (each parent's outside vectors taken through its branch once for
  // both children, each branch's derivative vectors made once per distinct
  // sub-pattern), without a composition request only.  The gradient then
  // equals fmix_garp_lnld's to rounding, not bit for bit, and is still the
  // same bits for any threads, blocks or kernel; S and pattern_lnl are
  // unchanged.  For optimisers, which need no reference bits.
  bool shared_gradient = false;
};

struct Evaluation {
  double lnl = 0.0;                 // S, bit for bit what fmix_garp_lnld returns on the same inputs
  std::vector<double> pattern_lnl;  // npatt
  std::vector<double> gradient;     // gradient_size(ntaxa, nclass) slots (branch_slot, alpha_slot,
                                    // weight_slot); slots the mode does not fill are 0
  std::vector<double> composition;  // gradient modes with set_composition_gradient: dS/df, see there
};

struct RangeEvaluation {
  std::vector<double> pattern_lnl;  // p1 - p0 values, pattern p0 first
  double lnl_terms = 0.0;           // sum over the range, in pattern order from 0.0, of n_i * ln L_i
  std::vector<double> gradient;     // the pattern terms of every gradient slot over the range, same order; no -N
  std::vector<double> composition;  // the range's dS/df of the wanted vectors (set_composition_gradient)
  std::vector<double> gradient_squares;  // with RangeRequest::gradient_squares, else empty: see there
};

// What evaluate_range computes beyond its defaults.
struct RangeRequest {
  // Empty: modes 2 and 3 differentiate the category rates in alpha by the
  // forward difference of fmix_garp_lnld.  Otherwise ncatG values, the
  // rates' alpha derivatives to use instead (lnl::Error status 1 for another
  // count).
  std::span<const double> rate_derivatives;
  // In a gradient mode, also the sum over the range, in pattern order from
  // 0.0, of n_i t_i^2 for every slot the mode fills, t_i being the
  // pattern's term d ln L_i / dx of that slot (of a weight: L_ic / L_i):
  // the diagonal of the outer product of the pattern gradients, an estimate
  // of the curvature of S (for a weight, its exact curvature -d2S/dw_c^2).
  bool gradient_squares = false;
};

class Evaluator {
 public:
  explicit Evaluator(const EvaluatorModel& model, const EvaluatorOptions& options = {});
  ~Evaluator();
  Evaluator(Evaluator&&) noexcept;
  Evaluator& operator=(Evaluator&&) noexcept;
  Evaluator(const Evaluator&) = delete;
  Evaluator& operator=(const Evaluator&) = delete;

  void set_branch_lengths(std::span<const double> lengths);  // 2 ntaxa - 2, lengths[v] = branch above node v
  void set_branch_length(int v, double length);
  void set_alpha(double alpha);
  void set_weights(std::span<const double> weights);          // nclass
  void set_node_freqs(std::span<const double> nodefreqs);     // the whole NodeFreqs block
  void set_node_freq(int c, int v, std::span<const double> freqs);  // one vector (nchar values), root included

  // The composition derivatives: wanted has nclass x (2 ntaxa - 1) flags
  // (layout of nodefreqs without the states; empty: none).  From then on the
  // gradient modes (1 to 3) also give dS/df_a for every entry of every
  // wanted vector as given (the root vector as the root distribution; a
  // class of weight 0 gives zeros) in `composition`: one row of nchar per
  // wanted vector, in the order of (class, node).  Made in the gradient
  // pass (engine/fast/composition_pass.hpp); the same bits whatever the
  // threads or the block size, and over a range the pattern terms of that
  // range (S's N terms do not depend on the vectors).  Wrong sizes: status 1.
  void set_composition_gradient(std::span<const char> wanted);
  std::span<const char> composition_wanted() const;  // as set (empty: none)

  // EvaluatorOptions::shared_gradient from the next evaluation on.
  void set_shared_gradient(bool shared);
  bool shared_gradient() const;
  int composition_rows() const;                      // wanted vectors

  // mode as fmix_garp_lnld: 0 (or less) S only; 1 + branches; 2 (and above 3)
  // + alpha; 3 + weights.  The reference stays valid until the next call.
  const Evaluation& evaluate(int mode);

  // Patterns [p0, p1) only (0 <= p0 <= p1 <= npatt, else lnl::Error status 1):
  // pattern_lnl of those patterns and the partial sums of S's pattern terms
  // and of the gradient's pattern terms over them, accumulated in pattern
  // order from 0.0 (no N terms).  A caller that sums fixed blocks of patterns
  // gets bits that do not depend on how the blocks are spread over processes;
  // over [0, npatt), lnl_terms + N - sum_c w_c N (in that order) is S and
  // gradient[weight_slot(c)] - N the weight derivative of evaluate.  The
  // cached class likelihoods belong to the range last evaluated (evaluate
  // is the range [0, npatt)): a caller keeps to one range.
  void evaluate_range(int mode, int p0, int p1, RangeEvaluation& out);
  void evaluate_range(int mode, int p0, int p1, RangeEvaluation& out, const RangeRequest& request);

  // The blocks of `block` patterns (> 0, else lnl::Error status 1) that
  // split [p0, p1) from p0 on, the last one shorter: out[b] is, bit for bit,
  // what evaluate_range(mode, p0 + b block, min(p1, p0 + (b + 1) block),
  // out[b], request) gives, from one evaluation of the whole range (whose
  // class likelihoods it caches); with a composition request, block by
  // block (the composition derivatives are summed over one range).
  void evaluate_blocks(int mode, int p0, int p1, int block, std::vector<RangeEvaluation>& out,
                       const RangeRequest& request = {});

  std::vector<double> utreec() const;  // the table with the current branch lengths

  int nchar() const;
  int ntaxa() const;
  int npatt() const;
  int nclass() const;
  int ncatG() const;
  double alpha() const;
  std::span<const double> weights() const;         // nclass
  std::span<const double> branch_lengths() const;  // 2 ntaxa - 2, by node
  std::span<const double> node_freqs() const;      // the vectors as given (not normalised)
  long long total_sites() const;                   // N
  std::span<const int> pattern_count() const;      // npatt, as given

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lnl
