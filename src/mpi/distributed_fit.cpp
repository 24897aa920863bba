// The distributed objective of the fit: rank 0's side and the other ranks'.
#include "mpi/distributed_fit.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "likelihood/mixture.hpp"
#include "mpi/partition.hpp"
#include "support/error.hpp"

namespace lnl::mpi {

namespace {

// The header slots of the set-up and of an evaluation.
enum SetupSlot : int { kNchar = 2, kNtaxa, kNclass, kNcatG, kNpatt, kThreads };
// kFreqs: the node frequencies follow (they changed since the last
// evaluation); kWanted: 1 the composition flags follow, 2 none are wanted
// any more; kWithComposition: the gradient carries the composition slots.
enum EvaluateSlot : int { kMode = 2, kWantPatterns, kFreqs, kWanted, kWithComposition };

// The first pattern of every rank's run of blocks, and npatt last.
std::vector<int> block_bounds(const EvaluatorModel& m, int nranks) {
  const int M = m.npatt > 0 ? m.npatt : 0;
  const std::vector<double> cost = pattern_costs(m.nchar, m.ntaxa, M, m.patterns.data(), m.utreec.data());
  // Rounds up, so a last, partly filled block counts as a block; zero patterns give zero blocks.
  const int nblocks = (M + kFitBlockPatterns - 1) / kFitBlockPatterns;
  std::vector<double> block_cost(static_cast<std::size_t>(nblocks), 0.0);
  for (int i = 0; i < M; ++i) block_cost[i / kFitBlockPatterns] += cost[i];
  std::vector<int> b = split_by_cost(block_cost, nranks);
  // Turns block numbers into pattern numbers. If a block held 100 patterns, 250 patterns would
  // make 3 blocks, and block bounds {0, 2, 3} would become {0, 200, 250}: the cap at M keeps the
  // short last block from running past the end. Every rank's run thus starts on a block boundary,
  // which keeps the blocks the same for any number of ranks.
  for (int& x : b) x = std::min(M, x * kFitBlockPatterns);
  return b;
}

// The values of one block of a rank: lnl_terms, then the gradient slots
// (and the composition derivatives after them) when the mode has a gradient.
std::size_t block_values(int mode, std::size_t gradient_slots) { return 1 + (mode > 0 ? gradient_slots : 0); }

// Evaluates the blocks of [p0, p1) (pattern numbers of `ev`, blocks starting
// at p0) into `values` and, when asked, `lnl`; a fault becomes the outcome.
Outcome evaluate_blocks(const char* program, Evaluator& ev, int mode, int p0, int p1, std::size_t slots,
                        std::vector<double>& values, std::vector<double>* lnl) {
  // Both outputs are emptied first, so a fault can leave them shorter than a full result. Callers
  // must check the outcome before using them, or pad them to the expected length.
  values.clear();
  if (lnl != nullptr) lnl->clear();
  try {
    std::vector<RangeEvaluation> blocks;
    fit_evaluate_blocks(ev, mode, p0, p1, blocks);
    for (const RangeEvaluation& block : blocks) {
      values.push_back(block.lnl_terms);
      if (mode > 0) {
        // The caller's slot count decides whether the composition part is wanted: with 50 plain
        // gradient slots, slots = 110 means that 60 composition derivatives must follow.
        const bool composition = slots > block.gradient.size();
        // Rank 0 walks the collected values with a fixed stride of 1 + slots per block, so one
        // block of another size would shift everything after it.
        if (block.gradient.size() + (composition ? block.composition.size() : 0) != slots)
          fail(1, "%s: a block's gradient has the wrong size\n", program);
        values.insert(values.end(), block.gradient.begin(), block.gradient.end());
        if (composition) values.insert(values.end(), block.composition.begin(), block.composition.end());
      }
      if (lnl != nullptr) lnl->insert(lnl->end(), block.pattern_lnl.begin(), block.pattern_lnl.end());
    }
  } catch (const Error& e) {
    return {e.status(), e.message()};
  } catch (const std::bad_alloc&) {
    return {1, strprintf("%s: not enough memory for this input\n", program)};
  }
  return {};
}

// Sets what differs from the evaluator's values (an unchanged group keeps
// the work the evaluator holds for it).
void apply(Evaluator& ev, const std::vector<double>& branches, double alpha, const std::vector<double>& weights) {
  // The comparison is on bits, so even a change in the last place is passed on, and equal bits
  // skip the setter. The vectors must be as long as the evaluator's own arrays, since memcmp reads
  // that many doubles from both.
  const std::span<const double> b = ev.branch_lengths();
  if (std::memcmp(b.data(), branches.data(), sizeof(double) * branches.size()) != 0) ev.set_branch_lengths(branches);
  const double a = ev.alpha();
  if (std::memcmp(&a, &alpha, sizeof a) != 0) ev.set_alpha(alpha);
  const std::span<const double> w = ev.weights();
  if (std::memcmp(w.data(), weights.data(), sizeof(double) * weights.size()) != 0) ev.set_weights(weights);
}

// What the other ranks' evaluators hold of what the fit may change besides
// the branches, alpha and the weights.
struct Sent {
  // Compared with rank 0's evaluator at each evaluation; the array is broadcast again only when
  // the bits differ.
  std::vector<double> nodefreqs;
  // Empty while no composition derivatives are wanted, which is also the state before the first
  // evaluation.
  std::vector<char> wanted;
};

struct Objective {
  MPI_Comm comm;
  const char* program;
  std::vector<int> bounds;
  // Shared between copies of the objective, so that all of them see the same record of what was
  // sent; the pointer also lets the const call operator update it.
  std::shared_ptr<Sent> sent;

