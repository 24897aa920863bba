/*
 * Checks the three functions that fill a 20 by 20 exchangeability table against expected
 * constants, against themselves and against text tables. A shared list of cases pairs each fill
 * function with its expected entries, extremes and sum, so the tests loop over models instead of
 * repeating code. Buffers are loaded with garbage or NaN before most fills, which exposes an entry
 * that was never written.
 */
#include "models/exchangeability.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace lnl {
namespace {

constexpr int kN = 20;

struct Pair {
  int i, j;
};

struct ModelCase {
  const char* name;
  void (*fill)(double*);
  double first[3];     // (R,A), (N,A), (N,R)
  double smallest;
  // Lower-triangle positions in row-major order, the order in which the scan finds them; JTT has
  // four entries tied at 4.
  std::vector<Pair> smallest_at;
  double largest;      // always at (V,I)
  double last;         // (V,Y)
  double table_sum;    // sum of the 190 published values
  double d_n;          // entry (3,2)
};

std::vector<ModelCase> Cases() {
  return {
      {"LG", LG_exchangeability, {0.425093, 0.276818, 0.751878}, 0.003499, {{6, 4}}, 10.649107, 0.249313,
       194.220414, 5.076149},
      {"JTT", JTT_exchangeability, {58, 54, 45}, 4, {{13, 3}, {13, 5}, {13, 11}, {17, 3}}, 961, 16, 18873, 528},
      {"WAG", WAG_exchangeability, {0.551571, 0.509848, 0.635346}, 0.021352, {{6, 4}}, 7.8213, 0.31473,
       185.1413309, 5.42942},
  };
}

std::vector<double> Filled(void (*fill)(double*), double garbage) {
  std::vector<double> m(kN * kN, garbage);
  fill(m.data());
  return m;
}

TEST(Exchangeability, PublishedValuesSymmetryAndSums) {
  for (const ModelCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    // NaN is unequal even to itself, so an entry left unwritten fails the diagonal or the symmetry
    // check.
    const std::vector<double> m = Filled(c.fill, std::numeric_limits<double>::quiet_NaN());
    auto at = [&m](int i, int j) { return m[i * kN + j]; };

    EXPECT_EQ(at(1, 0), c.first[0]);
    EXPECT_EQ(at(2, 0), c.first[1]);
    EXPECT_EQ(at(2, 1), c.first[2]);
    EXPECT_EQ(at(19, 18), c.last);
    EXPECT_EQ(at(3, 2), c.d_n);
    EXPECT_EQ(at(19, 9), c.largest);

    double lower_sum = 0.0, total = 0.0;
    double smallest = INFINITY, largest = 0.0;
    std::vector<Pair> smallest_at;
    for (int i = 0; i < kN; ++i) {
      EXPECT_EQ(at(i, i), 0.0) << "diagonal " << i;
      for (int j = 0; j < kN; ++j) {
        total += at(i, j);
        EXPECT_EQ(at(i, j), at(j, i)) << i << "," << j;
        // Both triangles count towards total, but the extremes and lower_sum take only entries
        // below the diagonal, so a tie is recorded once per pair.
        if (j >= i) continue;
        EXPECT_GT(at(i, j), 0.0) << i << "," << j;
        lower_sum += at(i, j);
        largest = std::fmax(largest, at(i, j));
        // A new minimum empties the list and is then added by the equality test below, which also
        // collects later ties.
        if (at(i, j) < smallest) {
          smallest = at(i, j);
          smallest_at.clear();
        }
        if (at(i, j) == smallest) smallest_at.push_back({i, j});
      }
    }
    EXPECT_EQ(largest, c.largest);
    EXPECT_EQ(smallest, c.smallest);
    // Fatal on a mismatch, because the loop below indexes both lists by the same k.
    ASSERT_EQ(smallest_at.size(), c.smallest_at.size());
    for (std::size_t k = 0; k < smallest_at.size(); ++k) {
      EXPECT_EQ(smallest_at[k].i, c.smallest_at[k].i);
      EXPECT_EQ(smallest_at[k].j, c.smallest_at[k].j);
    }
    EXPECT_NEAR(lower_sum, c.table_sum, 1e-9 * c.table_sum);
    EXPECT_NEAR(total, 2.0 * c.table_sum, 1e-9 * c.table_sum);
  }
  // The JTT values are whole numbers, so their sum is exact in a double and can be compared with
  // ==: 2 * 18873 = 37746.
  EXPECT_EQ([] {
    double total = 0.0;
    for (double v : Filled(JTT_exchangeability, 0.0)) total += v;
    return total;
  }(), 37746.0);
}

TEST(Exchangeability, OverwritesEveryEntryAndRepeats) {
  for (const ModelCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    const std::vector<double> from_nan = Filled(c.fill, std::numeric_limits<double>::quiet_NaN());
    const std::vector<double> from_junk = Filled(c.fill, -1.0e300);
    std::vector<double> twice = from_junk;
    // Filling a finished table again would reveal a function that adds to the old contents instead
    // of replacing them.
    c.fill(twice.data());
    EXPECT_EQ(std::memcmp(from_nan.data(), from_junk.data(), sizeof(double) * kN * kN), 0);
    EXPECT_EQ(std::memcmp(from_nan.data(), twice.data(), sizeof(double) * kN * kN), 0);
  }
}

// Every one of the 190 values against the published tables kept as text
// files beside the repository (skipped when they are not there).
TEST(Exchangeability, MatchesPublishedTextTables) {
  for (const ModelCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    const std::string path = test::source_dir() + "/../shared/data/exchangeabilities/" + c.name + ".txt";
    if (!test::file_exists(path)) GTEST_SKIP() << "no published tables at " << path;
    const std::vector<double> m = Filled(c.fill, 0.0);
    std::istringstream text(test::read_file(path));
    std::string line;
    int row = 0;
    while (std::getline(text, line)) {
      if (line.empty() || line[0] == '#') continue;
      // The first data line is row 1 (R), as row 0 (A) has nothing below the diagonal. Row r
      // therefore starts with letter r of the order string and carries r numbers.
      ++row;
      ASSERT_LT(row, kN);
      EXPECT_EQ(line[0], "ARNDCQEGHILKMFPSTWYV"[row]);
      const char* p = line.c_str() + 1;
      for (int j = 0; j < row; ++j) {
        char* end = nullptr;
        // strtod leaves end equal to its start when it finds no number, which is how a short row
        // is caught.
        const double v = std::strtod(p, &end);
        ASSERT_NE(end, p) << "row " << row << " column " << j;
        EXPECT_EQ(m[row * kN + j], v) << "row " << row << " column " << j;
        p = end;
      }
    }
    // 19 rows make a complete triangle, so a truncated table fails here.
    EXPECT_EQ(row, kN - 1);
  }
}

}  // namespace
}  // namespace lnl
