// What both evaluations of the mixture log-likelihood (the plain one and
// the fast engine) do alike around their sums: which classes take part
// (counted_classes, with the combination in engine/mixture_combine.hpp), and
// the refusal of results that are not numbers.
#pragma once

#include "engine/mixture_combine.hpp"  // counted_classes

namespace lnl {

// The first i < count whose pattern_lnl[i] is NaN or +inf (-inf, an
// impossible pattern, is a result), or -1.  One pass over the values: the
// only cost of the check on ordinary inputs.
int first_unusable_pattern(int count, const double* pattern_lnl);

// Refuses (status 255, through error2) the log-likelihood of site pattern
// `pattern`, whose states at the ntaxa tips are states[0 .. ntaxa - 1].  The
// message names the first counted class and the node whose transition
// probabilities are not finite, or else the class whose likelihood of that
// pattern is not, or else the pattern alone; they are found again with the
// plain routines from the normalised vectors in nodefreqs (nclass x (2 ntaxa
// - 1) x nchar, the root vectors as given).
[[noreturn]] void refuse_pattern_lnl(int nchar, int ntaxa, int pattern, const int* states, const double* utreec,
                                     int nclass, const double* nodefreqs, const double* weights,
                                     const double* exchange, int ncatG, const double* rates);

// first_unusable_pattern over the npatt patterns, and refuse_pattern_lnl of
// the first unusable one (patterns: ntaxa x npatt, taxon-major).
void check_pattern_lnl(int nchar, int ntaxa, int npatt, const int* patterns, const double* utreec, int nclass,
                       const double* nodefreqs, const double* weights, const double* exchange, int ncatG,
                       const double* rates, const double* pattern_lnl);

}  // namespace lnl
