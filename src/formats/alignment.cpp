#include "formats/alignment.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include "support/error.hpp"
#include "support/parallel.hpp"

namespace lnl {

namespace {

// With no sites, the names table is the only thing a header makes us
// allocate, and no data in the file backs it: this bounds what a few bytes
// can ask for (about 11 MiB of names).
constexpr int kMaxTaxaWithoutSites = 1 << 20;

const char kEofMessage[] = "seqfile: EOF before entire sequence read";
const char kWidthMessage[] = "seqfile: number of character states should be same for all taxa in a block\n";

[[noreturn]] void fail_eof() { throw Error(1, kEofMessage); }

[[noreturn]] void fail_too_large(int ntaxa, int nsite) {
  fail(1, "seqfile: alignment of %i taxa and %i sites is too large\n", ntaxa, nsite);
}

// One byte of a block; a byte 0xFF reads as the end of the file.
int next_byte(std::FILE* stream) {
  // The stream belongs to this thread alone: no lock per byte.
  const int c = getc_unlocked(stream);
  return c == 0xFF ? EOF : c;
}

// White space between the lines of a block and between a name and its
// sequence.
bool is_block_blank(int c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Skips block white space and returns the first other byte; the end of the
// file there is an error.
int skip_block_blanks(std::FILE* stream) {
  int c;
  do {
    c = next_byte(stream);
  } while (is_block_blank(c));
  if (c == EOF) fail_eof();
  return c;
}

// Reads the sequence characters of one line, the first of which is c,
// appending them to out.  Stops at a line feed or the end of the file, or as
// soon as more than limit characters have been read.  Returns the count
// (limit + 1 when the line is longer than limit).
long long read_sequence_line(std::FILE* stream, int c, long long limit, std::vector<unsigned char>& out) {
  long long count = 0;
  while (c != EOF && c != '\n') {
    if (c != ' ' && c != '\t' && c != '\r') {
      if (count == limit) return limit + 1;
      out.push_back(static_cast<unsigned char>(c));
      ++count;
    }
    c = next_byte(stream);
  }
  return count;
}

// Reads one block, appending it to block (taxon-major, stride = the
// returned width).  With names non-null (first block), every line starts
// with a 10-character name, appended to names with its zero byte.  room is
// the number of sites still free; a block wider than that is refused.
int read_block(std::FILE* stream, int ntaxa, int nsite, long long room, std::vector<char>* names,
               std::vector<unsigned char>& block) {
  long long width = 0;
  for (int t = 0; t < ntaxa; ++t) {
    int c = skip_block_blanks(stream);
    if (names != nullptr) {
      names->push_back(static_cast<char>(c));
      for (int i = 1; i < kNameLength; ++i) {
        c = next_byte(stream);
        if (c == EOF) fail_eof();
        names->push_back(static_cast<char>(c));
      }
      names->push_back('\0');
      c = skip_block_blanks(stream);
    }
    if (t == 0) {
      width = read_sequence_line(stream, c, room, block);
      if (width > room) fail(1, "seqfile: blocks add up to more than nsite=%i sites\n", nsite);
    } else if (read_sequence_line(stream, c, width, block) != width) {
      throw Error(1, kWidthMessage);
    }
  }
  return static_cast<int>(width);
}

// Reads all nsite sites block by block, kept one after the other as read,
// then copies them into the taxon-major matrix that `destination()` makes
// (ntaxa * nsite bytes).  The names come from the first block.
template <typename Destination>
void read_blocks_then_assemble(std::FILE* stream, int ntaxa, int nsite, std::vector<char>& names,
                               Destination destination) {
  std::vector<unsigned char> blocks;
  std::vector<int> widths;
  long long total = 0;
  bool first_block = true;
  while (total < nsite) {
    const int width = read_block(stream, ntaxa, nsite, nsite - total, first_block ? &names : nullptr, blocks);
    first_block = false;
    widths.push_back(width);
    total += width;
  }
  const std::size_t nt = static_cast<std::size_t>(ntaxa);
  const std::size_t ns = static_cast<std::size_t>(nsite);
  unsigned char* matrix = destination();
  const unsigned char* block = blocks.data();
  std::size_t site = 0;
  for (const int w : widths) {
    const std::size_t width = static_cast<std::size_t>(w);
    for (std::size_t t = 0; t < nt; ++t) std::memcpy(matrix + t * ns + site, block + t * width, width);
    block += nt * width;
    site += width;
  }
}

bool is_scanf_space(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

int digit_value(int c, int base) {
  int d = -1;
  if (c >= '0' && c <= '9') d = c - '0';
  else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
  return d < base ? d : -1;
}

// One integer as scanf's "%i" reads it: leading white space, a sign, "0x"
// for hexadecimal, a leading 0 for octal; one byte of look-ahead is pushed
// back.  Returns false when no number is there.  A number outside int's
// range is refused.
bool scan_header_int(std::FILE* stream, int& value) {
  int c;
  do {
    c = std::getc(stream);
  } while (is_scanf_space(c));
  bool negative = false;
  if (c == '+' || c == '-') {
    negative = c == '-';
    c = std::getc(stream);
  }
  int base = 10;
  bool any = false;
  if (c == '0') {
    any = true;
    c = std::getc(stream);
    if (c == 'x' || c == 'X') {
      base = 16;
      c = std::getc(stream);
    } else {
      base = 8;
    }
  }
  constexpr unsigned long long kBeyond = 1ULL << 31;  // magnitude of INT_MIN
  unsigned long long magnitude = 0;
  for (int d; (d = digit_value(c, base)) >= 0; c = std::getc(stream)) {
    any = true;
    if (magnitude <= kBeyond) magnitude = magnitude * static_cast<unsigned>(base) + static_cast<unsigned>(d);
  }
  if (c != EOF) std::ungetc(c, stream);
  if (!any) return false;
  if (magnitude > kBeyond || (!negative && magnitude == kBeyond)) throw Error(1, "seqfile: number in the header out of range\n");
  value = negative ? static_cast<int>(-static_cast<long long>(magnitude)) : static_cast<int>(magnitude);
  return true;
}

}  // namespace

namespace {

// The code of every byte, looked up instead of searched for.
struct StateCodes {
  int code[256];
  constexpr StateCodes() : code() {
    constexpr char kOrder[] = "ARNDCQEGHILKMFPSTWYV";
    for (int& c : code) c = kUnknownCode;
    for (int i = 0; i < 20; ++i) code[static_cast<unsigned char>(kOrder[i])] = i;
    code[static_cast<unsigned char>('-')] = kGapCode;
    code[static_cast<unsigned char>('X')] = kXCode;
    code[static_cast<unsigned char>('?')] = kQueryCode;
  }
};
constexpr StateCodes kStateCodes;

}  // namespace

int aa_state_code(unsigned char c) { return kStateCodes.code[c]; }

CodeMatrix::CodeMatrix(std::size_t size) : size_(size) {
  if (size == 0) return;
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  // Advice only: without it the pages are simply small.
  if (size >= (std::size_t{2} << 20)) ::madvise(p, size, MADV_HUGEPAGE);
  data_ = static_cast<std::uint8_t*>(p);
}

CodeMatrix::~CodeMatrix() {
  if (data_ != nullptr) ::munmap(data_, size_);
}

CodeMatrix::CodeMatrix(CodeMatrix&& other) noexcept : data_(other.data_), size_(other.size_) {
  other.data_ = nullptr;
  other.size_ = 0;
}

CodeMatrix& CodeMatrix::operator=(CodeMatrix&& other) noexcept {
  if (this != &other) {
    if (data_ != nullptr) ::munmap(data_, size_);
    data_ = other.data_;
    size_ = other.size_;
    other.data_ = nullptr;
    other.size_ = 0;
  }
  return *this;
}

void CodeMatrix::touch(int threads) {
  constexpr std::size_t kPiece = std::size_t{2} << 20;
  threads = threads_for(threads, size_, std::size_t{8} << 20);
  const long page = ::sysconf(_SC_PAGESIZE);
  const std::size_t step = page > 0 ? static_cast<std::size_t>(page) : 4096;
  parallel_for(threads, (size_ + kPiece - 1) / kPiece, [&](std::size_t piece) {
    const std::size_t end = std::min(size_, (piece + 1) * kPiece);
    for (std::size_t i = piece * kPiece; i < end; i += step) data_[i] = 0;
  });
}

void CodeMatrix::release_tail(std::size_t used) {
  const long page = ::sysconf(_SC_PAGESIZE);
  if (page <= 0 || used >= size_) return;
  const std::uintptr_t p = static_cast<std::size_t>(page);
  const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(data_) + used + p - 1) / p * p;
  const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(data_) + size_) / p * p;
  // Advice only: where it is not followed the memory simply stays.
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

int rinterleave_block(std::FILE* stream, int ntaxa, int nsite, char* names, unsigned char* destination,
                      bool& first_block) {
  const bool with_names = first_block;
  first_block = false;
  if (ntaxa <= 0) return 0;
  std::vector<char> block_names;
  std::vector<unsigned char> block;
  const int width = read_block(stream, ntaxa, nsite, nsite, with_names ? &block_names : nullptr, block);
  if (with_names) std::memcpy(names, block_names.data(), block_names.size());
  for (int t = 0; t < ntaxa; ++t)
    std::memcpy(destination + static_cast<std::size_t>(t) * static_cast<std::size_t>(nsite),
                block.data() + static_cast<std::size_t>(t) * static_cast<std::size_t>(width),
                static_cast<std::size_t>(width));
  return width;
}

CharAlignment read_seqc(std::FILE* stream) {
  CharAlignment result;
  int ntaxa = 0;
  int nsite = 0;
  if (!scan_header_int(stream, ntaxa) || !scan_header_int(stream, nsite))
    throw Error(1, "Error reading sequence file");
  if (nsite < 0) fail(1, "seqfile: number of sites %i is negative\n", nsite);
  if (ntaxa <= 0 && nsite > 0) fail(1, "seqfile: no taxa (ntaxa=%i) for nsite=%i sites\n", ntaxa, nsite);
  const long long cells = static_cast<long long>(ntaxa) * nsite;
  if (cells > INT_MAX || (nsite == 0 && ntaxa > kMaxTaxaWithoutSites)) fail_too_large(ntaxa, nsite);
  result.ntaxa = ntaxa;
  result.nsite = nsite;
  const std::size_t nt = ntaxa > 0 ? static_cast<std::size_t>(ntaxa) : 0;
  const std::size_t ns = static_cast<std::size_t>(nsite);
  try {
    if (nsite == 0) {
      result.names.assign(nt * kNameStride, '\0');
      return result;
    }
    // Blocks are kept one after the other as read, so that memory follows
    // the data actually in the file, and assembled into the taxon-major
    // matrix at the end.
    read_blocks_then_assemble(stream, ntaxa, nsite, result.names, [&] {
      result.chars.resize(nt * ns);
      return result.chars.data();
    });
  } catch (const std::bad_alloc&) {
    fail_too_large(ntaxa, nsite);
  }
  return result;
}

Alignment read_seq(std::FILE* stream) {
  CharAlignment chars = read_seqc(stream);
  Alignment result;
  result.ntaxa = chars.ntaxa;
  result.nsite = chars.nsite;
  result.names = std::move(chars.names);
  const std::size_t ns = static_cast<std::size_t>(chars.nsite);
  const std::size_t cells = chars.chars.size();
  unsigned char* c = chars.chars.data();
  // A '.' stands for the first taxon's character at the same site.
  for (std::size_t row = ns; row < cells; row += ns)
    for (std::size_t s = 0; s < ns; ++s)
      if (c[row + s] == '.') c[row + s] = c[s];
  try {
    result.states.resize(cells);
  } catch (const std::bad_alloc&) {
    fail_too_large(chars.ntaxa, chars.nsite);
  }
  for (std::size_t i = 0; i < cells; ++i) result.states[i] = aa_state_code(c[i]);
  return result;
}

namespace {

// The byte codes of a run of characters, 32 at a time with AVX2: a byte
// of 0x40 .. 0x5F takes its code from one of two 16-entry tables chosen by
// its high nibble, '-' and '?' theirs, every other byte kUnknownCode.
#if defined(__x86_64__) || defined(__i386__)
#define LNL_CODE_AVX2 1
__attribute__((target("avx2"))) std::size_t code_run_avx2(const std::uint8_t* table4, const std::uint8_t* table5,
                                                          const std::uint8_t* in, std::size_t len, std::uint8_t* out,
                                                          const std::uint8_t* dot_codes, const std::uint8_t* dot_chars) {
  const __m128i t4 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(table4));
  const __m128i t5 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(table5));
  const __m256i lo4 = _mm256_broadcastsi128_si256(t4);
  const __m256i lo5 = _mm256_broadcastsi128_si256(t5);
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i four = _mm256_set1_epi8(4), five = _mm256_set1_epi8(5);
  const __m256i gap = _mm256_set1_epi8('-'), query = _mm256_set1_epi8('?'), dot = _mm256_set1_epi8('.');
  const __m256i gap_code = _mm256_set1_epi8(static_cast<char>(kGapCode));
  const __m256i query_code = _mm256_set1_epi8(static_cast<char>(kQueryCode));
  const __m256i unknown = _mm256_set1_epi8(static_cast<char>(kUnknownCode));
  std::size_t i = 0;
  for (; i + 32 <= len; i += 32) {
    __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    const __m256i dots = _mm256_cmpeq_epi8(c, dot);
    if (dot_chars != nullptr)
      c = _mm256_blendv_epi8(c, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dot_chars + i)), dots);
    const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(c, 4), nibble);
    const __m256i lo = _mm256_and_si256(c, nibble);
    __m256i r = unknown;
    r = _mm256_blendv_epi8(r, _mm256_shuffle_epi8(lo4, lo), _mm256_cmpeq_epi8(hi, four));
    r = _mm256_blendv_epi8(r, _mm256_shuffle_epi8(lo5, lo), _mm256_cmpeq_epi8(hi, five));
    r = _mm256_blendv_epi8(r, gap_code, _mm256_cmpeq_epi8(c, gap));
    r = _mm256_blendv_epi8(r, query_code, _mm256_cmpeq_epi8(c, query));
    if (dot_codes != nullptr)
      r = _mm256_blendv_epi8(r, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dot_codes + i)), dots);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), r);
  }
  return i;
}
#endif

