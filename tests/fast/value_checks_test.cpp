// The checks on a model's values before an evaluation: every case that
// lnlprof refuses, with its message, and the values it accepts.
#include "likelihood/value_checks.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "support/error.hpp"

namespace lnl {
namespace {

// Returns the message of the Error that the call throws, or an empty string when it returns
// normally, so an expected "" means the values were accepted. An exception of another type passes
// through and fails the test.
template <typename Call>
std::string message_of(Call call) {
  try {
    call();
  } catch (const Error& e) {
    EXPECT_EQ(e.status(), 1);
    return e.message();
  }
  return "";
}

TEST(ValueChecks, NodeFrequencies) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  const struct {
    int c, v, a;
    double x;
    const char* message;
  } cases[] = {
      {0, 0, 0, 0.05, ""},
      {1, 4, 3, 0.0, ""},  // the root may hold zeros
      {0, 1, 2, 0.0, "freqfile: frequency 2 of node 1 in class 0 is 0; must be positive and finite\n"},
      {1, 3, 19, -inf, "freqfile: frequency 19 of node 3 in class 1 is -inf; must be positive and finite\n"},
      {1, 4, 7, -1e-300, "freqfile: root frequency 7 of class 1 is -1e-300; must be finite and not negative\n"},
      {0, 4, 0, inf, "freqfile: root frequency 0 of class 0 is inf; must be finite and not negative\n"},
  };
  for (const auto& c : cases) {
    std::vector<double> freqs(2 * 5 * 20, 0.05);  // 2 classes, 3 taxa
    // Each class holds 2 * 3 - 1 = 5 nodes of 20 frequencies, the root being node 4. The case {1,
    // 3, 19} sets entry (1 * 5 + 3) * 20 + 19 = 179. The vector is rebuilt for each case, so one
    // altered value is tested at a time.
    freqs[(c.c * 5 + c.v) * 20 + c.a] = c.x;
    EXPECT_EQ(message_of([&] { check_node_freq_values(2, 3, freqs.data()); }), c.message);
  }
}

TEST(ValueChecks, BranchLengthsAndWeights) {
  std::vector<double> table = {0, 1, 0.0, 0.1, 2, 3, 0.2, 0.3};
  EXPECT_EQ(message_of([&] { check_branch_length_values(3, table.data(), "table"); }), "");
  // A row is two nodes, then their two branch lengths, so entry 7 is the second length of row 1,
  // counting from 0.
  table[7] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(message_of([&] { check_branch_length_values(3, table.data(), "utreecfile"); }),
            "utreecfile: branch length nan in row 1 is negative or not finite\n");
  const double weights[] = {0.0, 2.0, -0.5};
  // With a count of 2 the negative third weight is outside the range checked; 0 and 2 pass
  // although they do not sum to 1.
  EXPECT_EQ(message_of([&] { check_class_weight_values(2, weights); }), "");
  EXPECT_EQ(message_of([&] { check_class_weight_values(3, weights); }),
            "wtfile: weight of class 2 is -0.5; weights must be finite and not negative\n");
}

}  // namespace
}  // namespace lnl
