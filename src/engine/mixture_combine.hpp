// The mixture combination of one pattern, shared by the plain and the fast
// evaluation so that both make the same numbers the same way:
//   rate categories -> class likelihood (scaled), classes -> ln L_i,
//   category derivatives -> class derivative of every branch and of alpha,
//   classes -> the pattern's gradient terms,
// and the sums over patterns with the weight constraint's N terms.
//
// Every scaled value x with log scale e stands for x * exp(e).  Largest
// values are taken in index order, a later one replacing the one kept only
// if strictly larger; sums run in index order from 0.0.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstring>
#include <vector>

namespace lnl {

// The largest of get(0) .. get(count - 1) (count >= 1).
template <typename Get>
inline double largest_of(int count, Get get) {
  double m = get(0);
  for (int k = 1; k < count; ++k)
    if (get(k) > m) m = get(k);
  return m;
}

// e^d, with the exact value 1 for d = 0 taken without the call (the same
// bits as std::exp).
inline double exp_diff(double d) { return d == 0.0 ? 1.0 : std::exp(d); }

// The weighted sum of G scaled values, value(g) with log scale scale(g) and
// weight weight(g): m = the largest log scale, f = sum_g e^{scale_g - m}
// (weight_g value_g).  Categories into a class (weights: the category
// probabilities) and classes into a pattern (weights: the class weights).
template <typename Scale, typename Value, typename Weight>
inline void combine_scaled(int G, Scale scale, Value value, Weight weight, double& f, double& m) {
  m = largest_of(G, scale);
  double sum = 0.0;
  for (int g = 0; g < G; ++g) sum += exp_diff(scale(g) - m) * (weight(g) * value(g));
  f = sum;
}

// Whether class c takes part in the sums over classes: every class of
// non-zero weight does, and when every weight is 0, every class.  A class of
// weight 0 contributes nothing, so its values (whatever they are, NaN
// included) are left out of the largest log scale, of the class sum and of
// the gradient terms of the branches and alpha: the result is then exactly
// that of the other classes alone.  (The weight derivatives still have every
// class.)
inline std::vector<char> counted_classes(int nclass, const double* weights) {
  std::vector<char> counted(static_cast<std::size_t>(nclass), 0);
  bool any = false;
  for (int c = 0; c < nclass; ++c) {
    counted[c] = weights[c] != 0.0;
    any = any || counted[c];
  }
  if (!any) counted.assign(static_cast<std::size_t>(nclass), 1);
  return counted;
}

// Classes into a pattern: combine_scaled over the counted classes only
// (counted[c] != 0, counted_classes): m = the largest log scale of a counted
// class, f = sum over the counted classes of e^{scale_c - m} (weight_c
// value_c).  With every class counted, the bits of combine_scaled.
template <typename Scale, typename Value, typename Weight>
inline void combine_classes(int C, const char* counted, Scale scale, Value value, Weight weight, double& f,
                            double& m) {
  m = 0.0;
  bool first = true;
  for (int c = 0; c < C; ++c) {
    if (!counted[c]) continue;
    if (first || scale(c) > m) m = scale(c);
    first = false;
  }
  double sum = 0.0;
  for (int c = 0; c < C; ++c)
    if (counted[c]) sum += exp_diff(scale(c) - m) * (weight(c) * value(c));
  f = sum;
}

// The derivatives of one class for one pattern, from those of its K
// categories: d(k, v) with log scale e(k, v) for every branch v < nbranch.
// Writes dmax[v], dsum[v] (the class derivative is dsum * e^dmax) and, with
// alpha (gmode >= 2), the alpha slot aslot = nbranch: the category rates'
// derivatives chain through every branch, table order (child(r, side),
// length(r, side) for the ntaxa - 1 rows).
template <typename D, typename E, typename Child, typename Length>
inline void combine_class_derivatives(int K, int nbranch, bool alpha, const double* probs, const double* rates,
                                      const double* drates, D d, E e, Child child, Length length, double* dmax,
                                      double* dsum) {
  for (int v = 0; v < nbranch; ++v) {
    dmax[v] = largest_of(K, [&](int k) { return e(k, v); });
    double sum = 0.0;
    for (int k = 0; k < K; ++k) sum += exp_diff(e(k, v) - dmax[v]) * (probs[k] * d(k, v));
    dsum[v] = sum;
  }
  if (!alpha) return;
  const int aslot = nbranch;
  dmax[aslot] = largest_of(nbranch, [&](int v) { return dmax[v]; });
  const int nrow = nbranch / 2;
  double sum = 0.0;
  for (int k = 0; k < K; ++k) {
    double sigma = 0.0;
    for (int r = 0; r < nrow; ++r) {
      for (int side = 0; side < 2; ++side) {
        const int v = child(r, side);
        sigma += exp_diff(e(k, v) - dmax[aslot]) * (d(k, v) * length(r, side));
      }
    }
    sum += ((probs[k] * drates[k]) * sigma) / rates[k];
  }
  dsum[aslot] = sum;
}

// std::exp that remembers its last argument: the slots of a pattern mostly
// share one log scale, and the same argument gives the same bits.
class RepeatedExp {
 public:
  double operator()(double x) {
    if (!known_ || std::memcmp(&x, &arg_, sizeof x) != 0) {
      arg_ = x;
      value_ = std::exp(x);
      known_ = true;
    }
    return value_;
  }

 private:
  double arg_ = 0.0, value_ = 1.0;
  bool known_ = false;
};

// One class's share of a pattern's gradient term of one slot (the term
// starts at 0.0 and takes the classes in order): nothing for a class whose
// derivative is 0, nor for a class that is not counted (counted_classes).
inline double add_class_gradient_term(double term, bool counted, double dsum, double dmax, double weight,
                                      double lnl, RepeatedExp& exp) {
  if (dsum == 0.0 || !counted) return term;
  return term + (dsum * weight) * exp(dmax - lnl);
}

// A pattern's contribution to a slot's sum over patterns: slot + term * n_i.
inline double add_pattern_term(double slot, double term, double ni) { return term * ni + slot; }

// A pattern's contribution to the weight derivative of class c (scaled class
// likelihood f_c with log scale m_c).
inline double add_weight_term(double slot, double f, double m, double lnl, double ni) {
  return std::exp(m - lnl) * (ni * f) + slot;
}

// S from the pattern terms' sum: + N, then - w_c N class by class; in mode
// 3 the weight slots lose N.  weight_slots: the nclass weight slots, or null.
inline double finish_lnl(double terms, double N, int nclass, const double* weights, double* weight_slots) {
  double S = terms + N;
  for (int c = 0; c < nclass; ++c) {
    S = S - weights[c] * N;
    if (weight_slots != nullptr) weight_slots[c] = weight_slots[c] - N;
  }
  return S;
}

}  // namespace lnl