// The state codes as bytes, and the coding of runs of characters.
struct ByteCodes {
  std::uint8_t code[256];
  std::uint8_t table4[16], table5[16];  // codes of 0x40 .. 0x4F and 0x50 .. 0x5F
  bool simd = false;

  ByteCodes() {
    for (int c = 0; c < 256; ++c) code[c] = static_cast<std::uint8_t>(kStateCodes.code[c]);
    for (int k = 0; k < 16; ++k) {
      table4[k] = code[0x40 + k];
      table5[k] = code[0x50 + k];
    }
#if defined(LNL_CODE_AVX2)
    // The tables and the three special bytes must give every code.
    bool exact = true;
    for (int c = 0; c < 256; ++c) {
      const int hi = c >> 4;
      const int want = hi == 4 ? table4[c & 15] : hi == 5 ? table5[c & 15] : c == '-' ? kGapCode : c == '?' ? kQueryCode
                                                                                                   : kUnknownCode;
      exact = exact && code[c] == want;
    }
    simd = exact && __builtin_cpu_supports("avx2");
#endif
  }

  // out[i] = code[in[i]], i < len (in and out may be the same).
  void run(const std::uint8_t* in, std::size_t len, std::uint8_t* out) const { run(in, len, out, nullptr, nullptr); }
  // The same with every '.' of in as dot_codes[i] (codes), or coded as
  // dot_chars[i] (characters); at most one of them given.
  void run(const std::uint8_t* in, std::size_t len, std::uint8_t* out, const std::uint8_t* dot_codes,
           const std::uint8_t* dot_chars) const {
    std::size_t i = 0;
#if defined(LNL_CODE_AVX2)
    if (simd) i = code_run_avx2(table4, table5, in, len, out, dot_codes, dot_chars);
#endif
    for (; i < len; ++i) {
      const std::uint8_t b = in[i];
      if (b == '.' && dot_codes != nullptr) {
        out[i] = dot_codes[i];
      } else {
        out[i] = code[b == '.' && dot_chars != nullptr ? dot_chars[i] : b];
      }
    }
  }
};

