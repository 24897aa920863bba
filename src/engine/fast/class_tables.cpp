/*
 * Fills one class's transition matrices a branch at a time, for every rate category, from
 * decomposition d. Internal branches are written straight into their slot, while tip branches pass
 * through a temporary and become rescaled rows with a scale each. The derivative step copies the
 * internal matrices back out transposed, so build_branch must have run for such a branch first.
 */
#include "engine/fast/class_tables.hpp"

#include <cstring>

#include "engine/pruning.hpp"
#include "engine/transition.hpp"

namespace lnl::fast {

// Matrices of the branch above node v for every category of class c.
void build_branch(ClassTables& ct, const TreePlan& plan, const DecompositionCache& set, const Kernels& kern, int d,
                  const double* rates, int v) {
  const int n = ct.n;
  const RateSystem rs = set.system(d);
  const double b = plan.length[v];
  double tmp[kMaxStates * kMaxStates];
  for (int k = 0; k < ct.ncatG; ++k) {
    const double t = rates[k] * b;
    if (v >= ct.ntaxa) {
      Mtransition(rs, t, ct.P(k, v), nullptr, kern.transition);
      continue;
    }
    Mtransition(rs, t, tmp, nullptr, kern.transition);
    double* rows = ct.tip(k, v);
    double* scale = ct.tip_scale(k, v);
    for (int x = 0; x < n; ++x) {
      double* row = rows + x * n;
      std::memcpy(row, tmp + x * n, sizeof(double) * n);
      scale[x] = under_adj(n, row);
    }
    // Row n leaves a product unchanged and adds no scale, so kernels can index it like a real
    // state.
    for (int j = 0; j < n; ++j) rows[n * n + j] = 1.0;  // missing data
    scale[n] = 0.0;
  }
}

void ClassDerivatives::allocate(int nchar, int ntaxa, int K) {
  n = nchar;
  nbranch = 2 * ntaxa - 2;
  const std::size_t size = static_cast<std::size_t>(K) * nbranch * n * n;
  if (dP.size() != size) {
    dP.reset(size);
    PT.reset(size);
  }
}

void build_branch_derivatives(ClassDerivatives& cd, const ClassTables& ct, const TreePlan& plan,
                              const DecompositionCache& set, int d, const double* rates, int v) {
  const int n = cd.n;
  const std::size_t nn = static_cast<std::size_t>(n) * n;
  double P[kMaxStates * kMaxStates];
  for (int k = 0; k < ct.ncatG; ++k) {
    double* dP = cd.dP.data() + (static_cast<std::size_t>(k) * cd.nbranch + v) * nn;
    Mtransition(set.system(d), rates[k] * plan.length[v], P, dP);
    // Chain rule: t = rate * b, so dP/db is the rate times dP/dt.
    for (std::size_t e = 0; e < nn; ++e) dP[e] *= rates[k];
    // Tips have no full matrix in ct, so their PT entries stay unwritten.
    if (v < ct.ntaxa) continue;
    const double* Pv = ct.P(k, v);
    double* PT = cd.PT.data() + (static_cast<std::size_t>(k) * cd.nbranch + v) * nn;
    for (int i = 0; i < n; ++i)
      for (int m = 0; m < n; ++m) PT[m * n + i] = Pv[i * n + m];
  }
}

}  // namespace lnl::fast
