// The alignment reader: a seqfile (header "ntaxa nsite", then interleaved
// blocks, the first of which carries a 10-character name per taxon) read into
// a names table and a taxon-major matrix of amino-acid state codes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

namespace lnl {

// Bytes per entry of a names table: 10 name characters and a zero byte.
inline constexpr int kNameStride = 11;
// Characters of a taxon name.
inline constexpr int kNameLength = 10;

// State codes besides the 20 amino acids (0..19, in the order ARNDCQEGHILKMFPSTWYV).
inline constexpr int kGapCode = 21;      // '-'
inline constexpr int kXCode = 22;        // 'X'
inline constexpr int kQueryCode = 23;    // '?'
inline constexpr int kUnknownCode = 100; // every other byte

struct Alignment {
  int ntaxa = 0;
  int nsite = 0;
  std::vector<char> names;  // ntaxa * 11 bytes: name of taxon i at 11*i (10 chars), NUL at 11*i + 10
  std::vector<int> states;  // ntaxa * nsite codes, taxon t at site s at t*nsite + s
};

// The alignment as characters, before '.' copying and coding.
struct CharAlignment {
  int ntaxa = 0;
  int nsite = 0;
  std::vector<char> names;           // as in Alignment
  std::vector<unsigned char> chars;  // ntaxa * nsite bytes, taxon-major
};

// A matrix of one-byte state codes (every code above fits in a byte).  Its
// memory is mapped from the system when it is made and only becomes
// resident as the data arrive (in huge pages where the system offers them,
// so that filling it takes few page faults).
class CodeMatrix {
 public:
  CodeMatrix() = default;
  explicit CodeMatrix(std::size_t size);  // throws std::bad_alloc
  ~CodeMatrix();
  CodeMatrix(CodeMatrix&& other) noexcept;
  CodeMatrix& operator=(CodeMatrix&& other) noexcept;
  CodeMatrix(const CodeMatrix&) = delete;
  CodeMatrix& operator=(const CodeMatrix&) = delete;

  std::uint8_t* data() { return data_; }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  // Makes every page resident now, on up to `threads` threads (a matrix
  // about to be filled serially then takes no page faults there).
  void touch(int threads);
  // Gives the memory from byte `used` on back to the system (its contents
  // are lost); size() stays.
  void release_tail(std::size_t used);

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// The alignment as lnlprof reads it: the names table and the state codes as
// bytes, taxon-major (the layout of Alignment::states).
struct CodedAlignment {
  int ntaxa = 0;
  int nsite = 0;
  std::vector<char> names;  // as in Alignment
  CodeMatrix codes;         // ntaxa * nsite codes, taxon t at site s at t*nsite + s
};

// Reads the header and all blocks.  Throws lnl::Error(1, ...) with the
// reader's messages ("Error reading sequence file", "seqfile: ...").
// The character matrix grows with the blocks actually read, so a header that
// announces more than the file holds fails on the missing data.
// With nsite == 0 no block is read and the names are all zero bytes; with
// ntaxa <= 0 (and nsite == 0) the names table is empty.
CharAlignment read_seqc(std::FILE* stream);

// Reads one block of ntaxa lines; taxon t's characters go to
// destination + t*nsite onward (each row must have room for the block's
// width, which is at most nsite).  With first_block set it also reads every
// taxon's name into names (11 bytes per taxon) and clears the flag.  Returns
// the width of the block (0, reading nothing, for ntaxa <= 0).
int rinterleave_block(std::FILE* stream, int ntaxa, int nsite, char* names, unsigned char* destination,
                      bool& first_block);

// read_seqc, then '.' in taxa 1.. replaced by taxon 0's character at the same
// site, then every character coded with aa_state_code.
Alignment read_seq(std::FILE* stream);

// read_seq with the codes as bytes and without any second copy of the
// matrix when the stream is a regular file holding at least a byte per
// cell: the blocks are read straight into their rows, then every byte is
// replaced by its code (rows in parallel on up to `threads` threads).  The
// same messages as read_seq, except that the number of cells is not limited
// to the range of int: an alignment is refused as too large only when its
// codes alone would not fit in this machine's memory, or when they cannot
// be allocated.  From another stream (a pipe), the blocks are kept as read
// and assembled at the end, as read_seqc does.
// max_cells > 0 refuses more cells than that as too large too.
CodedAlignment read_seq_codes(std::FILE* stream, int threads = 1, std::size_t max_cells = 0);

// read_seq_codes in two steps, for a caller that starts on other files as
// soon as the sizes are known: the header with its checks, then the blocks.
struct SeqHeader {
  int ntaxa = 0;
  int nsite = 0;
};
SeqHeader read_seq_header(std::FILE* stream, std::size_t max_cells = 0);
CodedAlignment read_seq_blocks(std::FILE* stream, const SeqHeader& header, int threads = 1);

// The state code of one byte of a sequence.
int aa_state_code(unsigned char c);

}  // namespace lnl
