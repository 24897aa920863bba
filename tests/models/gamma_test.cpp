#include "models/gamma.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "support/error.hpp"

namespace lnl {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct Rates {
  double probabilities[4];
  double rates[4];
};

Rates Gamma4(double alpha) {
  Rates r{};
  EXPECT_EQ(DiscreteGamma(r.probabilities, r.rates, 4, alpha, alpha), 0);
  return r;
}

// Runs `f`, which must end through error2, and returns the error.
template <typename F>
Error Raised(F f) {
  try {
    f();
  } catch (const Error& e) {
    return e;
  }
  ADD_FAILURE() << "no error raised";
  return Error(0, "");
}

TEST(DiscreteGamma, DocumentedRates) {
  struct Case {
    double alpha, rates[4], tolerance;
  };
  const Case cases[] = {
      {1.0, {0.1369538, 0.4767519, 1.0000000, 2.3862944}, 5e-8},
      {0.5, {0.03338775, 0.2519159, 0.8202685, 2.894428}, 5e-7},
      {200.0, {0.9116044, 0.9756360, 1.021507, 1.091253}, 5e-7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.alpha);
    const Rates r = Gamma4(c.alpha);
    for (int i = 0; i < 4; ++i) {
      EXPECT_NEAR(r.rates[i], c.rates[i], c.tolerance) << i;
      EXPECT_EQ(r.probabilities[i], 0.25);
    }
  }
}

// The exponential distribution (alpha = beta = 1) in closed form: cut points
// c_i = -ln(1 - i/4), P(2, c) = 1 - e^-c (1 + c).
TEST(DiscreteGamma, ExponentialClosedForm) {
  double below = 0.0;
  const Rates r = Gamma4(1.0);
  for (int i = 0; i < 4; ++i) {
    const double c = -std::log(1.0 - (i + 1) / 4.0);
    const double upto = i == 3 ? 1.0 : 1.0 - std::exp(-c) * (1.0 + c);
    EXPECT_NEAR(r.rates[i], 4.0 * (upto - below), 1e-9 * r.rates[i]) << i;
    below = upto;
  }
}

// Reference rates computed independently in 60-digit arithmetic (cut points
// solved from the regularised incomplete gamma function, rates from
// P(alpha + 1, x)).  Values below the double range are 0.
TEST(DiscreteGamma, MatchesHighPrecisionReference) {
  struct Case {
    double alpha, rates[4], relative;
  };
  const Case cases[] = {
      {0.001, {0.0, 1.0477934881674283e-301, 1.9392152143123356e-125, 4.0}, 5e-8},
      {0.002, {5.2380389923012265e-302, 3.4292295282384965e-151, 5.7136987859464481e-63, 4.0}, 5e-8},
      {0.01, {3.4878079181324316e-61, 8.8426436018026834e-31, 5.3926133929101863e-13, 3.9999999999994607}, 1e-8},
      {0.1, {5.2651925844100805e-7, 0.0010780892961217838, 0.093753376158173888, 3.9051680080264459}, 1e-9},
      {0.5, {0.033387753383599529, 0.25191591759343808, 0.82026848197364943, 2.894427847049313}, 1e-9},
      {2.0, {0.29327471612351429, 0.65501367615815097, 1.0699896623909896, 1.9817219453273452}, 1e-9},
      {10.0, {0.6314721147180466, 0.87088824158669974, 1.0723359040815175, 1.4253037396137362}, 1e-9},
      {1000.0, {0.96009492857525224, 0.98944942948958607, 1.0099790418401728, 1.0404766000949889}, 1e-9},
      {1e4, {0.98731767565946087, 0.99672485475846222, 1.0032179890648473, 1.0127394805172296}, 1e-9},
      {1e5, {0.99598327187328345, 0.99897047009137572, 1.0010238142578702, 1.0040224437774706}, 1e-9},
      {1e6, {0.9987291796524461, 0.99967505144758276, 1.000324376987011, 1.0012713919129601}, 2e-8},
      // Past 1e6 the fixed tolerances of the quantile and the cancellation in
      // the incomplete gamma ratio cost accuracy: 6e-8 at 1e7, 4e-7 at 1e8.
      {1e8, {0.99987289222891405, 0.99996753085914701, 1.0000324634251986, 1.0001271134867404}, 1e-6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.alpha);
    const Rates r = Gamma4(c.alpha);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(r.rates[i], c.rates[i], c.relative * c.rates[i]) << i;
  }
}

// Over the working range of shapes the rates are finite, non-negative,
// increasing (strictly wherever they are above the double range's floor;
// below alpha ~ 0.0019 the smallest underflow to 0, as the true values do)
// and sum to 4.
TEST(DiscreteGamma, RatesIncreaseAndSumToFourOverTheShapeRange) {
  for (int step = -3 * 40; step <= 8 * 40; ++step) {
    const double alpha = std::pow(10.0, step / 40.0);
    SCOPED_TRACE(alpha);
    const Rates r = Gamma4(alpha);
    double sum = 0.0;
    for (int i = 0; i < 4; ++i) {
      ASSERT_TRUE(std::isfinite(r.rates[i]));
      ASSERT_GE(r.rates[i], 0.0);
      sum += r.rates[i];
      if (i > 0) {
        ASSERT_GE(r.rates[i], r.rates[i - 1]);
        if (r.rates[i - 1] > 0.0) {
          ASSERT_GT(r.rates[i], r.rates[i - 1]);
        }
      }
    }
    if (alpha >= 0.002) {
      ASSERT_GT(r.rates[0], 0.0);
    }
    ASSERT_NEAR(sum, 4.0, 4e-9);
  }
}

TEST(DiscreteGamma, OtherCategoryCountsAndRateParameter) {
  // Mean alpha / beta: the K rates sum to K alpha / beta.
  double probabilities[8], rates[8];
  DiscreteGamma(probabilities, rates, 8, 0.7, 0.35);
  double sum = 0.0;
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(probabilities[i], 0.125);
    if (i > 0) {
      EXPECT_GT(rates[i], rates[i - 1]);
    }
    sum += rates[i];
  }
  EXPECT_NEAR(sum, 16.0, 1e-9);
  // K = 2, alpha = beta = 1: cut point ln 2, rates 2 (1 - 1/2 (1 + ln 2)) and the rest.
  DiscreteGamma(probabilities, rates, 2, 1.0, 1.0);
  EXPECT_NEAR(rates[0], 2.0 * (1.0 - 0.5 * (1.0 + std::log(2.0))), 1e-9);
  EXPECT_NEAR(rates[1], 2.0 - rates[0], 1e-15);
}

