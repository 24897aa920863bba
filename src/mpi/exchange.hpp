// The message layer shared by the distributed programs: rank 0 broadcasts a
// header of kHeaderSize ints before every step (its first slot the command,
// its second the status of finish), and arrays move in pieces that fit
// MPI's int counts.  Every wait polls with short sleeps instead of spinning,
// so that a waiting rank leaves the CPUs to the threads of the ranks still at
// work.
#pragma once

#include <mpi.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

namespace lnl::mpi {

inline constexpr int kHeaderSize = 8;
enum Command : int { kFinish = 0, kEvaluate = 1, kFitSetup = 2, kFitEvaluate = 3 };
enum HeaderSlot : int { kCommand = 0, kStatus = 1 };

enum Tag : int { kTagPatterns = 1, kTagCounts, kTagStatus, kTagMessage, kTagValues };

// Largest number of elements in one message (MPI counts are ints).
inline constexpr std::size_t kMaxMessage = std::size_t{1} << 28;

// Waits for the request, looking at it every 200 microseconds.
void wait_gently(MPI_Request& request);

// Rank 0 sends, every other rank receives, the kHeaderSize ints of header.
void broadcast_header(MPI_Comm comm, int* header);

// Rank 0: ends the other ranks' loops with the run's exit status.
void finish(MPI_Comm comm, int status);

// True on every rank when `mine` is true on every rank.
bool all_true(MPI_Comm comm, bool mine);

template <typename T>
MPI_Datatype type_of();
template <>
inline MPI_Datatype type_of<int>() { return MPI_INT; }
template <>
inline MPI_Datatype type_of<double>() { return MPI_DOUBLE; }
template <>
inline MPI_Datatype type_of<char>() { return MPI_CHAR; }

// Point-to-point transfers and broadcasts (from rank 0) of any length.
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

// A rank's outcome of a step: status 0 and no message when it succeeded.
struct Outcome {
  int status = 0;
  std::string message;
  bool failed() const { return status != 0 || !message.empty(); }
};

void send_outcome(MPI_Comm comm, const Outcome& outcome, int dest);
Outcome receive_outcome(MPI_Comm comm, int source);

// Copies patterns [p0, p1) of the ntaxa x npatt matrix into `out`, taxon-major.
void pack(const int* patterns, int ntaxa, int npatt, int p0, int p1, std::vector<int>& out);

}  // namespace lnl::mpi
