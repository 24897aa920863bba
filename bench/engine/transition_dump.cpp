// Reads lines "route t f_0 ... f_19" (route: spectral, short, series or
// chosen) and prints, for each, the 400 entries of the transition matrix of
// the LG rate matrix of those frequencies for time t made that way, with
// %.17g: the plain spectral formula, the short-time form, the series route,
// or the route Mtransition chooses.  With the single argument "exchange" it
// prints the LG exchangeabilities instead.  Used by route-accuracy.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "engine/transition.hpp"
#include "models/exchangeability.hpp"

int main(int argc, char** argv) {
  constexpr int n = 20;
  double exchange[n * n];
  lnl::LG_exchangeability(exchange);
  if (argc > 1 && std::strcmp(argv[1], "exchange") == 0) {
    for (double x : exchange) std::printf("%.17g\n", x);
    return 0;
  }
  char route[32];
  double t;
  while (std::scanf("%31s %lf", route, &t) == 2) {
    double fr[n], work[n * n], W[n * n], Lam[n], Q[n * n], P[n * n];
    for (double& f : fr)
      if (std::scanf("%lf", &f) != 1) return 1;
    lnl::Mdecompose(n, exchange, fr, work, W, Lam, Q);
    const bool short_form = std::strcmp(route, "short") == 0;
    if (std::strcmp(route, "spectral") == 0 || short_form) {
      for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) {
          double a = 0.0;
          for (int m = 0; m < n; ++m)
            a += W[m * n + j] * W[m * n + i] * (short_form ? std::expm1(t * Lam[m]) : std::exp(t * Lam[m]));
          P[i * n + j] = a / fr[j] + (short_form && i == j ? 1.0 : 0.0);
        }
    } else if (std::strcmp(route, "series") == 0) {
      lnl::Mij_series(n, Q, fr, t, P, nullptr);
    } else {
      lnl::Mtransition(lnl::RateSystem{n, fr, W, Lam, Q}, t, P, nullptr);
    }
    for (double x : P) std::printf("%.17g ", x);
    std::printf("\n");
  }
  return 0;
}
