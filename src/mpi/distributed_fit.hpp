// The fit's objective spread over the ranks of an MPI communicator.
//
// The objective of the fit (fit_objective, fit/fit.hpp) is a sum over fixed
// blocks of kFitBlockPatterns patterns, each block's terms summed in pattern
// order, the block sums added in block order.  Here every rank holds an
// evaluator for a contiguous run of whole blocks (runs of about equal
// estimated work, mpi/partition.hpp) and evaluates them; rank 0 adds the
// block sums in block order exactly as fit_objective does, so the fit takes
// the same steps and reaches the same bits on any number of ranks and
// threads.  Rank 0 runs the search (and holds the evaluator over every
// pattern that the fit reads its values from); at every evaluation it sends
// the other ranks the branch lengths, alpha and the weights.
//
// Faults reach rank 0 as in mpi/distributed.hpp: the fault of the lowest
// rank that had one is thrown there.
#pragma once

#include <mpi.h>

#include "fit/fit.hpp"
#include "likelihood/evaluator.hpp"
#include "mpi/exchange.hpp"

namespace lnl::mpi {

// Rank 0: sends the other ranks the model and their blocks (they build their
// evaluators), and returns the objective that evaluates over every rank.
// The objective keeps `comm` and must not outlive the run.
FitObjective distributed_fit_objective(MPI_Comm comm, const char* program, const EvaluatorModel& model,
                                       const EvaluatorOptions& options);

// Ranks other than 0: answer the fit's evaluations until rank 0 calls
// finish(); returns the status given there.
int serve_fit(MPI_Comm comm, const char* program);

}  // namespace lnl::mpi
