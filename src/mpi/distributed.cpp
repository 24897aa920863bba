// The distributed evaluation: rank 0's side and the other ranks' side of
// one exchange per evaluation.
#include "mpi/distributed.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "likelihood/mixture_checks.hpp"
#include "likelihood/mixture_fast.hpp"
#include "mpi/exchange.hpp"
#include "mpi/partition.hpp"
#include "support/error.hpp"

namespace lnl::mpi {

namespace {

// The header slots of an evaluation.
enum Slot : int { kNchar = 2, kNtaxa, kNclass, kNcatG, kNpatt };

// Every array of one evaluation as one rank holds it: the model, the rank's
// share of the patterns and its results.
struct Share {
  int nchar = 0, ntaxa = 0, nclass = 0, ncatG = 0;
  double alpha = 0.0;
  std::vector<double> tree, nodefreqs, weights, exchange;
  std::vector<int> patterns;  // ntaxa x count, taxon-major
  std::vector<int> counts;
  std::vector<double> lnl;
  Outcome outcome;

  int count() const { return static_cast<int>(counts.size()); }

  // The array lengths follow from the header and the share size alone, so rank 0 and the other
  // ranks arrive at the same counts for every broadcast of the model. With ntaxa = 5 the tree
  // takes 16 doubles, and the node frequencies take 9 vectors of nchar doubles per class.
  void allocate(const int* header, int share_size, bool with_nodefreqs) {
    nchar = header[kNchar];
    ntaxa = header[kNtaxa];
    nclass = header[kNclass];
    ncatG = header[kNcatG];
    const std::size_t T = static_cast<std::size_t>(ntaxa);
    tree.assign(4 * (T - 1), 0.0);
    if (with_nodefreqs)
      nodefreqs.assign(static_cast<std::size_t>(nclass) * (2 * T - 1) * static_cast<std::size_t>(nchar), 0.0);
    weights.assign(static_cast<std::size_t>(nclass), 0.0);
    exchange.assign(static_cast<std::size_t>(nchar) * static_cast<std::size_t>(nchar), 0.0);
    patterns.assign(T * static_cast<std::size_t>(share_size), 0);
    counts.assign(static_cast<std::size_t>(share_size), 0);
    // The full length is set here and survives a fault, so a failed rank still sends as many
    // values as rank 0 expects.
    lnl.assign(static_cast<std::size_t>(share_size), std::numeric_limits<double>::quiet_NaN());
  }

