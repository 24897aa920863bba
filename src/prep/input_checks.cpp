/*
 * Examines inputs and writes warnings to the stream it is given; no function here stops a run or
 * changes the data. missing_data gathers its totals in one pass and warn_missing_data turns them
 * into messages. The count from count_remaining_numbers fits the extra argument of
 * warn_extra_numbers, and grouped formats the large counts in the messages.
 */
#include "prep/input_checks.hpp"

#include <cmath>

#include "formats/alignment.hpp"

namespace lnl::prep {

std::string grouped(long long n) {
  const std::string digits = std::to_string(n < 0 ? -n : n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where the digits still to come are a multiple of three: for 3080 that is at
    // i = 1, with 3 left. The sign is added last, so it is never followed by a comma.
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return n < 0 ? "-" + out : out;
}

// Counts from the current position and consumes what it counts, so the numbers a run needs must be
// read first.
long long count_remaining_numbers(std::FILE* stream) {
  long long n = 0;
  double v;
  while (std::fscanf(stream, "%lf", &v) == 1) ++n;
  return n;
}

void warn_extra_numbers(std::FILE* err, const char* program, const char* role, long long used, long long extra,
                        const std::string& what) {
  // With used = 3080 and extra = 20 the message says 3,100 numbers are held and the first 3,080
  // are used.
  if (extra <= 0) return;
  std::fprintf(err, "%s: warning: %s holds %s numbers; the first %s %s used: %s\n", program, role,
               grouped(used + extra).c_str(), grouped(used).c_str(), used == 1 ? "is" : "are", what.c_str());
}

MissingData missing_data(int ntaxa, int nsite, const std::vector<int>& states) {
  MissingData m;
  // Widened before multiplying, since the number of cells can exceed an int.
  m.cells = static_cast<long long>(ntaxa) * nsite;
  // Row by row, in the order of the matrix.
  std::vector<char> amino_acid(static_cast<std::size_t>(nsite), 0);
  // Starts at 1 because a column counts as gaps only until another code clears it.
  std::vector<char> only_gaps(static_cast<std::size_t>(nsite), 1);
  for (int t = 0; t < ntaxa; ++t) {
    const int* row = states.data() + static_cast<std::size_t>(t) * nsite;
    for (int s = 0; s < nsite; ++s) {
      const int code = row[s];
      if (code < 20)
        amino_acid[static_cast<std::size_t>(s)] = 1;
      else
        ++m.missing;
      // A missing-data code other than the gap clears this flag but leaves amino_acid unset, so
      // such a column counts as without amino acid but not as all gaps.
      if (code != kGapCode) only_gaps[static_cast<std::size_t>(s)] = 0;
    }
  }
  for (int s = 0; s < nsite; ++s) {
    if (!amino_acid[static_cast<std::size_t>(s)]) {
      ++m.sites_without_amino_acid;
      if (only_gaps[static_cast<std::size_t>(s)]) ++m.all_gap_sites;
    }
  }
  return m;
}

void warn_missing_data(std::FILE* err, const char* program, const char* source, const MissingData& m) {
  // Compared in integers, so exactly half stays silent: 50 missing of 100 gives no warning, 51
  // does.
  if (m.cells > 0 && 2 * m.missing > m.cells)
    std::fprintf(err,
                 "%s: warning: %s: %s of its %s cells (%.1f%%) are missing data: gaps, X, ?, and every character "
                 "that is not an uppercase amino-acid letter (lowercase letters too)\n",
                 program, source, grouped(m.missing).c_str(), grouped(m.cells).c_str(),
                 100.0 * static_cast<double>(m.missing) / static_cast<double>(m.cells));
  if (m.sites_without_amino_acid > 0)
    std::fprintf(err, "%s: warning: %s: %s %s no amino acid in any taxon (%s of them only gaps)\n", program, source,
                 grouped(m.sites_without_amino_acid).c_str(), m.sites_without_amino_acid == 1 ? "site holds" : "sites hold",
                 grouped(m.all_gap_sites).c_str());
}

void warn_root_sums(std::FILE* err, const char* program, int ntaxa, int nclass, const std::vector<double>& freqs) {
  const std::size_t nnode = 2 * static_cast<std::size_t>(ntaxa) - 1;
  for (int c = 0; c < nclass; ++c) {
    // The root is the last node of its class. With 3 taxa there are 5 nodes, so the root vector of
    // class 1 starts at (5 + 4) * 20 = 180.
    const std::size_t root = (static_cast<std::size_t>(c) * nnode + nnode - 1) * 20;
    // Stops quietly when the table is too short, rather than reading past its end.
    if (root + 20 > freqs.size()) return;
    double sum = 0.0;
    for (std::size_t a = 0; a < 20; ++a) sum = sum + freqs[root + a];
    // The negated test also reports a sum that is NaN.
    if (!(std::fabs(sum - 1.0) <= 1e-6))
      std::fprintf(err,
                   "%s: warning: freqfile: the root vector of class %d (node %zu) sums to %.10g, not 1; it is used "
                   "as written\n",
                   program, c, nnode - 1, sum);
  }
}

}  // namespace lnl::prep
