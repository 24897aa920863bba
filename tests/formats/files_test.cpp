// The freqfile and wtfile readers and writers, and the alignment writer:
// what is written reads back as given, and bad input is refused with
// lnlprof's messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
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

template <typename Write>
std::string written(Write write) {
  std::FILE* f = std::tmpfile();
  write(f);
  std::rewind(f);
  std::string out;
  for (int c; (c = std::getc(f)) != EOF;) out.push_back(static_cast<char>(c));
  std::fclose(f);
  return out;
}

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
  for (std::size_t i = 0; i < freqs.size(); ++i) freqs[i] = values[i % 6] * static_cast<double>(i + 1) / 7.0;
  const std::string text = written([&](std::FILE* f) { write_node_freq_file(f, freqs.data(), 2, 2); });
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 6);  // one line per class and node
  InputStream in(text);
  const std::vector<double> back = read_node_freq_file(in.get(), 2, 2);
  ASSERT_EQ(back.size(), freqs.size());
  for (std::size_t i = 0; i < freqs.size(); ++i) EXPECT_EQ(std::signbit(back[i]), std::signbit(freqs[i])) << i;
  EXPECT_EQ(back, freqs);
}

TEST(NodeFreqFile, ShortOrNonNumericFiles) {
  std::string one_short;
  for (int i = 0; i < 59; ++i) one_short += "0.05\n";
  for (const std::string& text : {std::string(""), one_short, std::string("1 2 x")}) {
    InputStream in(text);
    EXPECT_EQ(message_of([&] { read_node_freq_file(in.get(), 1, 2); }),
              "freqfile does not have enough entries nclass=1\n");
  }
}

TEST(WeightFile, NormalisedInClassOrderAndChecked) {
  InputStream in("2 6 0\n");
  EXPECT_EQ(read_weight_file(in.get(), 3), (std::vector<double>{0.25, 0.75, 0.0}));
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
  const double w[] = {0.1, 2.0 / 3.0};
  EXPECT_EQ(written([&](std::FILE* f) { write_weight_file(f, w, 2); }), "0.10000000000000001 0.66666666666666663\n");
}

TEST(AlignmentWriter, ReadsBackAsWritten) {
  const std::vector<std::string> names = {"Homo", "Pan_tro.gl", "x"};
  const std::vector<std::string> seqs = {"ARND-X?", "..RNXYZ", "*ARNDCQ"};
  const std::string text = written([&](std::FILE* f) { write_seq(f, names, seqs); });
  EXPECT_EQ(text, "3 7\nHomo       ARND-X?\nPan_tro.gl ..RNXYZ\nx          *ARNDCQ\n");
  InputStream in(text);
  const CharAlignment a = read_seqc(in.get());
  ASSERT_EQ(a.ntaxa, 3);
  ASSERT_EQ(a.nsite, 7);
  for (int t = 0; t < 3; ++t) {
    std::string padded = names[t];
    padded.resize(10, ' ');
    EXPECT_EQ(std::string(a.names.data() + 11 * t, 10), padded);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(a.chars.data()) + 7 * t, 7), seqs[t]);
  }
}

TEST(AlignmentWriter, RefusesWhatWouldNotReadBack) {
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
    std::string out = "unchanged";
    EXPECT_EQ(message_of([&] { out = written([&](std::FILE* f) { write_seq(f, c.names, c.seqs); }); }), c.message);
    EXPECT_EQ(out, "unchanged");
  }
}

}  // namespace
}  // namespace lnl
