// Discrete gamma rate categories and the special functions behind them.
#pragma once

namespace lnl {

// Fills `probabilities` (K entries of 1/K) and `rates` (the mean rate of
// each of K equally likely categories of the gamma distribution with shape
// `alpha` and rate `beta`, increasing).  Returns 0.  K >= 2; alpha and beta
// must be positive (nothing checks them).
int DiscreteGamma(double* probabilities, double* rates, int K, double alpha, double beta);

// The p-quantile of the chi-square distribution with v degrees of freedom.
// Returns 0 for p < 1e-6, 9999 for p > 0.999999 and -1 for v <= 0.
double InverseCDFChi2(double p, double v);

// The regularised lower incomplete gamma ratio P(a, x); `lga` is ln Gamma(a).
// Returns 0 for x = 0 and -1 for x < 0 or a <= 0.
double IncompleteGamma(double x, double a, double lga);

// ln Gamma(x) for x > 0; ends through error2 for x <= 0.
double LnGamma(double x);

// The standard normal quantile; -999 / 999 within 1e-20 of either end.
double InverseCDFNormal(double p);

// Ends the run on a numerical error: throws lnl::Error with status 255 and
// the message "\nError: <message>.\n".
[[noreturn]] void error2(const char* message);

}  // namespace lnl