// The bytes of a stream after its header, read a buffer at a time.  As
// next_byte, a byte 0xFF reads as the end of the file (and the bytes after
// it are still read).
class BlockInput {
 public:
  explicit BlockInput(std::FILE* stream) : stream_(stream), buffer_(kSize) {}

  int get() {
    if (pos_ == end_ && !fill()) return EOF;
    const unsigned char c = buffer_[pos_++];
    return c == 0xFF ? EOF : c;
  }

  int skip_blanks() {
    int c;
    do {
      c = get();
    } while (is_block_blank(c));
    if (c == EOF) fail_eof();
    return c;
  }

  // read_sequence_line into out (room for limit characters), every
  // character stored as its code (code[c]); a '.' as first[position] when
  // first is given (the codes of the block's first line).  Without a code
  // table the characters are stored as they are.
  long long line(int c, long long limit, unsigned char* out, const ByteCodes* codes, const std::uint8_t* first) {
    const std::uint8_t* code = codes != nullptr ? codes->code : nullptr;
    auto value = [&](unsigned char b, long long at) -> std::uint8_t {
      if (code == nullptr) return b;
      return b == '.' && first != nullptr ? first[at] : code[b];
    };
    long long count = 0;
    for (;;) {
      if (c == EOF || c == '\n') return count;
      if (c != ' ' && c != '\t' && c != '\r') {
        if (count == limit) return limit + 1;
        out[count] = value(static_cast<unsigned char>(c), count);
        ++count;
      }
      // The rest of the buffered line, up to a line feed or 0xFF, without
      // a call per byte.
      const unsigned char* const p = buffer_.data() + pos_;
      const std::size_t avail = end_ - pos_;
      const void* lf = std::memchr(p, '\n', avail);
      std::size_t len = lf != nullptr ? static_cast<std::size_t>(static_cast<const unsigned char*>(lf) - p) : avail;
      if (const void* ff = std::memchr(p, 0xFF, len)) len = static_cast<std::size_t>(static_cast<const unsigned char*>(ff) - p);
      const bool blanks = std::memchr(p, ' ', len) != nullptr || std::memchr(p, '\t', len) != nullptr ||
                          std::memchr(p, '\r', len) != nullptr;
      if (static_cast<long long>(len) <= limit - count) {
        if (!blanks && code == nullptr) {
          std::memcpy(out + count, p, len);
          count += static_cast<long long>(len);
        } else if (!blanks) {
          codes->run(p, len, out + count, first != nullptr ? first + count : nullptr, nullptr);
          count += static_cast<long long>(len);
        } else {
          // Every write, and every read of first, is below count + len <= limit.
          for (std::size_t i = 0; i < len; ++i) {
            const unsigned char b = p[i];
            out[count] = value(b, count);
            count += b != ' ' && b != '\t' && b != '\r';
          }
        }
      } else {
        for (std::size_t i = 0; i < len; ++i) {
          const unsigned char b = p[i];
          if (b == ' ' || b == '\t' || b == '\r') continue;
          if (count == limit) {
            pos_ += i + 1;
            return limit + 1;
          }
          out[count] = value(b, count);
          ++count;
        }
      }
      pos_ += len;
      c = get();
    }
  }

