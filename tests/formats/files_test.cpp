// The freqfile and wtfile readers and writers, and the alignment writer:
// what is written reads back as given, and bad input is refused with
// lnlprof's messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "formats/alignment.hpp"
#include "formats/alignment_writer.hpp"
#include "formats/numeric_files.hpp"
#include "input_stream.hpp"
#include "support/error.hpp"

namespace lnl {
namespace {

using test::InputStream;

// Hands the callback an open temporary file and returns the bytes it left there. The rewind
// between writing and reading is required: on a stream open for both, a read may not follow a
// write without repositioning.
template <typename Write>
std::string written(Write write) {
  std::FILE* f = std::tmpfile();
  write(f);
  std::rewind(f);
  std::string out;
  // getc returns an int so that the byte 0xFF stays distinct from EOF; in a plain char the two
  // could compare equal and cut the result short.
  for (int c; (c = std::getc(f)) != EOF;) out.push_back(static_cast<char>(c));
  std::fclose(f);
  return out;
}

// Runs the call and returns the message of the Error it throws, checking on the way that the
// status is 1. An exception of another type passes through and fails the test, and a call that
// does not throw gives a text that matches none of the expected messages.
template <typename Call>
std::string message_of(Call call) {
  try {
    call();
  } catch (const Error& e) {
    EXPECT_EQ(e.status(), 1);
    return e.message();
  }
  return "(no error)";
}

TEST(NodeFreqFile, WrittenNumbersReadBackExactly) {
  const double values[] = {0.1, 1.0 / 3.0, 5e-324, 1.7976931348623157e308, -0.0, 123456789.125};
  std::vector<double> freqs(2 * 3 * 20);
  // The product is taken before the division. Entry 3 is therefore the largest double times 4,
  // which overflows to infinity in double arithmetic, while entry 4 stays a negative zero; both
  // have to survive the round trip.
  for (std::size_t i = 0; i < freqs.size(); ++i) freqs[i] = values[i % 6] * static_cast<double>(i + 1) / 7.0;
  const std::string text = written([&](std::FILE* f) { write_node_freq_file(f, freqs.data(), 2, 2); });
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 6);  // one line per class and node
  InputStream in(text);
  const std::vector<double> back = read_node_freq_file(in.get(), 2, 2);
  ASSERT_EQ(back.size(), freqs.size());
  // Signs are compared on their own because == treats 0.0 and -0.0 as equal, so the vector
  // comparison below would not notice a lost minus sign.
  for (std::size_t i = 0; i < freqs.size(); ++i) EXPECT_EQ(std::signbit(back[i]), std::signbit(freqs[i])) << i;
  EXPECT_EQ(back, freqs);
}

TEST(NodeFreqFile, ShortOrNonNumericFiles) {
  std::string one_short;
  // One class with two taxa needs 1 * 3 * 20 = 60 numbers, so 59 is the longest file that is still
  // too short.
  for (int i = 0; i < 59; ++i) one_short += "0.05\n";
  for (const std::string& text : {std::string(""), one_short, std::string("1 2 x")}) {
    InputStream in(text);
    EXPECT_EQ(message_of([&] { read_node_freq_file(in.get(), 1, 2); }),
              "freqfile does not have enough entries nclass=1\n");
  }
}

// The fast reading of plain numbers gives the numbers and the count of the
// rest that fscanf's "%lf" gives, bit for bit, or leaves the stream as it
// was for fscanf: everything that is not a plain finite decimal number goes
// to fscanf, and so does a file with too few numbers.
TEST(PlainNumbers, SameAsScanfOrLeftToIt) {
  // count is how many numbers are asked for, and fast is whether read_plain_numbers must accept
  // the text itself.
  struct Case {
    const char* text;
    std::size_t count;
    bool fast;
  };
  // In the second case four numbers are asked for out of eight: 0.1, -0.25, 0.5 and 5 are the
  // values, and the remaining four are only counted as extra.
  const Case cases[] = {
      {"1 2 3", 3, true},
      {"  0.1\t-0.25\n+.5 5. -0 1e5 1E-5 2.5e+3\v\f\r\n", 4, true},
      {"0.1000000000000000055511151231257827021181583404541015625 "
       "2.2250738585072014e-308 1.7976931348623157e308 123456789012345678901234567890",
       2, true},
      {"1 2 3 4 5 6", 2, true},
      {"", 0, true},
      {"1 2", 3, false},        // too few: fscanf's error
      {"1 2 x", 2, false},      // text after the numbers
      {"1 2 1.5x", 1, false},   // a number followed by text
      {"1 0x1p3", 1, false},    // hexadecimal
      {"1 inf nan", 1, false},  // infinity and NaN
      {"1e 2", 1, false},       // an exponent without digits
      {". 1", 1, false},        // a point alone
      {"1 1e999", 1, false},    // out of range
      {"1 4e-320", 1, true},    // subnormal, rounded alike
  };
  for (const Case& c : cases) {
    // fscanf on a separate stream supplies the expected result: up to count values first, then the
    // number of further ones before the first text that does not parse.
    InputStream by_scanf(c.text);
    std::vector<double> expected;
    double v;
    while (expected.size() < c.count && std::fscanf(by_scanf.get(), "%lf", &v) == 1) expected.push_back(v);
    long long expected_extra = 0;
    while (std::fscanf(by_scanf.get(), "%lf", &v) == 1) ++expected_extra;

    InputStream in(c.text);
    std::vector<double> values;
    // Starts at a value that no count can have, so an accepted text for which extra was not set
    // fails the comparison.
    long long extra = -1;
    const bool fast = read_plain_numbers(in.get(), c.count, values, extra);
    EXPECT_EQ(fast, c.fast) << c.text;
    // An accepted text must be consumed to its end. A refused one must leave the stream where it
    // was, so rest() gives the whole text again; without that a following fscanf would miss
    // numbers.
    if (fast) {
      ASSERT_EQ(values.size(), expected.size()) << c.text;
      for (std::size_t k = 0; k < values.size(); ++k)
        EXPECT_EQ(std::memcmp(&values[k], &expected[k], sizeof(double)), 0) << c.text << " number " << k;
      EXPECT_EQ(extra, expected_extra) << c.text;
      EXPECT_EQ(in.rest(), "") << c.text;
    } else {
      EXPECT_EQ(in.rest(), c.text) << c.text;
    }
  }
  // From the middle of a stream: the numbers after what was read already.
  InputStream in("7 8 9\n10");
  // fscanf takes the 7 first, so the fast reader has to start from the current position and not
  // from the start of the file. It then yields 8 and 9, and the 10 on the next line counts as one
  // extra.
  double first = 0.0;
  ASSERT_EQ(std::fscanf(in.get(), "%lf", &first), 1);
  std::vector<double> values;
  long long extra = -1;
  ASSERT_TRUE(read_plain_numbers(in.get(), 2, values, extra));
  EXPECT_EQ(values, (std::vector<double>{8, 9}));
  EXPECT_EQ(extra, 1);
}

TEST(WeightFile, NormalisedInClassOrderAndChecked) {
  // The sum is 8, so the weights become 2/8, 6/8 and 0. These are exact in binary, which allows
  // the comparison with ==, and a single zero weight is accepted.
  InputStream in("2 6 0\n");
  EXPECT_EQ(read_weight_file(in.get(), 3), (std::vector<double>{0.25, 0.75, 0.0}));
  // In the last case each weight is finite, but their sum of 3e308 exceeds the largest double, so
  // the sum needs a check besides those on the entries.
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"1", "Need 2 entries in weightfile\n"},
      {"1 -2", "wtfile: weight of class 1 is -2; weights must be finite and not negative\n"},
      {"nan 1", "wtfile: weight of class 0 is nan; weights must be finite and not negative\n"},
      {"0 0", "wtfile: the weights must have a positive, finite sum\n"},
      {"1.5e308 1.5e308", "wtfile: the weights must have a positive, finite sum\n"},
  };
  for (const auto& c : cases) {
    InputStream bad(c.text);
    EXPECT_EQ(message_of([&] { read_weight_file(bad.get(), 2); }), c.message) << c.text;
  }
  // These weights do not add up to 1 and are written as given: normalising happens on reading.
  // Seventeen significant digits are enough to recover a double exactly.
  const double w[] = {0.1, 2.0 / 3.0};
  EXPECT_EQ(written([&](std::FILE* f) { write_weight_file(f, w, 2); }), "0.10000000000000001 0.66666666666666663\n");
}

