// Portable kernels: plain loops in the order of the pruning recursion.
#include "engine/fast/kernels.hpp"

#include <cstddef>

#include "engine/pruning.hpp"
#include "engine/transition.hpp"

namespace lnl::fast {

namespace {

// Carries likelihood vectors up a tree with portable loops: matching entries of two children are
// multiplied into a node vector, which is then either multiplied by the matrix P or summed against
// the root weights. Each finished vector goes through under_adj, and the log it returns is added
// to the scales carried up from below, so a vector is meaningful only together with its scale.
// Stack buffers hold kMaxStates doubles, so n must not exceed that.
void branch_scalar(int n, const double* P, const double* L, const double* scaleL, int count, double* F,
                   double* scaleF) {
  double acc[kMaxStates];
  for (int i = 0; i < count; ++i) {
    const double* Li = L + static_cast<std::size_t>(i) * n;
    double* Fi = F + static_cast<std::size_t>(i) * n;
    for (int j = 0; j < n; ++j) acc[j] = 0.0;
    for (int k = 0; k < n; ++k) {
      const double* row = P + k * n;
      const double x = Li[k];
      // With n = 2, acc[1] ends as P[1] * Li[0] + P[3] * Li[1], summed in increasing k.
      for (int j = 0; j < n; ++j) acc[j] += row[j] * x;
    }
    for (int j = 0; j < n; ++j) Fi[j] = acc[j];
    scaleF[i] = scaleL[i] + under_adj(n, Fi);
  }
}

void node_scalar(int n, const double* F1, const double* scale1, const int* rep1, const double* F2,
                 const double* scale2, const int* rep2, int count, double* L, double* scaleL) {
  for (int i = 0; i < count; ++i) {
    // Entries may share a child row: with rep1 = {0, 0, 1}, entries 0 and 1 both read row 0 of F1.
    const double* a = F1 + static_cast<std::size_t>(rep1[i]) * n;
    const double* b = F2 + static_cast<std::size_t>(rep2[i]) * n;
    double* Li = L + static_cast<std::size_t>(i) * n;
    for (int k = 0; k < n; ++k) Li[k] = b[k] * a[k];
    scaleL[i] = (under_adj(n, Li) + scale1[rep1[i]]) + scale2[rep2[i]];
  }
}

// The node vector of entry i into Li (n doubles); returns its log scale.
inline double node_vector(int n, const double* F1, const double* scale1, const int* rep1, const double* F2,
                          const double* scale2, const int* rep2, int i, double* Li) {
  const double* a = F1 + static_cast<std::size_t>(rep1[i]) * n;
  const double* b = F2 + static_cast<std::size_t>(rep2[i]) * n;
  for (int k = 0; k < n; ++k) Li[k] = b[k] * a[k];
  // The grouping of this sum matches the AVX-512 kernel; regrouping could change the last bits.
  return (under_adj(n, Li) + scale1[rep1[i]]) + scale2[rep2[i]];
}

void node_branch_scalar(int n, const double* F1, const double* scale1, const int* rep1, const double* F2,
                        const double* scale2, const int* rep2, int count, const double* P, double* F,
                        double* scaleF) {
  double Li[kMaxStates];
  for (int i = 0; i < count; ++i) {
    // Li is overwritten for every entry, so its branch product is taken at once, as a batch of one
    // whose scale is sL.
    const double sL = node_vector(n, F1, scale1, rep1, F2, scale2, rep2, i, Li);
    branch_scalar(n, P, Li, &sL, 1, F + static_cast<std::size_t>(i) * n, scaleF + i);
  }
}

void node_root_scalar(int n, const double* F1, const double* scale1, const int* rep1, const double* F2,
                      const double* scale2, const int* rep2, int count, const double* pi, double* s,
                      double* scale) {
  double Li[kMaxStates];
  for (int i = 0; i < count; ++i) {
    scale[i] = node_vector(n, F1, scale1, rep1, F2, scale2, rep2, i, Li);
    double sum = 0.0;
    // Sums the entries after any rescaling, so s[i] has to be read with scale[i].
    for (int k = 0; k < n; ++k) sum += pi[k] * Li[k];
    s[i] = sum;
  }
}

}  // namespace

const Kernels& scalar_kernels() {
  // Initialized by position, so the entries must follow the member order of Kernels.
  static const Kernels table{branch_scalar, node_scalar, node_branch_scalar, node_root_scalar, Mij_nod, Isa::scalar};
  return table;
}

}  // namespace lnl::fast