 private:
  static constexpr std::size_t kSize = std::size_t{1} << 18;

  bool fill() {
    if (eof_) return false;
    end_ = std::fread(buffer_.data(), 1, buffer_.size(), stream_);
    pos_ = 0;
    if (end_ == 0) eof_ = true;
    return end_ > 0;
  }

  std::FILE* stream_;
  std::vector<unsigned char> buffer_;
  std::size_t pos_ = 0, end_ = 0;
  bool eof_ = false;
};

// read_block straight into the rows of the matrix, coded: taxon t's codes go
// to rows + t*stride onward, a '.' in taxa 1.. as taxon 0's code at the
// same site.
int read_block_into(BlockInput& in, int ntaxa, int nsite, long long room, std::vector<char>* names,
                    unsigned char* rows, std::size_t stride, const ByteCodes* code) {
  long long width = 0;
  for (int t = 0; t < ntaxa; ++t) {
    int c = in.skip_blanks();
    if (names != nullptr) {
      names->push_back(static_cast<char>(c));
      for (int i = 1; i < kNameLength; ++i) {
        c = in.get();
        if (c == EOF) fail_eof();
        names->push_back(static_cast<char>(c));
      }
      names->push_back('\0');
      c = in.skip_blanks();
    }
    unsigned char* out = rows + static_cast<std::size_t>(t) * stride;
    if (t == 0) {
      width = in.line(c, room, out, code, nullptr);
      if (width > room) fail(1, "seqfile: blocks add up to more than nsite=%i sites\n", nsite);
    } else if (in.line(c, width, out, code, rows) != width) {
      throw Error(1, kWidthMessage);
    }
  }
  return static_cast<int>(width);
}

