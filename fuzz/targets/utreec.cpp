/*
 * Reads a tree table with read_utreec for a number of taxa taken from the first argument, and
 * checks that the reader stays within the table. A complete table goes through check_utreec, and
 * one that is accepted must also pass check_table and survive printing by pr_utreec and parsing.
 */
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "formats/utreec.hpp"
#include "fuzz/fuzz_support.hpp"
#include "fuzz/targets.hpp"

namespace lnl::fuzz {

namespace {

// The caller allocates the table from a known ntaxa.
constexpr long kMaxTaxa = 100000;

}  // namespace

void utreec_target(std::string_view input) {
  const SplitInput split = split_input(input);
  if (split.args.empty() || split.sections.empty()) return;
  const long n = std::strtol(split.args[0].c_str(), nullptr, 10);
  if (n < 1 || n > kMaxTaxa) return;
  const int ntaxa = static_cast<int>(n);
  const std::size_t needed = 4 * static_cast<std::size_t>(ntaxa - 1);
  // The extra last element is a sentinel: 3 taxa need 8 numbers, so element 8 must still be
  // 12345.0 after the reading.
  std::vector<double> table(needed + 1, 12345.0);
  InputFile in(split.sections[0]);
  const int read = read_utreec(in.get(), ntaxa, table.data());
  if (read < 0 || static_cast<std::size_t>(read) > needed) finding("read %i numbers of %zu", read, needed);
  if (table[needed] != 12345.0) finding("read_utreec wrote past the table");
  if (static_cast<std::size_t>(read) < needed) return;  // the callers report a short table
  try {
    check_utreec(ntaxa, table.data(), "utreecfile");
  } catch (const Error& e) {
    check_error(e);
    // rfind with position 0 matches only at the start, so this is a prefix test.
    if (e.message().rfind("utreecfile: ", 0) != 0) finding("message does not name the file: %s", e.message().c_str());
    return;
  }
  check_table(ntaxa, table.data(), false, "check_utreec");

  OutputCapture out;
  pr_utreec(out.get(), ntaxa, table.data());
  std::vector<double> printed;
  if (!parse_table(out.text(), printed)) finding("pr_utreec output is not a table: %s", out.text().c_str());
  if (printed.size() != needed) finding("pr_utreec printed %zu numbers of %zu", printed.size(), needed);
  // Only the two children of each row are compared, cut to whole numbers: one stored as 2.7 must
  // print as 2. The lengths are left out.
  for (std::size_t k = 0; k < needed; k += 4)
    for (std::size_t f = 0; f < 2; ++f)
      if (printed[k + f] != std::trunc(table[k + f])) finding("row %zu printed child %g as %g", k / 4, table[k + f], printed[k + f]);
}

}  // namespace lnl::fuzz
