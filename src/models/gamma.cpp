#include "models/gamma.hpp"

#include <cmath>
#include <string>

#include "support/error.hpp"

namespace lnl {

namespace {

// Iteration limits for the loops below, which otherwise run until their
// convergence test passes.  They are far above what convergence needs (the
// counts quoted were measured over the shapes 1e-3 to 1e8) and only stop a
// runaway loop: a not-a-number or infinite argument fails a convergence
// test for ever.  Each ends the run through error2.

// Starting value of the chi-square quantile for v <= 0.32: at most about 10
// steps are needed.
constexpr long kChi2StartMaxIterations = 1000;
// Refinement of the chi-square quantile: at most about 5 steps are needed;
// each step calls IncompleteGamma, so the limit stays modest.
constexpr long kChi2RefineMaxIterations = 100;
// Series and continued fraction of the incomplete gamma ratio: about
// 7 * sqrt(a) terms are needed when x is near a (under 70000 for a = 1e8), so
// this covers a and x up to about 2e12; a call that reaches it takes ~50 ms.
constexpr long kIncompleteGammaMaxIterations = 10000000;

}  // namespace

void error2(const char* message) { fail(255, "\nError: %s.\n", message); }

int DiscreteGamma(double* probabilities, double* rates, int K, double alpha, double beta) {
  const double lnga1 = LnGamma(alpha + 1.0);
  for (int i = 0; i < K - 1; ++i) {
    const double p = (i + 1.0) / K;
    probabilities[i] = InverseCDFChi2(p, 2.0 * alpha) / (2.0 * beta);
  }
  for (int i = 0; i < K - 1; ++i) {
    probabilities[i] = IncompleteGamma(probabilities[i] * beta, alpha + 1.0, lnga1);
  }
  const double m = (alpha / beta) * K;
  rates[0] = probabilities[0] * m;
  for (int i = 1; i < K - 1; ++i) rates[i] = (probabilities[i] - probabilities[i - 1]) * m;
  rates[K - 1] = (1.0 - probabilities[K - 2]) * m;
  for (int i = 0; i < K; ++i) probabilities[i] = 1.0 / K;
  return 0;
}

double InverseCDFChi2(double p, double v) {
  if (p < 1e-6) return 0.0;
  if (p > 0.999999) return 9999.0;
  if (v <= 0.0) return -1.0;

  const double xx = 0.5 * v;
  const double g = LnGamma(xx);
  const double c = xx - 1.0;
  const double aa = 0.6931471805;

  double ch;
  if (v < -1.24 * std::log(p)) {
    ch = std::pow(p * xx * std::exp(g + xx * aa), 1.0 / xx);
    if (ch - 5e-7 < 0.0) return ch;
  } else if (v > 0.32) {
    const double z = InverseCDFNormal(p);
    const double q1 = 0.222222 / v;
    ch = v * std::pow(z * std::sqrt(q1) + 1.0 - q1, 3.0);
    if (ch > 2.2 * v + 6.0) ch = -2.0 * (std::log(1.0 - p) - c * std::log(0.5 * ch) + g);
  } else {
    const double a = std::log(1.0 - p);
    ch = 0.4;
    for (long iteration = 0;; ++iteration) {
      if (iteration == kChi2StartMaxIterations) {
        error2(strprintf("InverseCDFChi2 starting value did not converge (p=%g, v=%g)", p, v).c_str());
      }
      const double q = ch;
      const double p1 = 1.0 + ch * (4.67 + ch);
      const double p2 = ch * (6.73 + ch * (6.66 + ch));
      const double t = -0.5 + (4.67 + 2.0 * ch) / p1 - (6.73 + ch * (13.32 + 3.0 * ch)) / p2;
      ch = ch - (1.0 - std::exp(a + g + 0.5 * ch + c * aa) * p2 / p1) / t;
      if (std::fabs(q / ch - 1.0) - 0.01 <= 0.0) break;
    }
  }

  for (long iteration = 0;; ++iteration) {
    if (iteration == kChi2RefineMaxIterations) {
      error2(strprintf("InverseCDFChi2 did not converge (p=%g, v=%g)", p, v).c_str());
    }
    const double q = ch;
    const double p1 = 0.5 * ch;
    double t = IncompleteGamma(p1, xx, g);
    if (t < 0.0) error2("\nIncompleteGamma");
    const double p2 = p - t;
    t = p2 * std::exp(xx * aa + g + p1 - c * std::log(ch));
    const double b = t / ch;
    const double a = 0.5 * t - b * c;
    const double s1 = (210.0 + a * (140.0 + a * (105.0 + a * (84.0 + a * (70.0 + 60.0 * a))))) / 420.0;
    const double s2 = (420.0 + a * (735.0 + a * (966.0 + a * (1141.0 + 1278.0 * a)))) / 2520.0;
    const double s3 = (210.0 + a * (462.0 + a * (707.0 + 932.0 * a))) / 2520.0;
    const double s4 =
        (252.0 + a * (672.0 + 1182.0 * a) + c * (294.0 + a * (889.0 + 1740.0 * a))) / 5040.0;
    const double s5 = (84.0 + 264.0 * a + c * (175.0 + 606.0 * a)) / 2520.0;
    const double s6 = (120.0 + c * (346.0 + 127.0 * c)) / 5040.0;
    ch = ch + t * (1.0 + 0.5 * t * s1 - b * c * (s1 - b * (s2 - b * (s3 - b * (s4 - b * (s5 - b * s6))))));
    if (!(std::fabs(q / ch - 1.0) > 5e-7)) return ch;
  }
}

double IncompleteGamma(double x, double a, double lga) {
  if (x == 0.0) return 0.0;
  if (x < 0.0 || a <= 0.0) return -1.0;

  const double factor = std::exp(a * std::log(x) - x - lga);

  if (x <= 1.0 || x < a) {
    // Series.
    double gin = 1.0;
    double term = 1.0;
    double rn = a;
    for (long iteration = 0;; ++iteration) {
      if (iteration == kIncompleteGammaMaxIterations) {
        error2(strprintf("IncompleteGamma series did not converge (x=%g, a=%g)", x, a).c_str());
      }
      rn = rn + 1.0;
      term = term * (x / rn);
      gin = gin + term;
      if (!(term > 1e-10)) break;
    }
    return (factor / a) * gin;
  }

  // Continued fraction.
  constexpr double kOverflow = 1e60;  // rescaling bound of the recurrences
  double u = 1.0 - a;
  double v = u + x + 1.0;
  double k = 0.0;
  double pn0 = 1.0;
  double pn1 = x;
  double pn2 = x + 1.0;
  double pn3 = x * v;
  double gin = pn2 / pn3;
  for (long iteration = 0;; ++iteration) {
    if (iteration == kIncompleteGammaMaxIterations) {
      error2(strprintf("IncompleteGamma continued fraction did not converge (x=%g, a=%g)", x, a).c_str());
    }
    u = u + 1.0;
    k = k + 1.0;
    v = v + 2.0;
    const double an = u * k;
    double pn4 = v * pn2 - an * pn0;
    double pn5 = v * pn3 - an * pn1;
    if (pn5 != 0.0) {
      const double rn = pn4 / pn5;
      const double dif = std::fabs(gin - rn);
      if (dif <= 1e-10 && dif <= 1e-10 * rn) return 1.0 - factor * gin;
      gin = rn;
    }
    if (std::fabs(pn4) >= kOverflow) {
      pn2 /= kOverflow;
      pn3 /= kOverflow;
      pn4 /= kOverflow;
      pn5 /= kOverflow;
    }
    pn0 = pn2;
    pn1 = pn3;
    pn2 = pn4;
    pn3 = pn5;
  }
}

double LnGamma(double x) {
  // ln((n - 1)!) for the integers n = 2 .. 11, from the exact factorials.
  constexpr double kFactorials[10] = {1.0, 2.0, 6.0, 24.0, 120.0, 720.0, 5040.0, 40320.0, 362880.0, 3628800.0};
  const double n = std::trunc(x);
  if (n == x && n >= 2.0 && n <= 11.0) return std::log(kFactorials[static_cast<int>(n) - 2]);

  if (x <= 0.0) error2("LnGamma not implemented for x<0");

  // Shift the argument up to 7 or more, where Stirling's series is accurate.
  double f = 0.0;
  if (x < 7.0) {
    double product = 1.0;
    double y = (x - 1.0) + 1.0;
    while (y < 7.0) {
      product *= y;
      y = y + 1.0;
    }
    x = y;
    f = -std::log(product);
  }
  const double z = 1.0 / (x * x);
  const double s = ((-0.000595238095238 * z + 0.000793650793651) * z - 0.002777777777778) * z + 0.083333333333333;
  return s / x + ((x - 0.5) * std::log(x) + f - x + 0.918938533204673);
}

double InverseCDFNormal(double p) {
  const double r = p < 0.5 ? p : 1.0 - p;
  if (r < 1e-20) return p < 0.5 ? -999.0 : 999.0;
  const double y = std::sqrt(std::log(1.0 / (r * r)));
  const double N =
      (((-4.53642210148e-5 * y - 0.0204231210245) * y - 0.342242088547) * y - 1.0) * y - 0.322232431088;
  const double D =
      (((0.0038560700634 * y + 0.10353775285) * y + 0.531103462366) * y + 0.588581570495) * y + 0.099348462606;
  const double z = y + N / D;
  return p < 0.5 ? -z : z;
}

}  // namespace lnl
