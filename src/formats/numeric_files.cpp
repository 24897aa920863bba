#include "formats/numeric_files.hpp"

#include <cmath>

#include "support/error.hpp"

namespace lnl {

namespace {

constexpr int kStates = 20;  // amino acids

// Reads `count` numbers as by "%lf" into a vector that grows with what was
// actually read (a huge count cannot allocate more than the file holds).
bool read_numbers(std::FILE* stream, std::size_t count, std::vector<double>& out) {
  out.clear();
  double v;
  for (std::size_t k = 0; k < count; ++k) {
    if (std::fscanf(stream, "%lf", &v) != 1) return false;
    out.push_back(v);
  }
  return true;
}

}  // namespace

std::vector<double> read_node_freq_file(std::FILE* stream, int nclass, int ntaxa) {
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
  if (!(sum > 0.0) || !std::isfinite(sum)) fail(1, "wtfile: the weights must have a positive, finite sum\n");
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
  write_number_rows(stream, nodefreqs, static_cast<long long>(nclass) * (2LL * ntaxa - 1), kStates);
}

void write_weight_file(std::FILE* stream, const double* weights, int nclass) {
  write_number_rows(stream, weights, 1, nclass);
}

}  // namespace lnl