// Matrices of fewer cells are coded while they are read.
constexpr std::size_t kCodeWhileReading = std::size_t{16} << 20;

// The bytes of the machine's memory (0 when unknown).
long double physical_memory() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGESIZE);
  return pages > 0 && page > 0 ? static_cast<long double>(pages) * page : 0.0L;
}

// Whether the rest of the stream is a regular file of at least `bytes`
// bytes: then a matrix of that size is backed by data in the file.
bool holds_at_least(std::FILE* stream, std::size_t bytes) {
  struct stat st;
  if (::fstat(::fileno(stream), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const long at = std::ftell(stream);
  return at >= 0 && st.st_size >= at && static_cast<unsigned long long>(st.st_size - at) >= bytes;
}

// The byte codes of the table, and '.' in rows 1.. as the code of row 0's
// character at the same site: rows 1.. in parallel, row 0 (still
// characters until then) last.
void code_in_place(std::size_t nt, std::size_t ns, std::uint8_t* m, int threads) {
  threads = threads_for(threads, nt * ns, std::size_t{1} << 20);
  const ByteCodes codes;
  constexpr std::size_t kPiece = std::size_t{1} << 16;  // sites per task
  const std::size_t pieces = (ns + kPiece - 1) / kPiece;
  if (nt > 1)
    parallel_for(threads, (nt - 1) * pieces, [&](std::size_t task) {
      const std::size_t t = 1 + task / pieces;
      const std::size_t s0 = task % pieces * kPiece;
      const std::size_t s1 = std::min(ns, s0 + kPiece);
      std::uint8_t* row = m + t * ns;
      codes.run(row + s0, s1 - s0, row + s0, nullptr, m + s0);
    });
  parallel_for(threads, pieces, [&](std::size_t piece) {
    const std::size_t s0 = piece * kPiece;
    codes.run(m + s0, std::min(ns, s0 + kPiece) - s0, m + s0);
  });
}

}  // namespace

SeqHeader read_seq_header(std::FILE* stream, std::size_t max_cells) {
  int ntaxa = 0;
  int nsite = 0;
  if (!scan_header_int(stream, ntaxa) || !scan_header_int(stream, nsite))
    throw Error(1, "Error reading sequence file");
  if (nsite < 0) fail(1, "seqfile: number of sites %i is negative\n", nsite);
  if (ntaxa <= 0 && nsite > 0) fail(1, "seqfile: no taxa (ntaxa=%i) for nsite=%i sites\n", ntaxa, nsite);
  const std::size_t cells = static_cast<std::size_t>(ntaxa > 0 ? ntaxa : 0) * static_cast<std::size_t>(nsite);
  const long double memory = physical_memory();
  if ((memory > 0 && static_cast<long double>(cells) > memory) || (max_cells > 0 && cells > max_cells) ||
      (nsite == 0 && ntaxa > kMaxTaxaWithoutSites))
    fail_too_large(ntaxa, nsite);
  return SeqHeader{ntaxa, nsite};
}

CodedAlignment read_seq_codes(std::FILE* stream, int threads, std::size_t max_cells) {
  const SeqHeader header = read_seq_header(stream, max_cells);
  return read_seq_blocks(stream, header, threads);
}

CodedAlignment read_seq_blocks(std::FILE* stream, const SeqHeader& header, int threads) {
  CodedAlignment result;
  const int ntaxa = header.ntaxa;
  const int nsite = header.nsite;
  const std::size_t nt = ntaxa > 0 ? static_cast<std::size_t>(ntaxa) : 0;
  const std::size_t ns = static_cast<std::size_t>(nsite);
  const std::size_t cells = nt * ns;  // below 2^62
  result.ntaxa = ntaxa;
  result.nsite = nsite;
  try {
    if (nsite == 0) {
      result.names.assign(nt * kNameStride, '\0');
      return result;
    }
    if (holds_at_least(stream, cells)) {
      result.codes = CodeMatrix(cells);
      result.codes.touch(threads);
      result.names.reserve(nt * kNameStride);
      // A small matrix is coded as it is read; a large one is copied as
      // read and coded afterwards, rows in parallel.
      const bool code_now = threads <= 1 || cells < kCodeWhileReading;
      BlockInput in(stream);
      const ByteCodes codes;
      long long total = 0;
      bool first_block = true;
      while (total < nsite) {
        total += read_block_into(in, ntaxa, nsite, nsite - total, first_block ? &result.names : nullptr,
                                 result.codes.data() + total, ns, code_now ? &codes : nullptr);
        first_block = false;
      }
      if (code_now) return result;
    } else {
      // Too little data for the header (the reading fails on it), or a
      // stream of unknown length: the blocks as read, then the matrix.
      read_blocks_then_assemble(stream, ntaxa, nsite, result.names, [&] {
        result.codes = CodeMatrix(cells);
        return result.codes.data();
      });
    }
  } catch (const std::bad_alloc&) {
    fail_too_large(ntaxa, nsite);
  }
  code_in_place(nt, ns, result.codes.data(), threads);
  return result;
}

}  // namespace lnl
