// lnlfit-mpi: lnlfit with the evaluations of the fit spread over the ranks
// of an MPI job.  Rank 0 runs lnlfit's driver and the search (the same
// options, messages, output and statuses); the other ranks evaluate their
// blocks of patterns.
#include <mpi.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fit/fit_driver.hpp"
#include "mpi/distributed_fit.hpp"
#include "support/error.hpp"

int main(int argc, char** argv) {
  // Only the main thread of a rank calls MPI; the evaluators' threads compute.
  int provided = 0;
  MPI_Init_thread(&argc, &argv, MPI_THREAD_FUNNELED, &provided);
  int rank = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  const char* program = "lnlfit-mpi";
  int status = 0;
  if (rank == 0) {
    const std::vector<std::string> args(argv, argv + argc);
    status = lnl::run_main(program, [&] {
      return lnl::run_lnlfit(args, stdout, stderr, [&](const lnl::EvaluatorModel& model,
                                                       const lnl::EvaluatorOptions& options) {
        return lnl::mpi::distributed_fit_objective(MPI_COMM_WORLD, program, model, options);
      });
    });
    lnl::mpi::finish(MPI_COMM_WORLD, status);
  } else {
    status = lnl::mpi::serve_fit(MPI_COMM_WORLD, program);
  }
  MPI_Finalize();
  return status;
}