  // One evaluation: announce it with a header, broadcast what the other ranks need, evaluate rank
  // 0's own blocks while they evaluate theirs, collect the values in rank order and add them up.
  // The order of the broadcasts is the order in which serve_fit() reads them, so a change on one
  // side needs the same change on the other.
  double operator()(Evaluator& ev, int mode, std::span<double> gradient, std::vector<double>* pattern_lnl) const {
    int nranks = 1;
    MPI_Comm_size(comm, &nranks);
    const int T = ev.ntaxa();
    const int C = ev.nclass();
    const std::size_t base = fit_gradient_slots(T, C, mode);
    const std::size_t comp = static_cast<std::size_t>(ev.composition_rows()) * ev.nchar();
    const bool with_gradient = mode > 0;
    // A gradient may have the plain slots or the plain slots plus the composition ones. This is
    // checked before the header goes out, so a wrong size throws while the other ranks are still
    // waiting for a command.
    if (with_gradient && gradient.size() != base && gradient.size() != base + comp)
      fail(1, "fit_objective: gradient has %zu slots, %zu expected\n", gradient.size(), base);
    const bool with_composition = with_gradient && comp > 0 && gradient.size() == base + comp;
    const std::size_t slots = with_composition ? base + comp : base;

    const std::span<const double> freqs = ev.node_freqs();
    // The sizes are compared first, so memcmp never reads past the end of the shorter array.
    const bool new_freqs = freqs.size() != sent->nodefreqs.size() ||
                           std::memcmp(freqs.data(), sent->nodefreqs.data(), sizeof(double) * freqs.size()) != 0;
    const std::span<const char> wanted = ev.composition_wanted();
    const bool new_wanted = !std::equal(wanted.begin(), wanted.end(), sent->wanted.begin(), sent->wanted.end());
    int header[kHeaderSize] = {};
    header[kCommand] = kFitEvaluate;
    header[kMode] = mode;
    header[kWantPatterns] = pattern_lnl != nullptr ? 1 : 0;
    header[kFreqs] = new_freqs ? 1 : 0;
    // Unchanged flags give 0 and nothing follows; flags that have become empty give 2, again with
    // nothing following; otherwise 1 announces one char per flag.
    header[kWanted] = !new_wanted ? 0 : wanted.empty() ? 2 : 1;
    header[kWithComposition] = with_composition ? 1 : 0;
    broadcast_header(comm, header);
    std::vector<double> branches(ev.branch_lengths().begin(), ev.branch_lengths().end());
    double alpha = ev.alpha();
    std::vector<double> weights(ev.weights().begin(), ev.weights().end());
    // These three groups go out at every evaluation; apply() on the receiving rank drops the ones
    // that have not changed.
    broadcast(comm, branches.data(), branches.size());
    broadcast(comm, &alpha, 1);
    broadcast(comm, weights.data(), weights.size());
    if (new_freqs) {
      sent->nodefreqs.assign(freqs.begin(), freqs.end());
      broadcast(comm, sent->nodefreqs.data(), sent->nodefreqs.size());
    }
    if (new_wanted) {
      sent->wanted.assign(wanted.begin(), wanted.end());
      if (!sent->wanted.empty()) broadcast(comm, sent->wanted.data(), sent->wanted.size());
    }

    // Every rank's block values in rank order: the blocks in order.
    std::vector<double> values, lnl, part;
    Outcome failure = evaluate_blocks(program, ev, mode, bounds[0], bounds[1], slots, values,
                                      pattern_lnl != nullptr ? &lnl : nullptr);
    for (int r = 1; r < nranks; ++r) {
      const Outcome o = receive_outcome(comm, r);
      // Must round as serve_fit() does when it sizes its reply: both sides count the blocks of the
      // share, including a short last one.
      const int nb = (bounds[r + 1] - bounds[r] + kFitBlockPatterns - 1) / kFitBlockPatterns;
      part.assign(static_cast<std::size_t>(nb) * block_values(mode, slots), 0.0);
      receive(comm, part.data(), part.size(), r, kTagValues);
      // Rank 0's outcome is tested first and the ranks follow in ascending order, so the lowest
      // failing rank wins. The loop still receives the remaining messages.
      if (!failure.failed()) failure = o;
      values.insert(values.end(), part.begin(), part.end());
      if (pattern_lnl != nullptr) {
        part.assign(static_cast<std::size_t>(bounds[r + 1] - bounds[r]), 0.0);
        receive(comm, part.data(), part.size(), r, kTagValues);
        lnl.insert(lnl.end(), part.begin(), part.end());
      }
    }
    // Thrown only once every reply is in, which leaves the other ranks waiting for a header, ready
    // for finish(). It also comes before the sums, so padded values of a failed rank are never
    // added.
    if (failure.failed()) throw Error(failure.status, failure.message);

    // The block sums in block order, then the N terms, as fit_objective.
    if (pattern_lnl != nullptr) *pattern_lnl = std::move(lnl);
    std::fill(gradient.begin(), gradient.end(), 0.0);
    const std::size_t per = block_values(mode, slots);
    double terms = 0.0;
    // Each block takes per values: with 4 gradient slots per is 5, so block 2 has its likelihood
    // terms at index 10 and its gradient at 11 to 14. Adding block by block, not rank by rank,
    // keeps the rounding independent of how the blocks were shared out.
    for (std::size_t b = 0; b * per < values.size(); ++b) {
      const double* v = values.data() + b * per;
      terms = terms + v[0];
      if (with_gradient)
        for (std::size_t s = 0; s < gradient.size(); ++s) gradient[s] = gradient[s] + v[1 + s];
    }
    const double N = static_cast<double>(ev.total_sites());
    const std::span<const double> w = ev.weights();
    double S = terms + N;
    // The term -w N of each class has derivative -N in its weight. With N = 1000 and weights 0.7
    // and 0.3, S gets 1000 - 700 - 300 = 0, yet both weight slots drop by 1000. N is added once
    // here, not in the blocks, so it must cover the patterns of all ranks.
    for (int c = 0; c < C; ++c) {
      S = S - w[static_cast<std::size_t>(c)] * N;
      if (with_gradient && fit_mode_fills_weights(mode)) gradient[weight_slot(T, c)] = gradient[weight_slot(T, c)] - N;
    }
    return S;
  }
};

}  // namespace

FitObjective distributed_fit_objective(MPI_Comm comm, const char* program, const EvaluatorModel& m,
                                       const EvaluatorOptions& options) {
  int nranks = 1;
  MPI_Comm_size(comm, &nranks);
  const int M = m.npatt > 0 ? m.npatt : 0;
  Objective objective{comm, program, block_bounds(m, nranks), std::make_shared<Sent>()};
  // The record starts with the frequencies broadcast below, so the first evaluation resends them
  // only if rank 0's evaluator holds different bits.
  objective.sent->nodefreqs.assign(m.nodefreqs.begin(), m.nodefreqs.end());
  const std::vector<int>& b = objective.bounds;

  int header[kHeaderSize] = {};
  header[kCommand] = kFitSetup;
  header[kNchar] = m.nchar;
  header[kNtaxa] = m.ntaxa;
  header[kNclass] = m.nclass;
  header[kNcatG] = m.ncatG;
  header[kNpatt] = M;
  header[kThreads] = options.threads;
  broadcast_header(comm, header);
  std::vector<int> bounds = b;
  broadcast(comm, bounds.data(), bounds.size());
  double alpha = m.alpha;
  broadcast(comm, &alpha, 1);
  std::vector<double> tree(m.utreec.begin(), m.utreec.end());
  std::vector<double> nodefreqs(m.nodefreqs.begin(), m.nodefreqs.end());
  std::vector<double> weights(m.weights.begin(), m.weights.end());
  std::vector<double> exchange(m.exchange.begin(), m.exchange.end());
  // The counts must equal those serve_fit() derives from the header: 4 (ntaxa - 1), nclass (2
  // ntaxa - 1) nchar, nclass and nchar squared.
  broadcast(comm, tree.data(), tree.size());
  broadcast(comm, nodefreqs.data(), nodefreqs.size());
  broadcast(comm, weights.data(), weights.size());
  broadcast(comm, exchange.data(), exchange.size());
  std::vector<int> outgoing;
  for (int r = 1; r < nranks; ++r) {
    pack(m.patterns.data(), m.ntaxa, M, b[r], b[r + 1], outgoing);
    send(comm, outgoing.data(), outgoing.size(), r, kTagPatterns);
    send(comm, m.pattern_count.data() + b[r], static_cast<std::size_t>(b[r + 1] - b[r]), r, kTagCounts);
  }
  // Every rank has built its evaluator, or the lowest rank's fault is thrown.
  Outcome failure;
  // All outcomes are collected before anything is thrown, so no rank stays stuck sending its own.
  for (int r = 1; r < nranks; ++r) {
    const Outcome o = receive_outcome(comm, r);
    if (!failure.failed()) failure = o;
  }
  if (failure.failed()) throw Error(failure.status, failure.message);
  return objective;
}

int serve_fit(MPI_Comm comm, const char* program) {
  int rank = 0;
  MPI_Comm_rank(comm, &rank);
  int nranks = 1;
  MPI_Comm_size(comm, &nranks);
  // The evaluator, the set-up outcome and the share size outlive one pass of the loop: a set-up
  // fills them and the evaluations that follow rely on them.
  std::optional<Evaluator> ev;
  Outcome setup;
  int share = 0;
  std::vector<double> values, lnl, nodefreqs;
  std::vector<char> wanted;
  for (;;) {
    int header[kHeaderSize] = {};
    broadcast_header(comm, header);
    if (header[kCommand] == kFitSetup) {
      std::vector<int> bounds(static_cast<std::size_t>(nranks) + 1);
      broadcast(comm, bounds.data(), bounds.size());
      double alpha = 0.0;
      broadcast(comm, &alpha, 1);
      const std::size_t T = static_cast<std::size_t>(header[kNtaxa]);
      const std::size_t C = static_cast<std::size_t>(header[kNclass]);
      const std::size_t n = static_cast<std::size_t>(header[kNchar]);
      share = bounds[rank + 1] - bounds[rank];
      std::vector<double> tree(4 * (T - 1)), nodefreqs(C * (2 * T - 1) * n), weights(C), exchange(n * n);
      std::vector<int> patterns(T * static_cast<std::size_t>(share)), counts(static_cast<std::size_t>(share));
      broadcast(comm, tree.data(), tree.size());
      broadcast(comm, nodefreqs.data(), nodefreqs.size());
      broadcast(comm, weights.data(), weights.size());
      broadcast(comm, exchange.data(), exchange.size());
      receive(comm, patterns.data(), patterns.size(), 0, kTagPatterns);
      receive(comm, counts.data(), counts.size(), 0, kTagCounts);
      EvaluatorModel m;
      m.nchar = header[kNchar];
      m.ntaxa = header[kNtaxa];
      m.npatt = share;
      m.patterns = patterns;
      m.pattern_count = counts;
      m.utreec = tree;
      m.nclass = header[kNclass];
      m.ncatG = header[kNcatG];
      m.exchange = exchange;
      m.nodefreqs = nodefreqs;
      m.weights = weights;
      m.alpha = alpha;
      EvaluatorOptions eo;
      eo.threads = header[kThreads];
      // The gradient order that fit_mixture sets on the main rank's evaluator.
      eo.shared_gradient = true;
      // The old evaluator goes before the new one is built, so the two never take memory together
      // and a failed build leaves ev empty, which the evaluation branch tests.
      ev.reset();
      setup = {};
      try {
        ev.emplace(m, eo);
      } catch (const Error& e) {
        setup = {e.status(), e.message()};
      } catch (const std::bad_alloc&) {
        setup = {1, strprintf("%s: not enough memory for this input\n", program)};
      }
      send_outcome(comm, setup, 0);
    } else if (header[kCommand] == kFitEvaluate) {
      const int mode = header[kMode];
      const bool want = header[kWantPatterns] != 0;
      std::vector<double> branches, weights;
      double alpha = 0.0;
      // Starts from the set-up's outcome, so a rank whose set-up failed reports that fault again
      // and does not evaluate.
      Outcome o = setup;
      std::size_t slots = 0;
      if (ev) {
        branches.resize(static_cast<std::size_t>(2 * ev->ntaxa() - 2));
        weights.resize(static_cast<std::size_t>(ev->nclass()));
        nodefreqs.resize(ev->node_freqs().size());
        // One flag for each frequency vector of nchar entries, that is, one per class and node.
        wanted.resize(nodefreqs.size() / static_cast<std::size_t>(ev->nchar()));
      }
      // Only ranks with an evaluator are asked: a failed set-up has been
      // reported, and rank 0 has ended the run on it.
      broadcast(comm, branches.data(), branches.size());
      broadcast(comm, &alpha, 1);
      broadcast(comm, weights.data(), weights.size());
      if (header[kFreqs] != 0) broadcast(comm, nodefreqs.data(), nodefreqs.size());
      if (header[kWanted] == 1) broadcast(comm, wanted.data(), wanted.size());
      if (ev) {
        // The composition rows as they will be after this step.
        const auto flagged = [&] {
          return static_cast<int>(std::count_if(wanted.begin(), wanted.end(), [](char w) { return w != 0; }));
        };
        // The row count is worked out from the header and the flags, before the evaluator is
        // updated, so the reply has the right size even if a setter below throws. With nchar = 20,
        // three set flags make 60 composition slots.
        const int rows = header[kWanted] == 1 ? flagged() : header[kWanted] == 2 ? 0 : ev->composition_rows();
        slots = fit_gradient_slots(ev->ntaxa(), ev->nclass(), mode) +
                (header[kWithComposition] != 0 ? static_cast<std::size_t>(rows) * ev->nchar() : 0);
      }
      if (ev && !o.failed()) {
        try {
          // Frequencies and flags are set before the blocks are evaluated, so that the gradient
          // has the size that slots was computed for.
          if (header[kFreqs] != 0) ev->set_node_freqs(nodefreqs);
          if (header[kWanted] == 1) ev->set_composition_gradient(wanted);
          if (header[kWanted] == 2) ev->set_composition_gradient({});
          apply(*ev, branches, alpha, weights);
          // This evaluator holds only the rank's own patterns, so its range runs from 0 to share,
          // not from the global bounds.
          o = evaluate_blocks(program, *ev, mode, 0, share, slots, values, want ? &lnl : nullptr);
        } catch (const Error& e) {
          o = {e.status(), e.message()};
        } catch (const std::bad_alloc&) {
          o = {1, strprintf("%s: not enough memory for this input\n", program)};
        }
      }
      const std::size_t nb = static_cast<std::size_t>((share + kFitBlockPatterns - 1) / kFitBlockPatterns);
      // Zeros fill up what a fault left out, so the message has the length rank 0 receives. After
      // a success the sizes already match. A rank without patterns sends empty arrays.
      values.resize(nb * block_values(mode, slots), 0.0);
      lnl.resize(static_cast<std::size_t>(share), 0.0);
      send_outcome(comm, o, 0);
      send(comm, values.data(), values.size(), 0, kTagValues);
      if (want) send(comm, lnl.data(), lnl.size(), 0, kTagValues);
    } else {
      return header[kStatus];
    }
  }
}

}  // namespace lnl::mpi
