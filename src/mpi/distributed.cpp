// The distributed evaluation: rank 0's side and the other ranks' side of
// one exchange per evaluation.
#include "mpi/distributed.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <limits>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "likelihood/mixture_checks.hpp"
#include "likelihood/mixture_fast.hpp"
#include "mpi/partition.hpp"
#include "support/error.hpp"

namespace lnl::mpi {

namespace {

enum Command : int { kFinish = 0, kEvaluate = 1 };

// The header that rank 0 broadcasts before every step.
enum HeaderSlot : int { kCommand, kStatus, kNchar, kNtaxa, kNclass, kNcatG, kNpatt, kHeaderSize };

enum Tag : int { kTagPatterns = 1, kTagCounts, kTagStatus, kTagMessage, kTagValues };

// A waiting rank sleeps this long between two looks at its request: short
// against any evaluation, long enough that idle ranks use no CPU to speak of.
constexpr auto kPollInterval = std::chrono::microseconds(200);

// Largest number of elements in one message (MPI counts are ints).
constexpr std::size_t kMaxMessage = std::size_t{1} << 28;

void wait_gently(MPI_Request& request) {
  for (;;) {
    int done = 0;
    MPI_Test(&request, &done, MPI_STATUS_IGNORE);
    if (done) return;
    std::this_thread::sleep_for(kPollInterval);
  }
}

void broadcast_header(MPI_Comm comm, int* header) {
  MPI_Request request;
  MPI_Ibcast(header, kHeaderSize, MPI_INT, 0, comm, &request);
  wait_gently(request);
}

template <typename T>
MPI_Datatype type_of();
template <>
MPI_Datatype type_of<int>() { return MPI_INT; }
template <>
MPI_Datatype type_of<double>() { return MPI_DOUBLE; }
template <>
MPI_Datatype type_of<char>() { return MPI_CHAR; }

// Point-to-point transfers of any length, in pieces of at most kMaxMessage.
template <typename T>
void send(MPI_Comm comm, const T* data, std::size_t count, int dest, int tag) {
  std::size_t done = 0;
  do {
    const std::size_t n = std::min(kMaxMessage, count - done);
    MPI_Request request;
    MPI_Isend(data + done, static_cast<int>(n), type_of<T>(), dest, tag, comm, &request);
    wait_gently(request);
    done += n;
  } while (done < count);
}

template <typename T>
void receive(MPI_Comm comm, T* data, std::size_t count, int source, int tag) {
  std::size_t done = 0;
  do {
    const std::size_t n = std::min(kMaxMessage, count - done);
    MPI_Request request;
    MPI_Irecv(data + done, static_cast<int>(n), type_of<T>(), source, tag, comm, &request);
    wait_gently(request);
    done += n;
  } while (done < count);
}

template <typename T>
void broadcast(MPI_Comm comm, T* data, std::size_t count) {
  std::size_t done = 0;
  do {
    const std::size_t n = std::min(kMaxMessage, count - done);
    MPI_Bcast(data + done, static_cast<int>(n), type_of<T>(), 0, comm);
    done += n;
  } while (done < count);
}

// Every array of one evaluation as one rank holds it: the model, the rank's
// share of the patterns and its results.
struct Share {
  int nchar = 0, ntaxa = 0, nclass = 0, ncatG = 0;
  double alpha = 0.0;
  std::vector<double> tree, nodefreqs, weights, exchange;
  std::vector<int> patterns;  // ntaxa x count, taxon-major
  std::vector<int> counts;
  std::vector<double> lnl;
  int status = 0;
  std::string message;

  int count() const { return static_cast<int>(counts.size()); }

  void allocate(const int* header, int share_size) {
    nchar = header[kNchar];
    ntaxa = header[kNtaxa];
    nclass = header[kNclass];
    ncatG = header[kNcatG];
    const std::size_t T = static_cast<std::size_t>(ntaxa);
    tree.assign(4 * (T - 1), 0.0);
    nodefreqs.assign(static_cast<std::size_t>(nclass) * (2 * T - 1) * static_cast<std::size_t>(nchar), 0.0);
    weights.assign(static_cast<std::size_t>(nclass), 0.0);
    exchange.assign(static_cast<std::size_t>(nchar) * static_cast<std::size_t>(nchar), 0.0);
    patterns.assign(T * static_cast<std::size_t>(share_size), 0);
    counts.assign(static_cast<std::size_t>(share_size), 0);
    lnl.assign(static_cast<std::size_t>(share_size), std::numeric_limits<double>::quiet_NaN());
  }

  // Evaluates the share, keeping a fault as status and message.
  void evaluate(const char* program, double* nodefreqs_in_place) {
    try {
      fmix_garp_lnld_fast(nchar, ntaxa, count(), patterns.data(), counts.data(), tree.data(), alpha, nclass,
                          nodefreqs_in_place, weights.data(), exchange.data(), ncatG, nullptr, 0, lnl.data());
    } catch (const Error& e) {
      status = e.status();
      message = e.message();
    } catch (const std::bad_alloc&) {
      status = 1;
      message = strprintf("%s: not enough memory for this input\n", program);
    }
  }
};

// Copies patterns [p0, p1) of the ntaxa x npatt matrix into `out`, taxon-major.
void pack(const int* patterns, int ntaxa, int npatt, int p0, int p1, std::vector<int>& out) {
  const std::size_t m = static_cast<std::size_t>(p1 - p0);
  out.resize(static_cast<std::size_t>(ntaxa) * m);
  for (int j = 0; j < ntaxa; ++j) {
    const int* row = patterns + static_cast<std::size_t>(j) * static_cast<std::size_t>(npatt) + p0;
    std::copy(row, row + m, out.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(j) * m));
  }
}

// Every rank's part of one allocation step: true on every rank when every
// rank has its arrays.
bool all_allocated(MPI_Comm comm, bool mine) {
  int ok = mine ? 1 : 0;
  int all = 0;
  MPI_Allreduce(&ok, &all, 1, MPI_INT, MPI_MIN, comm);
  return all == 1;
}

}  // namespace

