// The gradient pass: one block of patterns down the tree and back up for
// every rate category of one class.  The forward (pruning) pass runs through
// the same kernels and sub-pattern sharing as the likelihood pass but keeps
// every node's vectors; the backward (outside) pass and the branch
// derivatives run through the gradient kernels, pattern by pattern, with the
// arithmetic of the plain backward recursion (engine/backward.hpp).
#pragma once

#include <vector>

#include "engine/fast/class_tables.hpp"
#include "engine/fast/composition_pass.hpp"
#include "engine/fast/gradient_kernels.hpp"
#include "engine/fast/kernels.hpp"
#include "engine/fast/storage.hpp"
#include "engine/fast/subpatterns.hpp"
#include "engine/fast/tree_plan.hpp"

namespace lnl::fast {

// Vectors of one block's gradient pass, one per thread.
struct GradientWork {
  int capacity = 0;            // patterns
  AlignedDoubles L;            // (T - 1) x capacity x n: node vectors by row, distinct sub-patterns
  std::vector<double> Ls;      // (T - 1) x capacity
  AlignedDoubles F;            // (T - 1) x capacity x n: branch vectors of internal nodes by row
  std::vector<double> Fs;
  AlignedDoubles B;            // slots x capacity x n: outside vectors of internal nodes by slot, per pattern
  std::vector<double> Bs;      //   (TreePlan::outside_slot)
  AlignedDoubles Btip;         // capacity x n: outside vectors of one tip
  std::vector<double> Btips;
  std::vector<int> tipid;      // capacity: a tip's row in its table (state, or n for missing data)
  std::vector<double> d, e;    // K x (2T - 2) x capacity: branch derivatives and their log scales
  AlignedDoubles A;            // capacity x n: the shared order's product of one row's outside vectors
  AlignedDoubles D;            // capacity x n: the shared order's derivative vectors of one node
  std::vector<int> tiprows;    // capacity: a tip's state, missing data as 0 (the shared order)
  std::vector<double> root, roots;  // K x capacity: each pattern's root sum and its log scale, by category

  // outside_slots: the plan's TreePlan::outside_slots.
  void resize(int nchar, int ntaxa, int K, int cap, int outside_slots);

  // Row r's vectors (capacity of them, n values each) and their scales;
  // the outside vectors of the row in slot s.
  double* L_row(int r) { return L.data() + vectors_at(r); }
  double* Ls_row(int r) { return Ls.data() + scales_at(r); }
  double* F_row(int r) { return F.data() + vectors_at(r); }
  double* Fs_row(int r) { return Fs.data() + scales_at(r); }
  double* B_slot(int s) { return B.data() + vectors_at(s); }
  double* Bs_slot(int s) { return Bs.data() + scales_at(s); }

 private:
  int nchar_ = 0;
  std::size_t scales_at(int r) const { return static_cast<std::size_t>(r) * static_cast<std::size_t>(capacity); }
  std::size_t vectors_at(int r) const { return scales_at(r) * static_cast<std::size_t>(nchar_); }
};

// The branch derivatives of every pattern of the block for every category:
// d and e of category k, branch v, pattern p0 + i at (k (2T - 2) + v) cap + i,
// as lik_deriv_calc writes branch_deriv[v] and branch_deriv_scale[v].
// plan keeps every node's slot; bp was numbered with keep_ids.  With a
// composition sink, also the block's terms of its wanted vectors
// (composition_pass.hpp).
void gradient_block(int nchar, const std::uint8_t* patterns, int npatt, const TreePlan& plan, const ClassTables& ct,
                    const ClassDerivatives& cd, const Kernels& kern, const GradientKernels& gkern, const BlockPlan& bp,
                    GradientWork& w, const CompositionSink* composition = nullptr);

// The same derivatives (same layout, the same values to rounding) in the
// shared order of the gradient kernels, which does less work:
//  * each internal node's outside vectors are taken through its branch once
//    per pattern, A = P B_v (product), and each child's outside vectors are
//    then A times its sibling's branch vectors (outside_shared), instead of
//    the whole sum over the parent's states once per child;
//  * a branch above an internal node c has its derivative vectors
//    D = dP^T L_c made once per distinct sub-pattern of c (product), and the
//    derivative of each pattern is the dot product of its D with the
//    pattern's outside vector (dot_rows); a tip's row of dP is gathered as
//    now;
//  * a row of two tips (a cherry) needs no outside vectors below it: each
//    tip's derivative is its parent's outside vectors dotted with
//    P_v (F_sib * dP_c[x_c]), made once per distinct pair of states, with
//    the scale of the parent's outside vectors plus the sibling's row's.
// The scales are otherwise those of gradient_block: a child's outside
// vectors are rescaled as there, the derivatives not at all.  Every value
// is a function of its pattern alone, so the results do not depend on the
// block.
// With with_root, also every pattern's root sum sum_j pi_j L_root[j] and its
// log scale for every category, the bits of the likelihood pass's
// (w.root and w.roots: category k, pattern p0 + i at k capacity + i).
void gradient_block_shared(int nchar, const std::uint8_t* patterns, int npatt, const TreePlan& plan,
                           const ClassTables& ct, const ClassDerivatives& cd, const Kernels& kern,
                           const GradientKernels& gkern, const BlockPlan& bp, GradientWork& w,
                           bool with_root = false);

}  // namespace lnl::fast
