#include "engine/fast/task_setup.hpp"

namespace lnl::fast {

int choose_threads(int requested, int nchar, int ntaxa, int nclass, int ncatG, int npatt, int distinct_vectors,
                   bool gradient) {
  const int cpus = requested > 0 ? requested : available_cpus();
  const double n = nchar;
  const int nbranch = 2 * ntaxa - 2;
  const int block = choose_block(0, npatt, cpus, ncatG);
  const int nblocks = npatt > 0 ? (npatt + block - 1) / block : 0;
  // The pruning pass over every branch, the decompositions, the matrices;
  // the gradient's backward pass: an outside vector at every node and a
  // derivative at every branch, 3 n^2 operations each, for every pattern.
  const double operations = static_cast<double>(nclass) * ncatG * (ntaxa - 2) * npatt * 2.0 * n * n +
                            static_cast<double>(distinct_vectors) * kDecompositionOperations +
                            static_cast<double>(nclass) * ncatG * nbranch * 3.0 * n * n * n +
                            (gradient ? static_cast<double>(nclass) * ncatG * npatt * 3.0 * nbranch * 3.0 * n * n : 0.0);
  const double by_work = 1.0 + operations / kOperationsPerThread;
  return std::max(1, std::min({cpus, std::max({nblocks * ncatG, distinct_vectors, nbranch}),
                               static_cast<int>(std::min(by_work, static_cast<double>(cpus)))}));
}

int choose_block(int requested, int npatt, int threads, int ncatG) {
  if (requested > 0) return requested;
  int b = 512;
  while (b > 32 && static_cast<long long>((npatt + b - 1) / b) * ncatG < 3LL * threads) b /= 2;
  return b;
}

int choose_gradient_block(int requested, int npatt, int threads, int ntaxa) {
  if (requested > 0) return requested;
  int b = ntaxa <= 64 ? 64 : 32;
  while (b > 8 && static_cast<long long>((npatt + b - 1) / b) < 3LL * threads) b /= 2;
  return b;
}

}  // namespace lnl::fast
