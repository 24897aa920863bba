// lnlprof-mpi: lnlprof with the evaluation spread over the ranks of an MPI
// job.  Rank 0 runs lnlprof's driver (the same options, messages, output
// and statuses); the other ranks evaluate their share of the patterns.
#include <mpi.h>

#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "driver/driver.hpp"
#include "mpi/distributed.hpp"
#include "support/error.hpp"

int main(int argc, char** argv) {
  // Only the main thread of a rank calls MPI; the engine's threads compute.
  int provided = 0;
  MPI_Init_thread(&argc, &argv, MPI_THREAD_FUNNELED, &provided);
  int rank = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  const char* program = "lnlprof-mpi";
  int status = 0;
  if (rank == 0) {
    const std::vector<std::string> args(argv, argv + argc);
    status = lnl::run_main(program, [&] {
      return lnl::run_lnlprof(
          args, stdout, [&](const lnl::MixtureInputs& in, std::span<double> nodefreqs, double* pattern_lnl) {
            return lnl::mpi::distributed_evaluation(MPI_COMM_WORLD, program, in, nodefreqs, pattern_lnl);
          });
    });
    lnl::mpi::finish(MPI_COMM_WORLD, status);
  } else {
    status = lnl::mpi::serve(MPI_COMM_WORLD, program);
  }
  MPI_Finalize();
  return status;
}