// Shapes outside every sensible range end through error2 instead of
// hanging: the iteration limits of the special functions.
TEST(DiscreteGamma, RunawayShapesEndWithAnError) {
  struct Case {
    double alpha;
    const char* message;
  };
  const Case cases[] = {
      {kNaN, "\nError: InverseCDFChi2 starting value did not converge (p=0.25, v=nan).\n"},
      {kInf, "\nError: IncompleteGamma continued fraction did not converge (x=inf, a=inf).\n"},
      {0.0, "\nError: IncompleteGamma continued fraction did not converge (x=-nan, a=1).\n"},
      {1e-20, "\nError: IncompleteGamma continued fraction did not converge (x=inf, a=1e-20).\n"},
      {1e13, "\nError: IncompleteGamma series did not converge (x=1e+13, a=1e+13).\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.alpha);
    const Error e = Raised([&] { Gamma4(c.alpha); });
    EXPECT_EQ(e.status(), 255);
    EXPECT_EQ(e.message(), c.message);
  }
}

TEST(Error2, ThrowsStatus255WithTheFormattedMessage) {
  const Error e = Raised([] { error2("something odd"); });
  EXPECT_EQ(e.status(), 255);
  EXPECT_EQ(e.message(), "\nError: something odd.\n");
  const Error twice = Raised([] { error2("\nIncompleteGamma"); });
  EXPECT_EQ(twice.message(), "\nError: \nIncompleteGamma.\n");
}

TEST(LnGamma, NonPositiveArgumentsEndThroughError2) {
  const std::string message = "\nError: LnGamma not implemented for x<0.\n";
  for (double x : {-2.0, -0.5, 0.0, -kInf}) {
    SCOPED_TRACE(x);
    const Error e = Raised([x] { LnGamma(x); });
    EXPECT_EQ(e.status(), 255);
    EXPECT_EQ(e.message(), message);
  }
  for (double alpha : {-2.0, -1.0}) {
    const Error e = Raised([alpha] { Gamma4(alpha); });
    EXPECT_EQ(e.status(), 255);
    EXPECT_EQ(e.message(), message);
  }
}

TEST(LnGamma, Values) {
  // Integers 2 .. 11 from the exact factorials.
  double factorial = 1.0;
  for (int n = 2; n <= 11; ++n) {
    factorial *= n - 1;
    EXPECT_EQ(LnGamma(n), std::log(factorial)) << n;
  }
  EXPECT_EQ(LnGamma(3.0), std::log(2.0));
  // x = 1 goes through Stirling's series, a hair below the exact 0.
  EXPECT_LT(LnGamma(1.0), 0.0);
  EXPECT_NEAR(LnGamma(1.0), -2e-11, 1e-12);
  EXPECT_NEAR(LnGamma(0.5), 0.5 * std::log(std::acos(-1.0)), 1e-10);
  // Against the C library over a wide range.
  for (double x = 1e-3; x < 1e6; x *= 1.37) EXPECT_NEAR(LnGamma(x), std::lgamma(x), 1e-10 * std::fmax(1.0, std::fabs(std::lgamma(x)))) << x;
  EXPECT_TRUE(std::isnan(LnGamma(kNaN)));
}

TEST(InverseCDFChi2, ValuesAndSentinels) {
  EXPECT_NEAR(InverseCDFChi2(0.25, 2.0), -2.0 * std::log(0.75), 1e-9);
  // Two degrees of freedom: the exponential with mean 2, x = -2 ln(1 - p).
  for (double p : {1e-5, 0.01, 0.3, 0.5, 0.9, 0.999}) EXPECT_NEAR(InverseCDFChi2(p, 2.0), -2.0 * std::log1p(-p), 1e-8 * -std::log1p(-p)) << p;
  // One degree of freedom: the square of a normal, median 0.4549364231.
  EXPECT_NEAR(InverseCDFChi2(0.5, 1.0), 0.45493642311957, 1e-9);
  // Small v (the iteration for the starting value) and large v; reference
  // quantiles from 30-digit arithmetic.
  EXPECT_NEAR(InverseCDFChi2(0.95, 0.2), 1.16087021064627, 1e-8);
  EXPECT_NEAR(InverseCDFChi2(0.99, 0.05), 1.34776859020676, 1e-8);
  EXPECT_NEAR(InverseCDFChi2(0.95, 100.0), 124.342113404004, 1e-7);

  EXPECT_EQ(InverseCDFChi2(1e-7, 5.0), 0.0);
  EXPECT_EQ(InverseCDFChi2(0.9999995, 5.0), 9999.0);
  EXPECT_EQ(InverseCDFChi2(0.5, 0.0), -1.0);
  EXPECT_EQ(InverseCDFChi2(0.5, -3.0), -1.0);
  // The tests are made in the order p low, p high, v.
  EXPECT_EQ(InverseCDFChi2(1e-7, -1.0), 0.0);
  EXPECT_EQ(InverseCDFChi2(0.9999995, -1.0), 9999.0);
}

TEST(IncompleteGamma, ClosedFormsOnBothBranches) {
  // P(1, x) = 1 - e^-x and P(2, x) = 1 - e^-x (1 + x): the series for x <= 1
  // or x < a, the continued fraction beyond; P(1/2, x) = erf(sqrt x).
  for (double x : {1e-8, 0.05, 0.7, 1.0, 1.5, 3.0, 12.0, 40.0}) {
    SCOPED_TRACE(x);
    EXPECT_NEAR(IncompleteGamma(x, 1.0, 0.0), -std::expm1(-x), 1e-10);
    EXPECT_NEAR(IncompleteGamma(x, 2.0, 0.0), 1.0 - std::exp(-x) * (1.0 + x), 1e-10);
    EXPECT_NEAR(IncompleteGamma(x, 0.5, std::lgamma(0.5)), std::erf(std::sqrt(x)), 1e-10);
  }
  // Large a, both sides of x = a: against the normal approximation's median.
  EXPECT_NEAR(IncompleteGamma(1e4 - 1.0 / 3.0, 1e4, std::lgamma(1e4)), 0.5, 1e-5);
}

TEST(IncompleteGamma, Sentinels) {
  EXPECT_EQ(IncompleteGamma(0.0, 2.0, 0.0), 0.0);
  EXPECT_EQ(IncompleteGamma(0.0, -1.0, 0.0), 0.0);  // x = 0 is tested first
  EXPECT_EQ(IncompleteGamma(-1.0, 2.0, 0.0), -1.0);
  EXPECT_EQ(IncompleteGamma(1.0, 0.0, 0.0), -1.0);
  EXPECT_EQ(IncompleteGamma(1.0, -2.0, 0.0), -1.0);
}

TEST(InverseCDFNormal, ValuesAndSentinels) {
  EXPECT_NEAR(InverseCDFNormal(0.5), 0.0, 1.5e-8);
  EXPECT_NEAR(InverseCDFNormal(0.975), 1.959964, 5e-7);
  struct Case {
    double p, z;
  };
  // Quantiles of the standard normal to 10 digits.
  const Case cases[] = {{1e-10, -6.361340902}, {0.001, -3.090232306}, {0.05, -1.644853627}, {0.3, -0.5244005127},
                        {0.8, 0.8416212336}, {0.99, 2.326347874}};
  for (const Case& c : cases) EXPECT_NEAR(InverseCDFNormal(c.p), c.z, 1e-7 * std::fmax(1.0, std::fabs(c.z))) << c.p;
  EXPECT_EQ(InverseCDFNormal(0.25), -InverseCDFNormal(0.75));
  EXPECT_EQ(InverseCDFNormal(1e-25), -999.0);
  EXPECT_EQ(InverseCDFNormal(0.0), -999.0);
  EXPECT_EQ(InverseCDFNormal(1.0), 999.0);
}

}  // namespace
}  // namespace lnl
