// The message layer of the distributed programs.
#include "mpi/exchange.hpp"

#include <chrono>
#include <thread>

namespace lnl::mpi {

namespace {

// Short against any evaluation, long enough that idle ranks use no CPU to
// speak of.
constexpr auto kPollInterval = std::chrono::microseconds(200);

}  // namespace

void wait_gently(MPI_Request& request) {
  for (;;) {
    int done = 0;
    // A completed MPI_Test releases the request, so nothing is left to free. The buffer of the
    // transfer must stay valid until this function returns.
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

void finish(MPI_Comm comm, int status) {
  int header[kHeaderSize] = {};
  header[kCommand] = kFinish;
  header[kStatus] = status;
  broadcast_header(comm, header);
}

bool all_true(MPI_Comm comm, bool mine) {
  int ok = mine ? 1 : 0;
  int all = 0;
  // The minimum of the zeros and ones is 1 only if no rank passed false. Every rank of comm must
  // make the call.
  MPI_Allreduce(&ok, &all, 1, MPI_INT, MPI_MIN, comm);
  return all == 1;
}

void send_outcome(MPI_Comm comm, const Outcome& outcome, int dest) {
  // The length travels first because the receiver sizes its string from it. An empty text still
  // goes out as one message of zero elements, which matches the receive.
  const int head[2] = {outcome.status, static_cast<int>(outcome.message.size())};
  send(comm, head, 2, dest, kTagStatus);
  send(comm, outcome.message.data(), outcome.message.size(), dest, kTagMessage);
}

Outcome receive_outcome(MPI_Comm comm, int source) {
  int head[2] = {0, 0};
  receive(comm, head, 2, source, kTagStatus);
  Outcome o;
  o.status = head[0];
  o.message.assign(static_cast<std::size_t>(head[1]), '\0');
  receive(comm, o.message.data(), o.message.size(), source, kTagMessage);
  return o;
}

void pack(const int* patterns, int ntaxa, int npatt, int p0, int p1, std::vector<int>& out) {
  const std::size_t m = static_cast<std::size_t>(p1 - p0);
  out.resize(static_cast<std::size_t>(ntaxa) * m);
  for (int j = 0; j < ntaxa; ++j) {
    // With npatt = 10, p0 = 4 and p1 = 7, row 2 is read from index 24 and written from index 6, so
    // the result is a matrix of m = 3 columns.
    const int* row = patterns + static_cast<std::size_t>(j) * static_cast<std::size_t>(npatt) + p0;
    std::copy(row, row + m, out.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(j) * m));
  }
}

}  // namespace lnl::mpi
