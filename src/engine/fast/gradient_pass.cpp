#include "engine/fast/gradient_pass.hpp"

#include <algorithm>

#include "engine/pruning.hpp"

namespace lnl::fast {

void GradientWork::resize(int nchar, int ntaxa, int K, int cap, int outside_slots) {
  const std::size_t c = static_cast<std::size_t>(cap);
  const std::size_t rows = static_cast<std::size_t>(ntaxa) - 1;
  const std::size_t slots = static_cast<std::size_t>(std::max(outside_slots, 1));
  const std::size_t want = static_cast<std::size_t>(K) * (2 * static_cast<std::size_t>(ntaxa) - 2) * c;
  if (capacity == cap && nchar_ == nchar && d.size() == want && Bs.size() == slots * c) return;
  capacity = cap;
  nchar_ = nchar;
  L.reset(rows * c * nchar);
  Ls.assign(rows * c, 0.0);
  F.reset(rows * c * nchar);
  Fs.assign(rows * c, 0.0);
  B.reset(slots * c * nchar);
  Bs.assign(slots * c, 0.0);
  Btip.reset(c * nchar);
  Btips.assign(c, 0.0);
  tipid.assign(c, 0);
  d.assign(want, 0.0);
  e.assign(want, 0.0);
  A.reset(c * nchar);
  D.reset(c * nchar);
  tiprows.assign(c, 0);
  root.assign(static_cast<std::size_t>(K) * c, 0.0);
  roots.assign(static_cast<std::size_t>(K) * c, 0.0);
}

namespace {

// Down the tree for category k: every internal node's vectors of the
// block's distinct sub-patterns (node L, branch F), for both orders.
void inside_category(int n, const TreePlan& plan, const ClassTables& ct, const Kernels& kern,
                     const GradientKernels& gkern, const BlockPlan& bp, GradientWork& w, int k) {
  const int T = plan.ntaxa;
  const std::size_t un = static_cast<std::size_t>(n);
  for (int r = 0; r < plan.nrow; ++r) {
    const double* Fv[2];
    const double* Fsv[2];
    for (int side = 0; side < 2; ++side) {
      const int v = plan.child[2 * r + side];
      if (v < T) {
        Fv[side] = ct.tip(k, v);
        Fsv[side] = ct.tip_scale(k, v);
      } else {
        const int rv = v - T;
        double* F = w.F_row(rv);
        double* Fs = w.Fs_row(rv);
        // kern.branch's vectors and scales, the products in the gradient
        // kernels' wider registers.
        const double* Ls = w.Ls_row(rv);
        gkern.product(n, ct.P(k, v), w.L_row(rv), bp.distinct[rv], F);
        for (int i = 0; i < bp.distinct[rv]; ++i) Fs[i] = Ls[i] + under_adj(n, F + static_cast<std::size_t>(i) * un);
        Fv[side] = F;
        Fsv[side] = Fs;
      }
    }
    kern.node(n, Fv[0], Fsv[0], bp.rep1(r), Fv[1], Fsv[1], bp.rep2(r), bp.distinct[r],
              w.L_row(r), w.Ls_row(r));
  }
}

// Node c's outside vectors and their scales: a tip's in the one tip
// buffer (used at once), an internal node's in its slot.
std::pair<double*, double*> outside_vectors(const TreePlan& plan, GradientWork& w, int c) {
  if (c < plan.ntaxa) return {w.Btip.data(), w.Btips.data()};
  const int slot = plan.outside_slot[c - plan.ntaxa];
  return {w.B_slot(slot), w.Bs_slot(slot)};
}

}  // namespace

void gradient_block(int nchar, const std::uint8_t* patterns, int npatt, const TreePlan& plan, const ClassTables& ct,
                    const ClassDerivatives& cd, const Kernels& kern, const GradientKernels& gkern, const BlockPlan& bp,
                    GradientWork& w, const CompositionSink* composition) {
  const int n = nchar;
  const int T = plan.ntaxa;
  const int K = ct.ncatG;
  const int nbranch = 2 * T - 2;
  const int count = bp.count;
  const std::size_t cap = static_cast<std::size_t>(w.capacity);
  auto ids = [&](int r) { return bp.node_id.data() + static_cast<std::size_t>(r) * count; };
  // Node v's branch vectors (table and scales) and every pattern's row in
  // them: a tip's rows are its matrix rows, an internal node's its
  // sub-patterns.
  auto tip_rows = [&](int v, int* out) {
    const std::uint8_t* states = patterns + static_cast<std::size_t>(v) * npatt + bp.p0;
    for (int i = 0; i < count; ++i) out[i] = states[i] < n ? states[i] : n;
  };
  std::vector<int> sib_rows(static_cast<std::size_t>(count));

  for (int k = 0; k < K; ++k) {
    double* dk = w.d.data() + static_cast<std::size_t>(k) * nbranch * cap;
    double* ek = w.e.data() + static_cast<std::size_t>(k) * nbranch * cap;

    inside_category(n, plan, ct, kern, gkern, bp, w, k);
    if (composition != nullptr && composition->targets->root) {
      const int rr = plan.nrow - 1;
      add_root_terms(*composition, k, bp.p0, count, w.L_row(rr), w.Ls_row(rr), bp.root_id.data());
    }

    // The branch vectors of child v of a row, for every pattern: the table,
    // its scales and the pattern's rows.
    auto branch_of = [&](int v, const double*& F, const double*& Fs, const int*& rows, int* tip_buffer) {
      if (v < T) {
        F = ct.tip(k, v);
        Fs = ct.tip_scale(k, v);
        tip_rows(v, tip_buffer);
        rows = tip_buffer;
      } else {
        F = w.F_row(v - T);
        Fs = w.Fs_row(v - T);
        rows = ids(v - T);
      }
    };
    // Child c's outside vectors are ready in (Bc, Bsc): its derivative.
    auto derive = [&](int c, const double* Bc, const double* Bsc) {
      double* dc = dk + static_cast<std::size_t>(c) * cap;
      double* ec = ek + static_cast<std::size_t>(c) * cap;
      const double* dP = cd.dPv(k, c);
      if (c < T) {
        // Mfn_tedge_site: row x of dP against the outside vector, four
        // patterns side by side (independent sums); missing data gives 0.
        const std::uint8_t* states = patterns + static_cast<std::size_t>(c) * npatt + bp.p0;
        int i = 0;
        for (; i + 3 < count; i += 4) {
          const double* r[4];
          const double* b[4];
          for (int p = 0; p < 4; ++p) {
            const int x = states[i + p];
            r[p] = dP + static_cast<std::size_t>(x < n ? x : 0) * n;
            b[p] = Bc + static_cast<std::size_t>(i + p) * n;
          }
          double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
          for (int m = 0; m < n; ++m) {
            s0 += r[0][m] * b[0][m];
            s1 += r[1][m] * b[1][m];
            s2 += r[2][m] * b[2][m];
            s3 += r[3][m] * b[3][m];
          }
          const double sums[4] = {s0, s1, s2, s3};
          for (int p = 0; p < 4; ++p) {
            const bool missing = states[i + p] >= n;
            dc[i + p] = missing ? 0.0 : sums[p];
            ec[i + p] = missing ? 0.0 : Bsc[i + p];
          }
        }
        for (; i < count; ++i) {
          const int x = states[i];
          if (x >= n) {
            dc[i] = 0.0;
            ec[i] = 0.0;
            continue;
          }
          const double* b = Bc + static_cast<std::size_t>(i) * n;
          double sum = 0.0;
          for (int m = 0; m < n; ++m) sum += dP[x * n + m] * b[m];
          dc[i] = sum;
          ec[i] = Bsc[i];
        }
      } else {
        const int rc = c - T;
        const int* rows = ids(rc);
        gkern.derivative(n, dP, w.L_row(rc), rows, Bc, count, dc);
        const double* Ls = w.Ls_row(rc);
        for (int i = 0; i < count; ++i) ec[i] = Ls[rows[i]] + Bsc[i];
      }
      if (composition != nullptr && composition->targets->wanted(c)) {
        if (c < T) {
          add_tip_terms(*composition, k, c, bp.p0, count, patterns + static_cast<std::size_t>(c) * npatt + bp.p0, Bc,
                        Bsc);
        } else {
          add_internal_terms(*composition, k, c, bp.p0, count, bp.distinct[c - T], w.L_row(c - T), w.Ls_row(c - T),
                             ids(c - T), Bc, Bsc);
        }
      }
    };
    auto outside_of = [&](int c) { return outside_vectors(plan, w, c); };

    // The root's children.
    {
      const int rr = plan.nrow - 1;
      const int c1 = plan.child[2 * rr];
      const int c2 = plan.child[2 * rr + 1];
      const double* pi = ct.rootfreq;
      for (int side = 0; side < 2; ++side) {
        const int c = side == 0 ? c1 : c2;
        const int sib = side == 0 ? c2 : c1;
        const double* F;
        const double* Fs;
        const int* rows;
        branch_of(sib, F, Fs, rows, w.tipid.data());
        auto [Bc, Bsc] = outside_of(c);
        for (int i = 0; i < count; ++i) {
          const double* f = F + static_cast<std::size_t>(rows[i]) * n;
          double* b = Bc + static_cast<std::size_t>(i) * n;
          if (side == 0) {
            for (int j = 0; j < n; ++j) b[j] = pi[j] * f[j];
          } else {
            for (int j = 0; j < n; ++j) b[j] = f[j] * pi[j];
          }
          Bsc[i] = under_adj(n, b) + Fs[rows[i]];
        }
        derive(c, Bc, Bsc);
      }
    }
    // The other rows, from the root down.
    for (const int r : plan.outside_rows) {
      const int v = T + r;
      const double* Bv = w.B_slot(plan.outside_slot[r]);
      const double* Bsv = w.Bs_slot(plan.outside_slot[r]);
      const double* PT = cd.PTv(k, v);
      for (int side = 0; side < 2; ++side) {
        const int c = plan.child[2 * r + side];
        const int sib = plan.child[2 * r + 1 - side];
        const double* F;
        const double* Fs;
        const int* rows;
        branch_of(sib, F, Fs, rows, sib_rows.data());
        auto [Bc, Bsc] = outside_of(c);
        gkern.outside(n, PT, Bv, F, rows, count, Bc);
        for (int i = 0; i < count; ++i)
          Bsc[i] = (under_adj(n, Bc + static_cast<std::size_t>(i) * n) + Fs[rows[i]]) + Bsv[i];
        derive(c, Bc, Bsc);
      }
    }
  }
}

void gradient_block_shared(int nchar, const std::uint8_t* patterns, int npatt, const TreePlan& plan,
                           const ClassTables& ct, const ClassDerivatives& cd, const Kernels& kern,
                           const GradientKernels& gkern, const BlockPlan& bp, GradientWork& w,
                           bool with_root) {
  const int n = nchar;
  const int T = plan.ntaxa;
  const int K = ct.ncatG;
  const int nbranch = 2 * T - 2;
  const int count = bp.count;
  const std::size_t cap = static_cast<std::size_t>(w.capacity);
  auto ids = [&](int r) { return bp.node_id.data() + static_cast<std::size_t>(r) * count; };
  auto states_of = [&](int v) { return patterns + static_cast<std::size_t>(v) * npatt + bp.p0; };
  std::vector<int> sib_rows(static_cast<std::size_t>(count));

  for (int k = 0; k < K; ++k) {
    double* dk = w.d.data() + static_cast<std::size_t>(k) * nbranch * cap;
    double* ek = w.e.data() + static_cast<std::size_t>(k) * nbranch * cap;
    inside_category(n, plan, ct, kern, gkern, bp, w, k);
    if (with_root) {
      // As the likelihood pass's root step (node_root): the root's node
      // vector, then the sum over states from 0.0.
      const int rr = plan.nrow - 1;
      const int* root_ids = ids(rr);
      const double* L = w.L_row(rr);
      const double* Ls = w.Ls_row(rr);
      const double* pi = ct.rootfreq;
      double* s = w.root.data() + static_cast<std::size_t>(k) * cap;
      double* u = w.roots.data() + static_cast<std::size_t>(k) * cap;
      for (int i = 0; i < count; ++i) {
        const double* Li = L + static_cast<std::size_t>(root_ids[i]) * n;
        double sum = 0.0;
        for (int j = 0; j < n; ++j) sum += pi[j] * Li[j];
        s[i] = sum;
        u[i] = Ls[root_ids[i]];
      }
    }

    // Node v's branch vectors (table, scales) and every pattern's row in them.
    auto branch_of = [&](int v, const double*& F, const double*& Fs, const int*& rows, int* tip_buffer) {
      if (v < T) {
        F = ct.tip(k, v);
        Fs = ct.tip_scale(k, v);
        const std::uint8_t* states = states_of(v);
        for (int i = 0; i < count; ++i) tip_buffer[i] = states[i] < n ? states[i] : n;
        rows = tip_buffer;
      } else {
        F = w.F_row(v - T);
        Fs = w.Fs_row(v - T);
        rows = ids(v - T);
      }
    };
    // The rows that child c's derivative dots with its outside vectors (a
    // tip: rows of dP by state, missing data as row 0; an internal node: its
    // derivative vectors D by sub-pattern, made here).
    auto derivative_rows = [&](int c, const double*& R, const int*& rrows) {
      const double* dP = cd.dPv(k, c);
      if (c < T) {
        const std::uint8_t* states = states_of(c);
        int* rows = w.tiprows.data();
        for (int i = 0; i < count; ++i) rows[i] = states[i] < n ? states[i] : 0;
        R = dP;
        rrows = rows;
      } else {
        gkern.product(n, dP, w.L_row(c - T), bp.distinct[c - T], w.D.data());
        R = w.D.data();
        rrows = ids(c - T);
      }
    };
    // The derivative's log scales from the outside vectors' (in ec), and a
    // tip's missing data as 0 with scale 0.
    auto finish_derivative = [&](int c, double* dc, double* ec) {
      if (c < T) {
        const std::uint8_t* states = states_of(c);
        for (int i = 0; i < count; ++i) {
          const bool missing = states[i] >= n;
          dc[i] = missing ? 0.0 : dc[i];
          ec[i] = missing ? 0.0 : ec[i];
        }
      } else {
        const int* rows = ids(c - T);
        const double* Ls = w.Ls_row(c - T);
        for (int i = 0; i < count; ++i) ec[i] = Ls[rows[i]] + ec[i];
      }
    };
    auto outside_of = [&](int c) { return outside_vectors(plan, w, c); };
    // Row r of two tips (a cherry): no outside vectors below it are needed,
    // so each tip's derivative is its parent's outside vectors B_v dotted
    // with G = P_v (F_sib * dP_c[x_c]), made once per distinct pair of
    // states (sum_m B_v[m] G[m] is sum_x (B_v P_v)[x] F_sib[x] dP_c[x_c][x]),
    // instead of the product B_v P_v for every pattern.  The derivative's
    // scale is B_v's plus the sibling's row's.
    auto cherry_derivatives = [&](int r) {
      const int v = T + r;
      const int slot = plan.outside_slot[r];
      const double* Bv = w.B_slot(slot);
      const double* Bsv = w.Bs_slot(slot);
      const int m = bp.distinct[r];
      const int* at = ids(r);
      const std::size_t un = static_cast<std::size_t>(n);
      for (int side = 0; side < 2; ++side) {
        const int c = plan.child[2 * r + side];
        const int sib = plan.child[2 * r + 1 - side];
        const int* own = side == 0 ? bp.rep1(r) : bp.rep2(r);
        const int* other = side == 0 ? bp.rep2(r) : bp.rep1(r);
        const double* dP = cd.dPv(k, c);
        const double* Fsib = ct.tip(k, sib);
        const double* Fssib = ct.tip_scale(k, sib);
        double* Y = w.A.data();
        for (int u = 0; u < m; ++u) {
          const double* drow = dP + static_cast<std::size_t>(own[u] < n ? own[u] : 0) * un;
          const double* f = Fsib + static_cast<std::size_t>(other[u]) * un;
          double* y = Y + static_cast<std::size_t>(u) * un;
          for (int j = 0; j < n; ++j) y[j] = f[j] * drow[j];
        }
        gkern.product(n, ct.P(k, v), Y, m, w.D.data());
        double* dc = dk + static_cast<std::size_t>(c) * cap;
        double* ec = ek + static_cast<std::size_t>(c) * cap;
        gkern.dot_rows(n, w.D.data(), at, Bv, count, dc);
        for (int i = 0; i < count; ++i) ec[i] = Bsv[i] + Fssib[other[at[i]]];
        finish_derivative(c, dc, ec);
      }
    };

    // The root's children: the root vector times the sibling's branch
    // vectors, as gradient_block makes them.
    {
      const int rr = plan.nrow - 1;
      const double* pi = ct.rootfreq;
      for (int side = 0; side < 2; ++side) {
        const int c = plan.child[2 * rr + side];
        const int sib = plan.child[2 * rr + 1 - side];
        const double* F;
        const double* Fs;
        const int* rows;
        branch_of(sib, F, Fs, rows, sib_rows.data());
        auto [Bc, Bsc] = outside_of(c);
        for (int i = 0; i < count; ++i) {
          const double* f = F + static_cast<std::size_t>(rows[i]) * n;
          double* b = Bc + static_cast<std::size_t>(i) * n;
          for (int j = 0; j < n; ++j) b[j] = pi[j] * f[j];
          Bsc[i] = under_adj(n, b) + Fs[rows[i]];
        }
        double* dc = dk + static_cast<std::size_t>(c) * cap;
        double* ec = ek + static_cast<std::size_t>(c) * cap;
        const double* R;
        const int* rrows;
        derivative_rows(c, R, rrows);
        gkern.dot_rows(n, R, rrows, Bc, count, dc);
        std::copy(Bsc, Bsc + count, ec);
        finish_derivative(c, dc, ec);
      }
    }
    // The other rows, from the root down: the parent's product once, then
    // each child.
    for (const int r : plan.outside_rows) {
      const int v = T + r;
      const int slot = plan.outside_slot[r];
      if (plan.child[2 * r] < T && plan.child[2 * r + 1] < T) {
        cherry_derivatives(r);
        continue;
      }
      gkern.product(n, cd.PTv(k, v), w.B_slot(slot), count, w.A.data());
      for (int side = 0; side < 2; ++side) {
        const int c = plan.child[2 * r + side];
        const int sib = plan.child[2 * r + 1 - side];
        const double* F;
        const double* Fs;
        const int* rows;
        branch_of(sib, F, Fs, rows, sib_rows.data());
        // A tip's outside vectors serve its derivative only; an internal
        // child's are kept for its own children.
        double* dc = dk + static_cast<std::size_t>(c) * cap;
        double* ec = ek + static_cast<std::size_t>(c) * cap;
        const double* R;
        const int* rrows;
        derivative_rows(c, R, rrows);
        double* Bc = c < T ? nullptr : w.B_slot(plan.outside_slot[c - T]);
        double* Bsc = c < T ? ec : w.Bs_slot(plan.outside_slot[c - T]);
        gkern.outside_dot(n, w.A.data(), w.Bs_slot(slot), F, Fs, rows, R, rrows, count, Bc, Bsc, dc);
        if (c >= T) std::copy(Bsc, Bsc + count, ec);
        finish_derivative(c, dc, ec);
      }
    }
  }
}

}  // namespace lnl::fast
