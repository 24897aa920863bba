// The argument checks and gamma categories shared by the plain and the fast
// evaluation of the mixture log-likelihood, so that both refuse the same
// inputs with the same messages and start from the same rates.
#pragma once

namespace lnl {

// Refuses, with lnl::Error status 1, nclass < 1, ncatG < 2, ntaxa < 2 and
// nchar outside 1 .. 20.
void check_mixture_arguments(int nchar, int ntaxa, int nclass, int ncatG);

// Refuses a gamma shape that is NaN or in (-1, 0] (status 255, through
// error2).  Shapes at or below -1 are left to the gamma routines, whose
// ln Gamma(alpha + 1) ends the run with its own message.
void check_gamma_shape(double alpha);

// The discrete gamma categories of shape alpha (rate alpha, so mean 1):
// ncatG probabilities and rates.  Refuses (status 255) rates that are not
// finite and increasing.
void mixture_gamma_categories(double alpha, int ncatG, double* probs, double* rates);

// The alpha derivatives of the ncatG category rates, as a forward
// difference: drates[k] = (rate_k(alpha + 1e-6) - rates[k]) / 1e-6.
void mixture_rate_derivatives(double alpha, int ncatG, const double* rates, double* drates);

// The gradient mode that a `mode` argument selects: 0 (none) for mode <= 0,
// 1, 2 or 3 as given, 2 for every mode above 3.
inline int gradient_mode(int mode) { return mode <= 0 ? 0 : (mode > 3 ? 2 : mode); }

// Sets to 0 the gradient slots that gradient mode gmode fills.
void clear_gradient(int gmode, int ntaxa, int nclass, double* gradient);

// The root check of the rooted evaluation: true when the root row's second
// child is node 2 ntaxa - 3; refuse_root_row throws its error (status 1).
bool root_row_supported(int ntaxa, const double* utreec);
[[noreturn]] void refuse_root_row();

// N, the number of sites: the integer sum of the npatt counts.
long long total_sites(int npatt, const int* pattern_count);

}  // namespace lnl
