#include "engine/fast/likelihood_pass.hpp"

namespace lnl::fast {

void prune_category(int nchar, const TreePlan& plan, const ClassTables& ct, const Kernels& kern, const BlockPlan& bp,
                    PruneWork& w, int k, double* s, double* u) {
  const int n = nchar;
  const int T = plan.ntaxa;
  const std::size_t cap = static_cast<std::size_t>(w.capacity);
  auto slot_vec = [&](int r) { return w.vec.data() + static_cast<std::size_t>(plan.slot[r]) * cap * n; };
  auto slot_scale = [&](int r) { return w.vecscale.data() + static_cast<std::size_t>(plan.slot[r]) * cap; };
  for (int r = 0; r < plan.nrow; ++r) {
    const double* F[2];
    const double* Fs[2];
    for (int side = 0; side < 2; ++side) {
      const int v = plan.child[2 * r + side];
      if (v < T) {
        F[side] = ct.tip(k, v);
        Fs[side] = ct.tip_scale(k, v);
      } else {
        const int rv = v - T;
        kern.branch(n, ct.P(k, v), slot_vec(rv), slot_scale(rv), bp.distinct[rv], w.branch[side].data(),
                    w.branchscale[side].data());
        F[side] = w.branch[side].data();
        Fs[side] = w.branchscale[side].data();
      }
    }
    kern.node(n, F[0], Fs[0], bp.rep1(r), F[1], Fs[1], bp.rep2(r), bp.distinct[r], slot_vec(r), slot_scale(r));
  }
  const int rr = plan.nrow - 1;
  const double* L = slot_vec(rr);
  const double* Ls = slot_scale(rr);
  const double* pi = ct.rootfreq;
  const int nd = bp.distinct[rr];
  for (int j = 0; j < nd; ++j) {
    const double* Lj = L + static_cast<std::size_t>(j) * n;
    double sum = 0.0;
    for (int x = 0; x < n; ++x) sum += pi[x] * Lj[x];
    w.rootlik[j] = sum;
  }
  for (int i = 0; i < bp.count; ++i) {
    s[i] = w.rootlik[bp.root_id[i]];
    u[i] = Ls[bp.root_id[i]];
  }
}

}  // namespace lnl::fast
