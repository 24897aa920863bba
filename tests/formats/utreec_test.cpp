/*
 * Checks the text form of a tree table and the rules for a valid one. Each row holds two child
 * numbers and two branch lengths, all as doubles; n taxa need n - 1 rows, and row r describes node
 * n + r. In kExample rows 0 and 1 thus make nodes 4 and 5, which the last row joins. written() and
 * check_message() turn file output and thrown errors into strings, so that most cases are plain
 * comparisons.
 */
#include "formats/utreec.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "input_stream.hpp"
#include "support/error.hpp"

namespace lnl {
namespace {

using test::InputStream;

// ((A:0.1,B:0.2):0.05,(C:0.3,D:0.4):0.06) over A B C D.
const std::vector<double> kExample = {2, 3, 0.3, 0.4, 0, 1, 0.1, 0.2, 4, 5, 0.06, 0.05};

// Without a format the text comes from pr_utreec, otherwise from write_utreec. The temporary file
// disappears when it is closed.
std::string written(int ntaxa, const std::vector<double>& table, const char* format = nullptr) {
  std::FILE* f = std::tmpfile();
  if (format == nullptr) pr_utreec(f, ntaxa, table.data());
  else write_utreec(f, ntaxa, table.data(), format);
  // The stream switches from writing to reading, which requires repositioning it in between.
  std::rewind(f);
  std::string out;
  // c is an int so that EOF stays distinct from every byte value.
  for (int c; (c = std::getc(f)) != EOF;) out.push_back(static_cast<char>(c));
  std::fclose(f);
  return out;
}

TEST(PrUtreec, TextForms) {
  EXPECT_EQ(written(4, kExample),
            "2 3 0.3000000000 0.4000000000\n0 1 0.1000000000 0.2000000000\n4 5 0.0600000000 0.0500000000\n");
  EXPECT_EQ(written(4, kExample, kRerootRowFormat), "2 3 0.300000 0.400000\n0 1 0.100000 0.200000\n4 5 0.060000 0.050000\n");
  EXPECT_EQ(written(2, {0, 1, 1e-7, 2.5}), "0 1 0.0000001000 2.5000000000\n");
  // Six decimals lose the 1e-7 that the ten-decimal form above still shows.
  EXPECT_EQ(written(2, {0, 1, 1e-7, 2.5}, kRerootRowFormat), "0 1 0.000000 2.500000\n");
  // A tree of one taxon or none has no rows, so nothing is printed even though the table holds
  // data.
  EXPECT_EQ(written(1, kExample), "");
  EXPECT_EQ(written(0, kExample), "");
  // Child numbers are truncated.
  EXPECT_EQ(written(2, {0.9, 1.99, 0, 0}), "0 1 0.0000000000 0.0000000000\n");
}

TEST(ReadUtreec, RoundTripsThroughBothForms) {
  const std::vector<double> table = {2, 3, 0.123456789012345, 1e-12, 0, 1, 3.25, 17.0000000004, 4, 5, 0.06, 2e-6};
  for (const char* format : {kUtreecRowFormat, kRerootRowFormat}) {
    // Half a unit of the last printed decimal, the largest error that rounding can cause. The
    // 1e-12 entry, for instance, comes back as 0 in both forms.
    const double tolerance = format == kUtreecRowFormat ? 0.5e-10 : 0.5e-6;
    InputStream in(written(4, table, format));
    std::vector<double> back(12, -1.0);
    ASSERT_EQ(read_utreec(in.get(), 4, back.data()), 12);
    for (int i = 0; i < 12; ++i) {
      // The first two columns are child numbers, whole here, and must survive exactly.
      if (i % 4 < 2) EXPECT_EQ(back[i], table[i]) << i;
      else EXPECT_NEAR(back[i], table[i], tolerance) << i;
    }
  }
}

TEST(ReadUtreec, WhiteSpaceCarriesNoMeaning) {
  const char* texts[] = {
      "2 3 0.3 0.4\n0 1 0.1 0.2\n4 5 0.06 0.05\n",
      "2 3 0.3 0.4 0 1 0.1 0.2 4 5 0.06 0.05",
      "2\n3\n0.3\n0.4\n0\n1\n0.1\n0.2\n4\n5\n0.06\n0.05\n",
      "2.0 3e0 3e-1 0.4\t0 1 .1 0.2 4.0 5.00 6E-2 0.05",
  };
  for (const char* text : texts) {
    // The extra text shows where reading stops: directly after the twelfth number, with a final
    // line feed still unread.
    InputStream in(std::string(text) + " 99 trailing");
    std::vector<double> table(12);
    EXPECT_EQ(read_utreec(in.get(), 4, table.data()), 12) << text;
    // Exact equality holds because spellings such as 3e-1 and 0.3 convert to the same double.
    EXPECT_EQ(table, kExample) << text;
    const bool feed = std::string(text).back() == '\n';
    EXPECT_EQ(in.rest(), feed ? "\n 99 trailing" : " 99 trailing") << text;
  }
  EXPECT_EQ(utreec_child(5.0), 5);
}

TEST(ReadUtreec, ShortInputReturnsTheCount) {
  std::vector<double> table(12);
  InputStream few("2 3 0.3\n0.4 0 1");
  // The result counts values, not rows: one full row and two values of the next make 6.
  EXPECT_EQ(read_utreec(few.get(), 4, table.data()), 6);
  InputStream word("2 3 x 0.4");
  EXPECT_EQ(read_utreec(word.get(), 4, table.data()), 2);
  InputStream none("1 2 3");
  // One taxon means no rows, so 0 is the complete count here and the input stays untouched.
  EXPECT_EQ(read_utreec(none.get(), 1, table.data()), 0);
  EXPECT_EQ(none.rest(), "1 2 3");
}

TEST(UtreecChild, TruncatesAndRefusesWhatIsNoInt) {
  EXPECT_EQ(utreec_child(4.99), 4);
  // Truncation goes toward zero, so -0.5 becomes the valid node 0 instead of being refused as
  // negative.
  EXPECT_EQ(utreec_child(-0.5), 0);
  EXPECT_EQ(utreec_child(-3.5), -3);
  // Converting NaN or a value beyond the range of int is undefined in C++, so these give -1, which
  // is no node number.
  EXPECT_EQ(utreec_child(std::nan("")), -1);
  EXPECT_EQ(utreec_child(1e300), -1);
  EXPECT_EQ(utreec_child(-1e300), -1);
}

// Returns the text of the error, or an empty string if the table is accepted; a refusal must also
// carry status 1.
std::string check_message(int ntaxa, const std::vector<double>& table) {
  try {
    check_utreec(ntaxa, table.data(), "utreecfile");
  } catch (const Error& e) {
    EXPECT_EQ(e.status(), 1);
    return e.message();
  }
  return "";
}

TEST(CheckUtreec, AcceptsValidTables) {
  EXPECT_EQ(check_message(4, kExample), "");
  EXPECT_EQ(check_message(2, {0, 1, 0.1, 0.2}), "");
  EXPECT_EQ(check_message(1, {}), "");
  // Children are not checked for order within a row: the likelihood's own
  // root check reports a root row listed larger-first.
  EXPECT_EQ(check_message(4, {2, 3, 0.3, 0.4, 0, 1, 0.1, 0.2, 5, 4, 0.06, 0.05}), "");
  // Fractions are truncated as by every consumer.
  EXPECT_EQ(check_message(4, {2.5, 3, 0.3, 0.4, 0, 1.9, 0.1, 0.2, 4, 5, 0.06, 0.05}), "");
}

TEST(CheckUtreec, RefusesBrokenTables) {
  struct Case {
    std::vector<double> table;
    const char* message;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Four taxa allow children 0 to 5, since node 6 is the root and has no parent. An internal child
  // must come from an earlier row: node 5 is made by row 1, so neither row 0 nor row 1 may use it.
  // Messages show the value as read, such as nan, not its truncated form.
  const Case cases[] = {
      {{2, 3, 0, 0, 0, 1, 0, 0, 4, 6, 0, 0}, "utreecfile: row 2: child 6 is not a node number between 0 and 5\n"},
      {{2, 3, 0, 0, -1, 1, 0, 0, 4, 5, 0, 0}, "utreecfile: row 1: child -1 is not a node number between 0 and 5\n"},
      {{2, 3, 0, 0, nan, 1, 0, 0, 4, 5, 0, 0}, "utreecfile: row 1: child nan is not a node number between 0 and 5\n"},
      {{2, 3, 0, 0, 0, 1, 0, 0, 1e300, 5, 0, 0}, "utreecfile: row 2: child 1e+300 is not a node number between 0 and 5\n"},
      {{2, 2, 0, 0, 0, 1, 0, 0, 4, 5, 0, 0}, "utreecfile: row 0: node 2 is already a child in row 0\n"},
      {{2, 3, 0, 0, 0, 3, 0, 0, 4, 5, 0, 0}, "utreecfile: row 1: node 3 is already a child in row 0\n"},
      {{2, 3, 0, 0, 0, 5, 0, 0, 4, 1, 0, 0}, "utreecfile: row 1: internal child 5 is not described by an earlier row\n"},
      {{2, 5, 0, 0, 0, 1, 0, 0, 3, 4, 0, 0}, "utreecfile: row 0: internal child 5 is not described by an earlier row\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(check_message(4, c.table), c.message);
}

}  // namespace
}  // namespace lnl