double distributed_evaluation(MPI_Comm comm, const char* program, const MixtureInputs& in, double* pattern_lnl) {
  int nranks = 1;
  MPI_Comm_size(comm, &nranks);
  const int M = in.npatt > 0 ? in.npatt : 0;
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
  std::vector<int> shared_bounds = bounds;
  broadcast(comm, shared_bounds.data(), shared_bounds.size());
  double alpha = in.alpha;
  broadcast(comm, &alpha, 1);

  // Rank 0 keeps its own share packed; nodefreqs stays the caller's array,
  // normalised in place by rank 0's evaluation as by the serial one.
  Share own;
  std::vector<int> outgoing;
  bool allocated = true;
  try {
    own.allocate(header, bounds[1] - bounds[0]);
    own.nodefreqs.clear();
    int largest = 0;
    for (int r = 1; r < nranks; ++r) largest = std::max(largest, bounds[r + 1] - bounds[r]);
    outgoing.reserve(static_cast<std::size_t>(in.ntaxa) * static_cast<std::size_t>(largest));
  } catch (const std::bad_alloc&) {
    allocated = false;
  }
  if (!all_allocated(comm, allocated)) fail(1, "%s: not enough memory for this input\n", program);

  const std::size_t T = static_cast<std::size_t>(in.ntaxa);
  const std::size_t nfreq = static_cast<std::size_t>(in.nclass) * (2 * T - 1) * static_cast<std::size_t>(in.nchar);
  std::copy_n(in.utreec.data(), own.tree.size(), own.tree.begin());
  std::copy_n(in.weights.data(), own.weights.size(), own.weights.begin());
  std::copy_n(in.exchange.data(), own.exchange.size(), own.exchange.begin());
  own.alpha = in.alpha;
  // The model as the caller holds it, before any normalisation.
  broadcast(comm, own.tree.data(), own.tree.size());
  broadcast(comm, in.nodefreqs.data(), nfreq);
  broadcast(comm, own.weights.data(), own.weights.size());
  broadcast(comm, own.exchange.data(), own.exchange.size());
  for (int r = 1; r < nranks; ++r) {
    pack(in.patterns.data(), in.ntaxa, M, bounds[r], bounds[r + 1], outgoing);
    send(comm, outgoing.data(), outgoing.size(), r, kTagPatterns);
    send(comm, in.pattern_count.data() + bounds[r], static_cast<std::size_t>(bounds[r + 1] - bounds[r]), r, kTagCounts);
  }
  outgoing = std::vector<int>();

  pack(in.patterns.data(), in.ntaxa, M, bounds[0], bounds[1], own.patterns);
  std::copy(in.pattern_count.begin() + bounds[0], in.pattern_count.begin() + bounds[1], own.counts.begin());
  own.evaluate(program, in.nodefreqs.data());
  std::copy(own.lnl.begin(), own.lnl.end(), pattern_lnl + bounds[0]);

  int failed_status = own.status;
  std::string failed_message = own.message;
  bool failed = !own.message.empty() || own.status != 0;
  for (int r = 1; r < nranks; ++r) {
    int result[2] = {0, 0};  // status, message length
    receive(comm, result, 2, r, kTagStatus);
    std::string message(static_cast<std::size_t>(result[1]), '\0');
    receive(comm, message.data(), message.size(), r, kTagMessage);
    receive(comm, pattern_lnl + bounds[r], static_cast<std::size_t>(bounds[r + 1] - bounds[r]), r, kTagValues);
    if (!failed && (result[0] != 0 || !message.empty())) {
      failed = true;
      failed_status = result[0];
      failed_message = message;
    }
  }
  if (failed) throw Error(failed_status, failed_message);

  // The sum in pattern order, then the weight term, as the serial evaluation.
  const double N = static_cast<double>(total_sites(M, in.pattern_count.data()));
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
    if (header[kCommand] != kEvaluate) return header[kStatus];
    std::vector<int> bounds(static_cast<std::size_t>(nranks) + 1);
    broadcast(comm, bounds.data(), bounds.size());
    double alpha = 0.0;
    broadcast(comm, &alpha, 1);

    Share share;
    bool allocated = true;
    try {
      share.allocate(header, bounds[rank + 1] - bounds[rank]);
    } catch (const std::bad_alloc&) {
      allocated = false;
    }
    if (!all_allocated(comm, allocated)) continue;

    share.alpha = alpha;
    broadcast(comm, share.tree.data(), share.tree.size());
    broadcast(comm, share.nodefreqs.data(), share.nodefreqs.size());
    broadcast(comm, share.weights.data(), share.weights.size());
    broadcast(comm, share.exchange.data(), share.exchange.size());
    receive(comm, share.patterns.data(), share.patterns.size(), 0, kTagPatterns);
    receive(comm, share.counts.data(), share.counts.size(), 0, kTagCounts);

    share.evaluate(program, share.nodefreqs.data());

    int result[2] = {share.status, static_cast<int>(share.message.size())};
    send(comm, result, 2, 0, kTagStatus);
    send(comm, share.message.data(), share.message.size(), 0, kTagMessage);
    send(comm, share.lnl.data(), share.lnl.size(), 0, kTagValues);
  }
}

void finish(MPI_Comm comm, int status) {
  int header[kHeaderSize] = {};
  header[kCommand] = kFinish;
  header[kStatus] = status;
  broadcast_header(comm, header);
}

}  // namespace lnl::mpi
