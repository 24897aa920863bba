/*
 * Checks arguments and prepares the gamma rates and gradient slots around a mixture evaluation.
 * Argument and shape checks come first, because the rate and slot computations take their inputs
 * as valid. Bad input leaves through fail or error2, while the root row has a separate test and
 * refusal so that the caller chooses when to raise it.
 */
#include "likelihood/mixture_checks.hpp"

#include <cmath>
#include <string>
#include <vector>

#include "engine/transition.hpp"
#include "models/gamma.hpp"
#include "support/error.hpp"

namespace lnl {

// The first failing test decides the message when several counts are wrong.
void check_mixture_arguments(int nchar, int ntaxa, int nclass, int ncatG) {
  if (nclass < 1) fail(1, "fmix_garp_lnld: the number of classes must be at least 1 (nclass=%i)\n", nclass);
  if (ncatG < 2) fail(1, "fmix_garp_lnld: the number of gamma categories must be at least 2 (ncatG=%i)\n", ncatG);
  if (ntaxa < 2) fail(1, "fmix_garp_lnld: the tree needs at least 2 taxa (ntaxa=%i)\n", ntaxa);
  if (nchar < 1 || nchar > kMaxStates)
    fail(1, "fmix_garp_lnld: the number of states must be from 1 to %i (nchar=%i)\n", kMaxStates, nchar);
}

void check_gamma_shape(double alpha) {
  // Values of -1 or less pass on purpose, to be refused later with the LnGamma message: -0.5 stops
  // here, -2 does not.
  if (std::isnan(alpha) || (alpha > -1.0 && alpha <= 0.0)) {
    const std::string msg = strprintf("gamma shape alpha must be positive (alpha=%g)", alpha);
    error2(msg.c_str());
  }
}

void mixture_gamma_categories(double alpha, int ncatG, double* probs, double* rates) {
  DiscreteGamma(probs, rates, ncatG, alpha, alpha);
  bool ok = std::isfinite(rates[0]) && rates[0] >= 0.0;
  // Strict increase is required, so two equal rates are refused; a NaN fails the test as well.
  for (int k = 1; k < ncatG && ok; ++k) ok = std::isfinite(rates[k]) && rates[k] > rates[k - 1];
  if (!ok) {
    const std::string msg =
        strprintf("gamma shape alpha=%g gives rate categories that are not finite and increasing", alpha);
    error2(msg.c_str());
  }
}

namespace {

// Step of the forward difference that gives the alpha derivative of the
// category rates.
constexpr double kAlphaStep = 1e-6;

}  // namespace

void mixture_rate_derivatives(double alpha, int ncatG, const double* rates, double* drates) {
  std::vector<double> probs_plus(ncatG), rates_plus(ncatG);
  // Both parameters move together, which keeps the mean rate at 1 in the shifted set too.
  DiscreteGamma(probs_plus.data(), rates_plus.data(), ncatG, alpha + kAlphaStep, alpha + kAlphaStep);
  for (int k = 0; k < ncatG; ++k) drates[k] = (rates_plus[k] - rates[k]) / kAlphaStep;
}

void clear_gradient(int gmode, int ntaxa, int nclass, double* gradient) {
  if (gmode <= 0) return;
  const int nbranch = 2 * ntaxa - 2;
  // With 3 taxa and 2 classes, modes 1, 2 and 3 clear 4, 5 and 7 slots.
  const int filled = gmode == 1 ? nbranch : (gmode == 2 ? nbranch + 1 : nbranch + 1 + nclass);
  for (int s = 0; s < filled; ++s) gradient[s] = 0.0;
}

bool root_row_supported(int ntaxa, const double* utreec) {
  // Reads child2 of the last row: with 4 taxa, utreec[9] must be 5.
  return static_cast<int>(utreec[4 * (ntaxa - 2) + 1]) == 2 * ntaxa - 3;
}

void refuse_root_row() { fail(1, "utreec[1,p]=2p-3 needed for rooted routine\n"); }

long long total_sites(int npatt, const int* pattern_count) {
  long long total = 0;
  for (int i = 0; i < npatt; ++i) total += pattern_count[i];
  return total;
}

}  // namespace lnl
