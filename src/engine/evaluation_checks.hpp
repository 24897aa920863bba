// What both evaluations of the mixture log-likelihood (the plain one and
// the fast engine) do alike around their sums: which classes take part, and
// the refusal of results that are not numbers.
#pragma once

#include <vector>

namespace lnl {

// Whether class c takes part in the mixture sum: every class of non-zero
// weight does, and when every weight is 0, every class.  A class of weight
// 0 contributes nothing, so its values (whatever they are, NaN included)
// are left out of the largest log scale and of the sum: the result is then
// exactly that of the other classes alone.
std::vector<char> counted_classes(int nclass, const double* weights);

// Refuses (status 255, through error2) a pattern log-likelihood that is NaN or +inf (-inf,
// an impossible pattern, is a result).  The message names the first counted
// class and the node whose transition probabilities are not finite, or else
// the class whose likelihood of that pattern is not; both are found again
// with the plain routines from the normalised vectors in nodefreqs.
void check_pattern_lnl(int nchar, int ntaxa, int npatt, const int* patterns, const double* utreec, int nclass,
                       const double* nodefreqs, const double* weights, const double* exchange, int ncatG,
                       const double* rates, const double* pattern_lnl);

}  // namespace lnl