  // Evaluates the share, keeping a fault as the outcome.
  void evaluate(const char* program, double* nodefreqs_in_place) {
    // A fault is stored, not thrown, because this rank still owes or awaits messages; leaving now
    // would block the ranks at the other end.
    try {
      fmix_garp_lnld_fast(nchar, ntaxa, count(), patterns.data(), counts.data(), tree.data(), alpha, nclass,
                          nodefreqs_in_place, weights.data(), exchange.data(), ncatG, nullptr, 0, lnl.data());
    } catch (const Error& e) {
      outcome = {e.status(), e.message()};
    } catch (const std::bad_alloc&) {
      outcome = {1, strprintf("%s: not enough memory for this input\n", program)};
    }
  }
};

}  // namespace

double distributed_evaluation(MPI_Comm comm, const char* program, const MixtureInputs& in,
                              std::span<double> nodefreqs, double* pattern_lnl) {
  int nranks = 1;
  MPI_Comm_size(comm, &nranks);
  const int M = in.npatt > 0 ? in.npatt : 0;
  // Rank r holds patterns bounds[r] up to but not including bounds[r + 1]; bounds {0, 40, 100}
  // give rank 1 the 60 patterns 40 to 99.
  const std::vector<int> bounds =
      split_by_cost(pattern_costs(in.nchar, in.ntaxa, M, in.patterns.data(), in.utreec.data()), nranks);

  int header[kHeaderSize] = {};
  header[kCommand] = kEvaluate;
  header[kNchar] = in.nchar;
  header[kNtaxa] = in.ntaxa;
  header[kNclass] = in.nclass;
  header[kNcatG] = in.ncatG;
  header[kNpatt] = M;
  broadcast_header(comm, header);
  // broadcast takes a non-const pointer, hence the copy of the const bounds.
  std::vector<int> shared_bounds = bounds;
  broadcast(comm, shared_bounds.data(), shared_bounds.size());
  double alpha = in.alpha;
  broadcast(comm, &alpha, 1);

  // Rank 0 keeps its own share packed; its node frequencies are the caller's
  // array, normalised in place by rank 0's evaluation as by the serial one.
  Share own;
  std::vector<int> outgoing;
  bool allocated = true;
  try {
    // The node frequencies are left out because rank 0 evaluates directly on the caller's array.
    own.allocate(header, bounds[1] - bounds[0], false);
    int largest = 0;
    for (int r = 1; r < nranks; ++r) largest = std::max(largest, bounds[r + 1] - bounds[r]);
    // Reserving for the largest share now means that no later pack has to grow the buffer, so
    // running out of memory shows up before the ranks have agreed to go on.
    outgoing.reserve(static_cast<std::size_t>(in.ntaxa) * static_cast<std::size_t>(largest));
  } catch (const std::bad_alloc&) {
    allocated = false;
  }
  // Every rank must reach this reduction. If one could not allocate, rank 0 throws here and the
  // others return to waiting for a header, so nobody is left inside a transfer of the model.
  if (!all_true(comm, allocated)) fail(1, "%s: not enough memory for this input\n", program);

  std::copy_n(in.utreec.data(), own.tree.size(), own.tree.begin());
  std::copy_n(in.weights.data(), own.weights.size(), own.weights.begin());
  std::copy_n(in.exchange.data(), own.exchange.size(), own.exchange.begin());
  own.alpha = in.alpha;
  // The model as the caller holds it, before any normalisation.
  broadcast(comm, own.tree.data(), own.tree.size());
  // The span must hold exactly nclass (2 ntaxa - 1) nchar doubles, the count the other ranks
  // compute. It has to go out before rank 0 evaluates, since that evaluation changes the array in
  // place.
  broadcast(comm, nodefreqs.data(), nodefreqs.size());
  broadcast(comm, own.weights.data(), own.weights.size());
  broadcast(comm, own.exchange.data(), own.exchange.size());
  // Patterns go before counts, the order in which serve() receives them.
  for (int r = 1; r < nranks; ++r) {
    pack(in.patterns.data(), in.ntaxa, M, bounds[r], bounds[r + 1], outgoing);
    send(comm, outgoing.data(), outgoing.size(), r, kTagPatterns);
    send(comm, in.pattern_count.data() + bounds[r], static_cast<std::size_t>(bounds[r + 1] - bounds[r]), r,
         kTagCounts);
  }
  // Assigning an empty vector releases the packed share before the evaluation needs its memory.
  outgoing = std::vector<int>();

  pack(in.patterns.data(), in.ntaxa, M, bounds[0], bounds[1], own.patterns);
  std::copy(in.pattern_count.begin() + bounds[0], in.pattern_count.begin() + bounds[1], own.counts.begin());
  own.evaluate(program, nodefreqs.data());
  std::copy(own.lnl.begin(), own.lnl.end(), pattern_lnl + bounds[0]);

  // The fault of the lowest rank that had one.
  Outcome failure = own.outcome;
  // Outcome and values are taken from every rank even after a fault is known, so that all sends
  // complete and each rank gets back to its header wait. Starting from rank 0's own outcome and
  // going up in rank keeps the lowest one.
  for (int r = 1; r < nranks; ++r) {
    const Outcome o = receive_outcome(comm, r);
    receive(comm, pattern_lnl + bounds[r], static_cast<std::size_t>(bounds[r + 1] - bounds[r]), r, kTagValues);
    if (!failure.failed()) failure = o;
  }
  if (failure.failed()) throw Error(failure.status, failure.message);

  // The sum in pattern order, then the weight term, as the serial evaluation.
  const double N = static_cast<double>(total_sites(M, in.pattern_count.data()));
  // The additions run over all patterns in one fixed order because floating-point sums depend on
  // it; adding per-rank subtotals could change the last bits. The weight term N - N sum(w)
  // vanishes when the weights sum to 1: with N = 100 and weights 0.6 and 0.4 it is 100 - 60 - 40 =
  // 0.
  double S = 0.0;
  for (int i = 0; i < M; ++i) S = pattern_lnl[i] * static_cast<double>(in.pattern_count[i]) + S;
  S = S + N;
  for (int c = 0; c < in.nclass; ++c) S = S - in.weights[c] * N;
  return S;
}

int serve(MPI_Comm comm, const char* program) {
  int rank = 0;
  MPI_Comm_rank(comm, &rank);
  int nranks = 1;
  MPI_Comm_size(comm, &nranks);
  for (;;) {
    int header[kHeaderSize] = {};
    broadcast_header(comm, header);
    // Any command other than kEvaluate ends the loop, and the status slot becomes the return
    // value.
    if (header[kCommand] != kEvaluate) return header[kStatus];
    std::vector<int> bounds(static_cast<std::size_t>(nranks) + 1);
    broadcast(comm, bounds.data(), bounds.size());
    double alpha = 0.0;
    broadcast(comm, &alpha, 1);

    Share share;
    bool allocated = true;
    try {
      share.allocate(header, bounds[rank + 1] - bounds[rank], true);
    } catch (const std::bad_alloc&) {
      allocated = false;
    }
    // Rank 0 has thrown on the same answer and sends no model, so the next message to expect is a
    // header.
    if (!all_true(comm, allocated)) continue;

    share.alpha = alpha;
    broadcast(comm, share.tree.data(), share.tree.size());
    broadcast(comm, share.nodefreqs.data(), share.nodefreqs.size());
    broadcast(comm, share.weights.data(), share.weights.size());
    broadcast(comm, share.exchange.data(), share.exchange.size());
    receive(comm, share.patterns.data(), share.patterns.size(), 0, kTagPatterns);
    receive(comm, share.counts.data(), share.counts.size(), 0, kTagCounts);

    share.evaluate(program, share.nodefreqs.data());

    // The values follow the outcome even after a fault, because rank 0 receives both without
    // looking at the status in between.
    send_outcome(comm, share.outcome, 0);
    send(comm, share.lnl.data(), share.lnl.size(), 0, kTagValues);
  }
}

}  // namespace lnl::mpi
