/*
 * Checks the sequence file readers on small texts held in memory. The helpers wrap a text in an
 * InputStream and hand it to read_seqc, which keeps the characters, or to read_seq, which gives
 * integer state codes with dots resolved. The tests go from layout (names, blanks, blocks) through
 * header numbers and refusals to the block reader called directly, and end with the coding of
 * single bytes and whole alignments. Error cases go through read_error, which turns a thrown Error
 * into a value whose status and message can be compared.
 */
#include "formats/alignment.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "input_stream.hpp"
#include "support/error.hpp"

namespace lnl {
namespace {

using test::InputStream;

CharAlignment read_chars(const std::string& text) {
  InputStream in(text);
  return read_seqc(in.get());
}

Alignment read_codes(const std::string& text) {
  InputStream in(text);
  return read_seq(in.get());
}

// The error read_seq throws on text (status -1 when it throws none).
Error read_error(const std::string& text) {
  // Catches Error alone; another exception type would leave the function and fail the test.
  try {
    read_codes(text);
  } catch (const Error& e) {
    return e;
  }
  return Error(-1, "no error");
}

// Entries are 11 bytes apart; the ten taken here leave out the terminator and keep padding blanks.
std::string name(const std::vector<char>& names, int i) { return std::string(&names[11 * i], 10); }

// The matrix is stored row by row, so taxon t starts at t * nsite.
std::string row(const CharAlignment& a, int t) {
  return std::string(reinterpret_cast<const char*>(a.chars.data()) + t * a.nsite, a.nsite);
}

TEST(ReadSeqc, NamesAndSequencesWithOrWithoutBlanks) {
  const CharAlignment spaced = read_chars("2 6\nalpha_one_ ACD EFG\nbeta_two__\tHIKLMN\nREST");
  ASSERT_EQ(spaced.ntaxa, 2);
  ASSERT_EQ(spaced.nsite, 6);
  EXPECT_EQ(name(spaced.names, 0), "alpha_one_");
  EXPECT_EQ(name(spaced.names, 1), "beta_two__");
  // Byte 10 ends the first entry and byte 21 (11 + 10) the second.
  EXPECT_EQ(spaced.names[10], '\0');
  EXPECT_EQ(spaced.names[21], '\0');
  EXPECT_EQ(row(spaced, 0), "ACDEFG");
  EXPECT_EQ(row(spaced, 1), "HIKLMN");

  const CharAlignment compact = read_chars("2 6\nalpha_one_ACDEFG\nbeta_two__HIKLMN\n");
  EXPECT_EQ(compact.names, spaced.names);
  EXPECT_EQ(compact.chars, spaced.chars);

  // Nothing after the last block is read.
  InputStream in("2 6\nalpha_one_ACDEFG\nbeta_two__HIKLMN\nREST");
  read_seqc(in.get());
  EXPECT_EQ(in.rest(), "REST");
}

TEST(ReadSeqc, NamesAreAlwaysTenCharacters) {
  // A short name takes the blank and the first sequence characters.
  const CharAlignment a = read_chars("2 4\nHuman MKVLAGHI\nMouse MKVLPQRS\n");
  // "Human", the blank and "MKVL" make ten characters, which leaves the four sites the header
  // announces.
  EXPECT_EQ(name(a.names, 0), "Human MKVL");
  EXPECT_EQ(row(a, 0), "AGHI");
  EXPECT_EQ(row(a, 1), "PQRS");
  // A line shorter than a name: the line feed and the next line's start join it.
  const CharAlignment b = read_chars("2 3\nab\ncdefghijKL\n0123456789MNO\n");
  // Two letters, the line feed and seven letters of the next line make the ten.
  EXPECT_EQ(name(b.names, 0), "ab\ncdefghi");
  EXPECT_EQ(row(b, 0), "jKL");
}

TEST(ReadSeqc, BlankLinesCarriageReturnsAndBlocks) {
  // Blocks of 60 and 40 sites add up to the 100 of the header. Names stand in the first block
  // alone.
  const std::string block1a(60, 'A'), block1b(60, 'C'), block2a(40, 'G'), block2b(40, 'T');
  const CharAlignment plain = read_chars("2 100\nfirst_____" + block1a + "\nsecond____" + block1b + "\n" + block2a +
                                         "\n" + block2b + "\n");
  EXPECT_EQ(row(plain, 0), block1a + block2a);
  EXPECT_EQ(row(plain, 1), block1b + block2b);

  // The same alignment with blank lines, carriage returns, blanks before a name and inside a
  // sequence, and no line feed at the end.
  const CharAlignment messy =
      read_chars("  2\t100  \r\n\r\n first_____ \t" + block1a.substr(0, 30) + " " + block1a.substr(30) +
                 " \r\n\n\n\tsecond____" + block1b + "\t\r\n\r\n   \n" + block2a + "  \r\n" + block2b);
  EXPECT_EQ(messy.names, plain.names);
  EXPECT_EQ(messy.chars, plain.chars);
}

TEST(ReadSeqc, SequenceCharactersAreEveryOtherByte) {
  // Digits, punctuation, vertical tab and form feed are characters; a name
  // may hold blanks.
  const CharAlignment a = read_chars("1 6\nn a m e   \v1.*\f~\n");
  EXPECT_EQ(name(a.names, 0), "n a m e   ");
  // The dot is kept as a character here; replacing it by the first taxon's state belongs to
  // read_seq.
  EXPECT_EQ(row(a, 0), "\v1.*\f~");
}

TEST(ReadSeqc, HeaderNumbersReadAsScanfPercentI) {
  struct Case {
    const char* header;
    int ntaxa;
    int nsite;
  };
  // A leading 0 makes a number octal, so "010" is 8, and 0x makes it hexadecimal. Zero taxa are
  // accepted when there are zero sites too.
  const Case cases[] = {
      {"010 2", 8, 2}, {"0x2 0X3", 2, 3}, {"+2 2", 2, 2}, {" \v\f2\n\n 3", 2, 3}, {"02 0", 2, 0}, {"3 00", 3, 0}, {"0x 0", 0, 0},
  };
  for (const Case& c : cases) {
    std::string text = std::string(c.header) + "\n";
    // The name is ten characters as long as t has one digit, which holds for the at most 8 taxa
    // here.
    for (int t = 0; t < c.ntaxa && c.nsite > 0; ++t) text += "name" + std::to_string(t) + "_____" + std::string(c.nsite, 'A') + "\n";
    const CharAlignment a = read_chars(text);
    EXPECT_EQ(a.ntaxa, c.ntaxa) << c.header;
    EXPECT_EQ(a.nsite, c.nsite) << c.header;
  }
  // "08" is 0 followed by 8: no taxa for 8 sites.
  EXPECT_EQ(read_error("08 1\n").message(), "seqfile: no taxa (ntaxa=0) for nsite=8 sites\n");
}

TEST(ReadSeqc, ZeroSitesNeedNoBlock) {
  const CharAlignment a = read_chars("4 0\n");
  EXPECT_EQ(a.ntaxa, 4);
  EXPECT_EQ(a.nsite, 0);
  // The name table is still sized for the taxa, 4 entries of 11 bytes, and stays all zero.
  EXPECT_EQ(a.names, std::vector<char>(44, '\0'));
  EXPECT_TRUE(a.chars.empty());
  const Alignment b = read_codes("3 0");
  EXPECT_EQ(b.names.size(), 33u);
  EXPECT_TRUE(b.states.empty());
}

TEST(ReadSeqc, Errors) {
  struct Case {
    std::string text;
    const char* message;
  };
  const std::string eof = "seqfile: EOF before entire sequence read";
  const std::string width = "seqfile: number of character states should be same for all taxa in a block\n";
  // The messages are pointers into eof and width, so both strings must outlive the table. Literals
  // are split after \xff because a following a or D would be read as a further hex digit.
  const Case cases[] = {
      {"", "Error reading sequence file"},
      {"three 4\n", "Error reading sequence file"},
      {"3\n", "Error reading sequence file"},
      {"3 x\n", "Error reading sequence file"},
      {"- 3\n", "Error reading sequence file"},
      {"3 4\n", eof.c_str()},
      {"3 4\ntaxon_0000ACDE\ntaxon_0001ACDE\n", eof.c_str()},  // the third taxon is missing
      {"2 4\ntaxon_0000ACDE\ntaxon_", eof.c_str()},            // inside a name
      {"2 4\ntaxon_0000ACDE\ntaxon_0001   \n\n", eof.c_str()}, // after a name
      {"2 8\nt0________ACDE\nt1________ACDE\n\n", eof.c_str()},  // the second block is missing
      {"2 4\ntaxon_0000ACDE\n\xff" "axon_0001ACDE\n", eof.c_str()},  // 0xFF reads as the end of the file
      {"2 4\ntaxon_0000ACDEF\ntaxon_0001ACDE\n", "seqfile: blocks add up to more than nsite=4 sites\n"},
      {"2 4\ntaxon_0000ACDE\ntaxon_0001ACDEF\n", width.c_str()},
      {"2 4\ntaxon_0000ACDE\ntaxon_0001ACD\n", width.c_str()},
      {"2 4\ntaxon_0000ACDE\ntaxon_0001AC\xff" "DE\n", width.c_str()},  // 0xFF ends the line
      {"2 5\nt0________ACD\nt1________ACD\nEFG\nEFG\n", "seqfile: blocks add up to more than nsite=5 sites\n"},
      {"2 5\nt0________ACD\nt1________ACD\nEF\nEFG\n", width.c_str()},
      {"0 5\n", "seqfile: no taxa (ntaxa=0) for nsite=5 sites\n"},
      {"-2 5\n", "seqfile: no taxa (ntaxa=-2) for nsite=5 sites\n"},
      {"3 -1\n", "seqfile: number of sites -1 is negative\n"},
      {"2147483648 1\n", "seqfile: number in the header out of range\n"},
      {"3 0x80000000\n", "seqfile: number in the header out of range\n"},
      {"1 99999999999999999999\n", "seqfile: number in the header out of range\n"},
      {"100000 100000\n", "seqfile: alignment of 100000 taxa and 100000 sites is too large\n"},
      {"2000000 0\n", "seqfile: alignment of 2000000 taxa and 0 sites is too large\n"},
  };
  for (const Case& c : cases) {
    const Error e = read_error(c.text);
    // Status 1 also rules out the -1 that read_error returns when nothing was thrown.
    EXPECT_EQ(e.status(), 1) << c.text;
    EXPECT_EQ(e.message(), c.message) << c.text;
  }
}

TEST(ReadSeqc, HugeHeadersFailOnTheMissingData) {
  // The matrix follows what is read: these fail at once instead of
  // allocating what the header announces.
  EXPECT_EQ(read_error("2000000000 1\n").message(), "seqfile: EOF before entire sequence read");
  EXPECT_EQ(read_error("1 2000000000\nname______ACDE\n").message(), "seqfile: EOF before entire sequence read");
  // The smallest int is still in range, so this header is refused for its count of taxa and not as
  // an unreadable number.
  EXPECT_EQ(read_error("-2147483648 1").message(), "seqfile: no taxa (ntaxa=-2147483648) for nsite=1 sites\n");
}

TEST(RinterleaveBlock, WritesAtTheDestinationWithStrideNsite) {
  InputStream in("name_0____ABC\nname_1____DEF\n\nGH\nIJ\n");
  // The fill characters make untouched bytes visible: an x left in the names or a # in the matrix
  // would fail the comparisons below.
  std::vector<char> names(22, 'x');
  std::vector<unsigned char> matrix(10, '#');
  bool first = true;
  // The return value is the block's width, by which the caller moves the destination. The call
  // also clears first, without which the next block's lines would be read as starting with names.
  EXPECT_EQ(rinterleave_block(in.get(), 2, 5, names.data(), matrix.data(), first), 3);
  EXPECT_FALSE(first);
  EXPECT_EQ(rinterleave_block(in.get(), 2, 5, names.data(), matrix.data() + 3, first), 2);
  // Rows are 5 apart: the first block fills 0 to 2 and 5 to 7, the second 3 to 4 and 8 to 9.
  EXPECT_EQ(std::string(matrix.begin(), matrix.end()), "ABCGHDEFIJ");
  // The length 22 is given because the expected text holds null bytes, at which a plain literal
  // would be cut short.
  EXPECT_EQ(std::string(names.begin(), names.end()), std::string("name_0____\0name_1____\0", 22));

  bool again = true;
  // With no taxa the width is 0, and first is cleared all the same.
  EXPECT_EQ(rinterleave_block(in.get(), 0, 5, names.data(), matrix.data(), again), 0);
  EXPECT_FALSE(again);
}

TEST(AaStateCode, EveryByte) {
  const std::string order = "ARNDCQEGHILKMFPSTWYV";
  for (int c = 0; c < 256; ++c) {
    // Bytes without a code of their own, lower case and the dot included, give 100. An amino
    // acid's code is its position in order, so W is 17; no byte gives 20.
    int expected = 100;
    if (order.find(static_cast<char>(c)) != std::string::npos && c != 0) expected = static_cast<int>(order.find(static_cast<char>(c)));
    if (c == '-') expected = 21;
    if (c == 'X') expected = 22;
    if (c == '?') expected = 23;
    EXPECT_EQ(aa_state_code(static_cast<unsigned char>(c)), expected) << c;
  }
}

TEST(ReadSeq, CodesAndDotCopying) {
  const Alignment a = read_codes("3 7\nt0________ACDX-?W\nt1________acdx.*.\nt2________......W\n");
  ASSERT_EQ(a.states.size(), 21u);
  // Dots copy by column: in the second row the fifth takes the 21 of '-' and the last the 17 of W.
  const std::vector<int> expected = {
      0, 4, 3, 22, 21, 23, 17,      // A C D X - ? W
      100, 100, 100, 100, 21, 100, 17,  // lowercase and * are unknown; '.' copies taxon 0
      0, 4, 3, 22, 21, 23, 17,
  };
  EXPECT_EQ(a.states, expected);
  EXPECT_EQ(name(a.names, 2), "t2________");

  // A '.' in the first taxon stays a '.', coded 100, and so do copies of it.
  const Alignment b = read_codes("2 2\nt0________.A\nt1________..\n");
  // In the second row the first dot copies a dot, 100, and the second copies A, 0.
  EXPECT_EQ(b.states, (std::vector<int>{100, 0, 100, 0}));
}

}  // namespace
}  // namespace lnl