TEST(AlignmentWriter, ReadsBackAsWritten) {
  const std::vector<std::string> names = {"Homo", "Pan_tro.gl", "x"};
  const std::vector<std::string> seqs = {"ARND-X?", "..RNXYZ", "*ARNDCQ"};
  const std::string text = written([&](std::FILE* f) { write_seq(f, names, seqs); });
  // Names are padded to 10 characters and followed by one blank, so a name that fills the field,
  // like the second, still stands apart from its sequence.
  EXPECT_EQ(text, "3 7\nHomo       ARND-X?\nPan_tro.gl ..RNXYZ\nx          *ARNDCQ\n");
  InputStream in(text);
  const CharAlignment a = read_seqc(in.get());
  ASSERT_EQ(a.ntaxa, 3);
  ASSERT_EQ(a.nsite, 7);
  // Names lie 11 bytes apart, of which the first 10 are compared; the sequences follow one another
  // without a gap, 7 bytes per taxon.
  for (int t = 0; t < 3; ++t) {
    std::string padded = names[t];
    padded.resize(10, ' ');
    EXPECT_EQ(std::string(a.names.data() + 11 * t, 10), padded);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(a.chars.data()) + 7 * t, 7), seqs[t]);
  }
}

TEST(AlignmentWriter, RefusesWhatWouldNotReadBack) {
  // Taxa and sites in the messages count from 0: the carriage return in "A\rR" is at site 1.
  const struct {
    std::vector<std::string> names, seqs;
    const char* message;
  } cases[] = {
      {{}, {}, "alignment: no taxa\n"},
      {{"a", "b"}, {"AR"}, "alignment: 2 names for 1 sequences\n"},
      {{"a"}, {""}, "alignment: the sequences are empty\n"},
      {{"a", ""}, {"A", "R"}, "alignment: name of taxon 1 is empty\n"},
      {{"a", "bcdefghijkl"}, {"A", "R"}, "alignment: name of taxon 1 has 11 characters; at most 10 fit\n"},
      {{"\tb"}, {"A"}, "alignment: name of taxon 0 starts with a blank\n"},
      {{"a\nb"}, {"A"}, "alignment: name of taxon 0 holds a line feed, a zero byte or the byte 0xFF\n"},
      {{"a", "b"}, {"AR", "ARN"}, "alignment: sequence of taxon 1 has 3 characters, taxon 0 has 2\n"},
      {{"a"}, {"A\rR"}, "alignment: sequence of taxon 0 has a blank, a line break or the byte 0xFF at site 1\n"},
      {{"a"}, {"AR\xff"}, "alignment: sequence of taxon 0 has a blank, a line break or the byte 0xFF at site 2\n"},
  };
  for (const auto& c : cases) {
    // When write_seq throws, the exception leaves written() before the assignment, so the old
    // value must still be there.
    std::string out = "unchanged";
    EXPECT_EQ(message_of([&] { out = written([&](std::FILE* f) { write_seq(f, c.names, c.seqs); }); }), c.message);
    EXPECT_EQ(out, "unchanged");
  }
}

}  // namespace
}  // namespace lnl
