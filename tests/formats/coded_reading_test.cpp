// lnlprof's own reading path: the alignment read as one-byte codes (straight
// into the matrix from a regular file, through the kept blocks from a pipe)
// and compressed on several threads, against the library's int reader and
// int compression.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "formats/alignment.hpp"
#include "formats/patterns.hpp"
#include "input_stream.hpp"
#include "support/error.hpp"

namespace lnl {
namespace {

using test::InputStream;

// The bytes of `text` as a pipe, written by a thread of its own.
class InputPipe {
 public:
  explicit InputPipe(const std::string& text) : text_(text) {
    int fd[2];
    if (::pipe(fd) != 0) throw std::runtime_error("pipe failed");
    read_ = ::fdopen(fd[0], "r");
    writer_ = std::thread([this, out = fd[1]] {
      std::size_t done = 0;
      while (done < text_.size()) {
        const ssize_t n = ::write(out, text_.data() + done, text_.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      ::close(out);
    });
  }
  ~InputPipe() {
    std::fclose(read_);  // a writer still blocked on a full pipe then fails and ends
    writer_.join();
  }
  std::FILE* get() const { return read_; }

 private:
  std::string text_;
  std::FILE* read_ = nullptr;
  std::thread writer_;
};

struct Outcome {
  int status = 0;  // 0: read
  std::string message;
  int ntaxa = 0, nsite = 0;
  std::vector<char> names;
  std::vector<int> states;
};

template <typename Read>
Outcome outcome_of(Read read) {
  Outcome o;
  try {
    read(o);
  } catch (const Error& e) {
    o.status = e.status();
    o.message = e.message();
  }
  return o;
}

Outcome by_read_seq(const std::string& text) {
  return outcome_of([&](Outcome& o) {
    InputStream in(text);
    const Alignment a = read_seq(in.get());
    o.ntaxa = a.ntaxa;
    o.nsite = a.nsite;
    o.names = a.names;
    o.states = a.states;
  });
}

// read_seq_codes from a regular file (pipe false) or a pipe, widened.
Outcome by_codes(const std::string& text, bool pipe, int threads) {
  return outcome_of([&](Outcome& o) {
    CodedAlignment a;
    if (pipe) {
      InputPipe in(text);
      a = read_seq_codes(in.get(), threads);
    } else {
      InputStream in(text);
      a = read_seq_codes(in.get(), threads);
    }
    o.ntaxa = a.ntaxa;
    o.nsite = a.nsite;
    o.names = a.names;
    const std::size_t cells = static_cast<std::size_t>(a.ntaxa > 0 ? a.ntaxa : 0) * static_cast<std::size_t>(a.nsite);
    o.states.assign(a.codes.data(), a.codes.data() + cells);
  });
}

void expect_same(const Outcome& a, const Outcome& b, const std::string& what) {
  EXPECT_EQ(a.status, b.status) << what;
  EXPECT_EQ(a.message, b.message) << what;
  EXPECT_EQ(a.ntaxa, b.ntaxa) << what;
  EXPECT_EQ(a.nsite, b.nsite) << what;
  EXPECT_EQ(a.names, b.names) << what;
  EXPECT_EQ(a.states, b.states) << what;
}

// An interleaved alignment of random content: blocks of random widths,
// lines cut by blanks, tabs and carriage returns, dots and every kind of
// byte in the sequences.
std::string random_alignment(std::mt19937& rng, int ntaxa, int nsite) {
  const std::string alphabet = "ARNDCQEGHILKMFPSTWYV-X?.abz*09";
  std::string text = std::to_string(ntaxa) + " " + std::to_string(nsite) + "\n";
  int done = 0;
  bool first = true;
  while (done < nsite) {
    const int width = std::min(nsite - done, 1 + static_cast<int>(rng() % 300));
    for (int t = 0; t < ntaxa; ++t) {
      if (rng() % 4 == 0) text += "\n";
      if (first) {
        char name[16];
        std::snprintf(name, sizeof name, "taxon%05d", t);
        text += name;
        text += rng() % 2 ? " " : "";
      }
      for (int s = 0; s < width; ++s) {
        text += alphabet[rng() % (s % 50 == 0 ? alphabet.size() : 20)];
        if (rng() % 40 == 0) text += " \t\r"[rng() % 3];
      }
      text += rng() % 3 == 0 ? "\r\n" : "\n";
    }
    first = false;
    done += width;
  }
  return text;
}

TEST(ReadSeqCodes, SameResultsAndMessagesAsReadSeq) {
  const std::string block1a(60, 'A'), block1b(60, 'C'), block2a(40, 'G'), block2b(40, 'T');
  std::vector<std::string> texts = {
      "2 6\nalpha_one_ ACD EFG\nbeta_two__\tHIKLMN\nREST",
      "2 4\nHuman MKVLAGHI\nMouse MKVLPQRS\n",
      "2 3\nab\ncdefghijKL\n0123456789MNO\n",
      "2 100\nfirst_____" + block1a + "\r\n\nsecond____" + block1b + " \n\n" + block2a + "\n" + block2b,
      "3 7\nt0________ACDX-?W\nt1________acdx.*.\nt2________......W\n",
      "2 2\nt0________.A\nt1________..\n",
      "3 0\n",
      "010 1\n0_________A\n1_________A\n2_________A\n3_________A\n4_________A\n5_________A\n6_________A\n7_________A\n",
      // The errors, one of each kind.
      "", "three 4\n", "3 4\n", "3 4\ntaxon_0000ACDE\ntaxon_0001ACDE\n", "2 4\ntaxon_0000ACDE\ntaxon_",
      "2 4\ntaxon_0000ACDE\ntaxon_0001   \n\n", "2 8\nt0________ACDE\nt1________ACDE\n\n",
      "2 4\ntaxon_0000ACDE\n\xff" "axon_0001ACDE\n", "2 4\ntaxon_0000ACDEF\ntaxon_0001ACDE\n",
      "2 4\ntaxon_0000ACDE\ntaxon_0001ACDEF\n", "2 4\ntaxon_0000ACDE\ntaxon_0001AC\xff" "DE\n",
      "2 5\nt0________ACD\nt1________ACD\nEFG\nEFG\n", "2 5\nt0________ACD\nt1________ACD\nEF\nEFG\n",
      "0 5\n", "3 -1\n", "2147483648 1\n", "2000000 0\n", "2000000000 1\n", "1 2000000000\nname______ACDE\n",
  };
  {
    // Every byte a sequence may hold, in long runs without blanks (coded
    // many at a time), with dots in the later rows.
    std::string bytes;
    for (int c = 1; c < 255; ++c)
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') bytes += static_cast<char>(c);
    std::string row0, row1, row2;
    for (int k = 0; k < 3; ++k) row0 += bytes;
    for (std::size_t i = 0; i < row0.size(); ++i) {
      row1 += i % 7 == 0 ? '.' : row0[row0.size() - 1 - i];
      row2 += i % 5 == 0 ? row0[i] : '.';
    }
    texts.push_back("3 " + std::to_string(row0.size()) + "\nfirst_____" + row0 + "\nsecond____" + row1 +
                    "\nthird_____" + row2 + "\n");
  }
  std::mt19937 rng(77);
  for (int k = 0; k < 6; ++k) texts.push_back(random_alignment(rng, 1 + static_cast<int>(rng() % 30), 1 + static_cast<int>(rng() % 2000)));
  // Longer than the pipe's buffer and the reader's, and than a task's share
  // of the coding; and large enough (16 Mi cells) to be coded after the
  // reading rather than during it.
  texts.push_back(random_alignment(rng, 7, 150000));
  texts.push_back(random_alignment(rng, 9, 1900000));
  for (const std::string& text : texts) {
    const Outcome expected = by_read_seq(text);
    for (const bool pipe : {false, true})
      for (const int threads : {1, 4}) expect_same(by_codes(text, pipe, threads), expected, text.substr(0, 40));
  }
}

// The number of cells is not limited to the range of int: a header of more
// than 2^31 - 1 cells is read (and fails here on the missing data) unless
// the caller sets a limit; a matrix larger than this machine's memory is
// refused at once.
TEST(ReadSeqCodes, CellsBeyondTheRangeOfInt) {
  auto message = [](const std::string& text, std::size_t max_cells) {
    InputStream in(text);
    try {
      read_seq_codes(in.get(), 2, max_cells);
    } catch (const Error& e) {
      return e.message();
    }
    return std::string("read");
  };
  EXPECT_EQ(message("50000 50000\nname______ACDE\n", 0), "seqfile: EOF before entire sequence read");
  EXPECT_EQ(message("50000 50000\n", 2147483647), "seqfile: alignment of 50000 taxa and 50000 sites is too large\n");
  EXPECT_EQ(message("2000000000 2000000000\nab", 0),
            "seqfile: alignment of 2000000000 taxa and 2000000000 sites is too large\n");
}

struct Compressed {
  int npatt = 0;
  std::vector<int> states, counts, map;
  MissingCensus census;
};

// The missing-data figures counted cell by cell.
MissingCensus census_of(int ntaxa, int nsite, const std::vector<int>& states) {
  MissingCensus m;
  for (int s = 0; s < nsite; ++s) {
    int missing = 0, gaps = 0;
    for (int t = 0; t < ntaxa; ++t) {
      const int code = states[static_cast<std::size_t>(t) * nsite + s];
      missing += code >= 20;
      gaps += code == kGapCode;
    }
    m.missing += missing;
    m.sites_without_amino_acid += missing == ntaxa;
    m.all_gap_sites += gaps == ntaxa;
  }
  return m;
}

Compressed by_ints(int ntaxa, int nsite, std::vector<int> states) {
  Compressed c;
  c.counts.assign(static_cast<std::size_t>(nsite), -7);
  c.map.assign(static_cast<std::size_t>(nsite), -7);
  c.npatt = patt_freq_locs(ntaxa, nsite, states.data(), c.counts.data(), c.map.data());
  states.resize(static_cast<std::size_t>(ntaxa) * c.npatt);
  c.states = std::move(states);
  return c;
}

Compressed by_bytes(int ntaxa, int nsite, const std::vector<int>& states, int threads, std::uint64_t mask) {
  std::vector<std::uint8_t> codes(states.begin(), states.end());
  Compressed c;
  c.counts.assign(static_cast<std::size_t>(nsite), -7);
  c.map.assign(static_cast<std::size_t>(nsite), -7);
  c.census.missing = -7;
  c.npatt = detail::patt_freq_locs_codes_hashed(ntaxa, nsite, codes.data(), c.counts.data(), c.map.data(), mask,
                                                threads, &c.census);
  c.states.assign(codes.begin(), codes.begin() + static_cast<std::ptrdiff_t>(ntaxa) * c.npatt);
  return c;
}

// The byte compression gives the int compression's numbering, counts, map
// and matrix for any number of threads, with full hashes and with hashes
// that collide, and the missing-data figures of the cells; the alignments
// range from every site its own pattern to a handful of patterns, from rows
// shorter than a task's share to rows of several shares, and from one taxon
// to many (the hashes take the rows four at a time).
TEST(PattFreqLocsCodes, SameAsTheIntCompressionOnAnyThreadCount) {
  std::mt19937 rng(4242);
  const int codes[] = {0, 1, 2, 17, 19, 21, 22, 23, 100};
  struct Shape {
    int ntaxa, nsite, pool;
  };
  const Shape shapes[] = {{1, 1, 1},       {3, 5, 2},         {12, 3000, 3000}, {12, 3000, 2900}, {40, 5000, 50},
                          {40, 5000, 4000}, {3, 70000, 60000}, {9, 70000, 300},  {200, 700, 650},
                          {200, 70000, 65000}};  // the last: many long rows of long runs
  for (const Shape& sh : shapes) {
    std::vector<std::vector<int>> pool(static_cast<std::size_t>(sh.pool), std::vector<int>(sh.ntaxa));
    for (auto& column : pool)
      for (int& code : column) code = codes[rng() % 9];
    std::vector<int> states(static_cast<std::size_t>(sh.ntaxa) * sh.nsite);
    for (int s = 0; s < sh.nsite; ++s) {
      // The first sites take the pool in order, so that every column occurs.
      const auto& column = pool[s < sh.pool ? s : rng() % sh.pool];
      for (int t = 0; t < sh.ntaxa; ++t) states[static_cast<std::size_t>(t) * sh.nsite + s] = column[t];
    }
    const Compressed expected = by_ints(sh.ntaxa, sh.nsite, states);
    const MissingCensus census = census_of(sh.ntaxa, sh.nsite, states);
    for (const int threads : {1, 3, 8})
      for (const std::uint64_t mask : {~std::uint64_t{0}, std::uint64_t{15}}) {
        if (mask != ~std::uint64_t{0} && sh.nsite > 5000) continue;  // colliding hashes take quadratic time
        const Compressed c = by_bytes(sh.ntaxa, sh.nsite, states, threads, mask);
        const std::string what = std::to_string(sh.ntaxa) + "x" + std::to_string(sh.nsite) + " threads " +
                                 std::to_string(threads) + " mask " + std::to_string(mask);
        ASSERT_EQ(c.npatt, expected.npatt) << what;
        EXPECT_EQ(c.counts, expected.counts) << what;
        EXPECT_EQ(c.map, expected.map) << what;
        EXPECT_EQ(c.states, expected.states) << what;
        EXPECT_EQ(c.census.missing, census.missing) << what;
        EXPECT_EQ(c.census.sites_without_amino_acid, census.sites_without_amino_acid) << what;
        EXPECT_EQ(c.census.all_gap_sites, census.all_gap_sites) << what;
      }
  }
}

}  // namespace
}  // namespace lnl
