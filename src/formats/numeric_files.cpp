/*
 * Moves tables of doubles between text streams and vectors. The two file readers pull a count
 * derived from their dimensions through one fscanf loop, and they throw when it falls short; only
 * the weights are then checked and scaled. A separate fast path loads the rest of a regular file
 * at once, parses it in memory and rewinds on any doubt, so that a caller can fall back to fscanf.
 * Both file writers go through one row printer.
 */
#include "formats/numeric_files.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "support/error.hpp"

namespace lnl {

namespace {

constexpr int kStates = 20;  // amino acids

// Reads `count` numbers as by "%lf" into a vector that grows with what was
// actually read (a huge count cannot allocate more than the file holds).
bool read_numbers(std::FILE* stream, std::size_t count, std::vector<double>& out) {
  // On failure out keeps the numbers read so far, and the stream stays where the scan stopped.
  out.clear();
  double v;
  for (std::size_t k = 0; k < count; ++k) {
    if (std::fscanf(stream, "%lf", &v) != 1) return false;
    out.push_back(v);
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// White space as "%lf" skips it (isspace in the C locale).
bool is_number_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The length of the plain decimal number at text[0 ..], 0 when there is
// none up to the next white space or the end.
std::size_t plain_number_length(const char* text, std::size_t size) {
  // "-1.5e3 " gives 6; "1e", "0x10" and "nan" give 0, so a token is taken whole or not at all.
  std::size_t i = 0;
  if (i < size && (text[i] == '+' || text[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < size && is_digit(text[i])) ++i, ++digits;
  if (i < size && text[i] == '.') {
    ++i;
    while (i < size && is_digit(text[i])) ++i, ++digits;
  }
  // Digits on both sides of the point count together: "5." and ".5" pass, "." does not.
  if (digits == 0) return 0;
  if (i < size && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < size && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t exponent = 0;
    while (i < size && is_digit(text[i])) ++i, ++exponent;
    if (exponent == 0) return 0;
  }
  return i == size || is_number_space(text[i]) ? i : 0;
}

}  // namespace

bool read_plain_numbers(std::FILE* stream, std::size_t count, std::vector<double>& values, long long& extra) {
  struct stat st;
  const long start = std::ftell(stream);
  // Nothing has been consumed yet, so these exits need no rewind.
  if (start < 0 || ::fstat(::fileno(stream), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < start) return false;
  const std::size_t size = static_cast<std::size_t>(st.st_size - start);
  std::vector<char> text(size);
  const auto back = [&] {
    std::clearerr(stream);
    std::fseek(stream, start, SEEK_SET);
    return false;
  };
  if (size > 0 && std::fread(text.data(), 1, size, stream) != size) return back();
  if (std::fgetc(stream) != EOF) return back();  // the file grew meanwhile
  std::vector<double> read;
  // Numbers need a separator between them, so size bytes hold at most size / 2 + 1 of them ("1 2
  // 3": 5 bytes, 3 numbers). This bounds the reservation when count is huge.
  read.reserve(std::min(count, size / 2 + 1));
  long long more = 0;
  const char* p = text.data();
  const char* const end = p + size;
  while (p < end) {
    if (is_number_space(*p)) {
      ++p;
      continue;
    }
    const std::size_t length = plain_number_length(p, static_cast<std::size_t>(end - p));
    if (length == 0) return back();
    // Correctly rounded, as strtod (behind "%lf") rounds; from_chars takes
    // no leading plus.
    const char* first = *p == '+' ? p + 1 : p;
    double v = 0.0;
    const std::from_chars_result r = std::from_chars(first, p + length, v);
    // A value out of range, such as 1e999, also goes back to the caller's fscanf.
    if (r.ec != std::errc() || r.ptr != p + length || !std::isfinite(v)) return back();
    if (read.size() < count) {
      read.push_back(v);
    } else {
      // Surplus numbers are still parsed in full, so a bad token after the first count rejects the
      // file too.
      ++more;
    }
    p += length;
  }
  // values and extra are assigned only past this point; a failed call leaves them untouched.
  if (read.size() < count) return back();
  values = std::move(read);
  extra = more;
  return true;
}

std::vector<double> read_node_freq_file(std::FILE* stream, int nclass, int ntaxa) {
  // With 4 taxa and 2 classes: 7 nodes, 2 * 7 * 20 = 280 numbers. A dimension of 0 or less gives
  // count 0 and an empty result.
  const std::size_t nnode = ntaxa > 0 ? 2 * static_cast<std::size_t>(ntaxa) - 1 : 0;
  const std::size_t count = (nclass > 0 ? static_cast<std::size_t>(nclass) : 0) * nnode * kStates;
  std::vector<double> freqs;
  if (!read_numbers(stream, count, freqs)) fail(1, "freqfile does not have enough entries nclass=%i\n", nclass);
  return freqs;
}

std::vector<double> read_weight_file(std::FILE* stream, int nclass) {
  std::vector<double> w;
  const std::size_t count = nclass > 0 ? static_cast<std::size_t>(nclass) : 0;
  if (!read_numbers(stream, count, w)) fail(1, "Need %i entries in weightfile\n", nclass);
  double sum = 0.0;
  for (std::size_t c = 0; c < count; ++c) {
    if (!std::isfinite(w[c]) || w[c] < 0.0)
      fail(1, "wtfile: weight of class %zu is %g; weights must be finite and not negative\n", c, w[c]);
    sum = sum + w[c];
  }
  // Reached with sum 0 when all weights are 0 or nclass is not positive; finite weights can still
  // add up to infinity.
  if (!(sum > 0.0) || !std::isfinite(sum)) fail(1, "wtfile: the weights must have a positive, finite sum\n");
  // Weights 1 and 3 become 0.25 and 0.75.
  for (double& x : w) x = x / sum;
  return w;
}

void write_number_rows(std::FILE* stream, const double* values, long long rows, int columns) {
  for (long long r = 0; r < rows; ++r) {
    for (int k = 0; k < columns; ++k)
      std::fprintf(stream, k == 0 ? "%.17g" : " %.17g", values[r * columns + k]);
    std::fputc('\n', stream);
  }
}

void write_node_freq_file(std::FILE* stream, const double* nodefreqs, int nclass, int ntaxa) {
  // Widened before multiplying, so that the row count is not computed in int.
  write_number_rows(stream, nodefreqs, static_cast<long long>(nclass) * (2LL * ntaxa - 1), kStates);
}

void write_weight_file(std::FILE* stream, const double* weights, int nclass) {
  write_number_rows(stream, weights, 1, nclass);
}

}  // namespace lnl
