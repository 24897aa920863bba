// The derivatives of the mixture log-likelihood S (likelihood/mixture.hpp)
// with respect to the node frequency vectors, class by class, by the plain
// recursions, and the log-ratio parametrisation under which a fit moves
// those vectors.
//
// How the derivative is made.  For a non-root node v of class c the branch
// above v carries, in rate category g, P = exp(R t) with t = r_g b_v:
// 1. The inside-outside products: dS/dP[i][j] = sum over patterns of
//    n_p w_c p_g X_v[i] B_v[j] / L_p, X_v the tip states below v given v's
//    state (an indicator for an observed tip, nothing for a missing one: its
//    vector is all ones whatever P is) and B_v the outside vector of v
//    (engine/backward.hpp), both with their log scales.
// 2. Through the matrix exponential, the normalisation of the rate matrix
//    and pi = f / sum f to dS/df (engine/composition_derivative.hpp: the
//    eigenbasis, or the series of the rate matrix for vectors with an entry
//    below kDerivativeSeriesMinFreq).
// The root vector is the root distribution and is used as given:
// dS/df_a = sum over patterns and categories of the root's node vector
// entry a, weighted as in 1.
//
// The evaluation makes P(t) by one of several routes (engine/transition.hpp);
// all are exp(R t), and the derivative here is that of exp(R t).
//
// This is the plain evaluation, one pattern at a time, each class and rate
// category one task: the reference of the evaluator's composition
// derivatives (Evaluator::set_composition_gradient), which the fit uses and
// which make step 1 in the fast engine's gradient pass.
#pragma once

#include <span>
#include <vector>

#include "likelihood/evaluator.hpp"

namespace lnl {

// Number of free log-ratios of one frequency vector of 20 states.
inline constexpr int kLogRatios = 19;

// dS/df for every entry f of every node vector of every class (layout of
// nodefreqs: class, node, state), the pattern terms of patterns [p0, p1)
// only (S's N terms do not depend on the vectors): for every class and
// category, dS/dP and the root's terms summed over the patterns in order
// from 0.0, the root's then over the categories in order.  `wanted`, when
// not empty, has nclass x (2 ntaxa - 1) flags: the vectors whose
// derivatives are made; the others are 0.  `out` must have nclass x
// (2 ntaxa - 1) x nchar entries.  The model is read as lnl::Evaluator reads
// it (same sizes), its checks left to the evaluator.  `threads` (0: every
// CPU of the affinity mask) share the classes and categories, then the
// vectors; every sum is made by one thread in a fixed order, so the bits do
// not depend on the number of threads.
void composition_gradient_range(const EvaluatorModel& model, int p0, int p1, std::span<const char> wanted,
                                std::span<double> out, int threads = 1);

// The same over all patterns.
std::vector<double> composition_gradient(const EvaluatorModel& model, std::span<const char> wanted = {},
                                         int threads = 1);

// The log-ratio parametrisation of a vector of 20 frequencies, all positive
// and summing to 1: theta_a = ln(f_a / f_19) for a = 0 .. 18 (the last
// amino acid, V, is the reference), and back
//   f_a = exp(theta_a - m) / sum_b exp(theta_b - m),  theta_19 = 0,
//   m = max_b theta_b.
// Every real theta gives a vector of positive entries (a theta far enough
// out can round an entry to 0; a fit's bounds on theta keep it away).
void log_ratios_from_freqs(const double* freqs, double* theta);
void freqs_from_log_ratios(const double* theta, double* freqs);

// dS/dtheta_b = f_b (d_b - sum_a f_a d_a) for b = 0 .. 18, from d = dS/df
// at a vector f that sums to 1.
void log_ratio_gradient(const double* freqs, const double* dS_df, double* dS_dtheta);

}  // namespace lnl
