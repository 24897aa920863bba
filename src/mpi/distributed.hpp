// The evaluation of the pattern log-likelihoods spread over the ranks of an
// MPI communicator.
//
// Rank 0 runs the program (options, input files, checks, output); at the
// evaluation it sends every other rank the model and a contiguous share of
// the patterns (shares of about equal estimated work, mpi/partition.hpp),
// evaluates its own share, gathers every rank's per-pattern values in
// pattern order and sums them exactly as the serial evaluation does, so the
// result does not depend on the number of ranks or threads.  Each rank
// evaluates its share with the fast engine on every CPU of its affinity mask.
//
// The other ranks run serve(), which answers evaluations until rank 0 calls
// finish() with the run's exit status.  An error on any rank (lnl::Error,
// or running out of memory) reaches rank 0, which throws it: the error of
// the lowest rank that had one, which is the one the serial evaluation
// raises, since every rank evaluates the same model and the faults an
// evaluation detects do not depend on the patterns.  Ranks that wait poll
// with short sleeps instead of spinning, so that they leave the CPUs to the
// threads of the ranks still at work.
//
// Memory of a rank r with a share of m_r patterns, besides the fast engine's
// working memory for that share (engine/fast/engine.hpp): the model,
// 8 [C (2T - 1) n + 4 (T - 1) + C + n^2] bytes, its share, 4 (T + 1) m_r
// bytes of patterns and counts, and 8 m_r bytes of results.  Rank 0 also
// holds the whole input (as lnlprof does), 12 M bytes more of estimated
// costs and results, and, while it sends, one packed share.
#pragma once

#include <mpi.h>

#include "driver/driver.hpp"
#include "mpi/exchange.hpp"

namespace lnl::mpi {

// Rank 0: the evaluation callback of run_lnlprof over every rank of comm.
// Writes pattern_lnl[0 .. npatt) and returns S.
// `program` names the program in the out-of-memory message.
double distributed_evaluation(MPI_Comm comm, const char* program, const MixtureInputs& inputs,
                              std::span<double> nodefreqs, double* pattern_lnl);

// Ranks other than 0: answer evaluations until rank 0 calls finish();
// returns the status given there.
int serve(MPI_Comm comm, const char* program);

// Rank 0 ends serve() with finish() (mpi/exchange.hpp).

}  // namespace lnl::mpi
