/*
 * Loads per-site values from binary files and prints several such columns as text. The two writers
 * need check_same_sites to have passed first: they take the site count from columns[0], and
 * write_site_table indexes all columns up to that count without a bounds test.
 */
#include "prep/site_files.hpp"

#include <cstring>

#include "prep/sequences.hpp"
#include "support/error.hpp"

namespace lnl::prep {

std::vector<double> read_site_file(const std::string& path) {
  const std::string bytes = read_text_file("lnlsites", path);
  if (bytes.size() % sizeof(double) != 0)
    fail(1, "lnlsites: %s holds %zu bytes, not a whole number of 8-byte values\n", path.c_str(), bytes.size());
  std::vector<double> values(bytes.size() / sizeof(double));
  // Copying the bytes avoids reading doubles in place from a char buffer, which need not be
  // aligned for them. A 24-byte file gives 3 values, an empty one an empty vector.
  if (!values.empty()) std::memcpy(values.data(), bytes.data(), bytes.size());
  return values;
}

void check_same_sites(const std::vector<SiteColumn>& columns) {
  if (columns.empty()) fail(1, "lnlsites: no site files given\n");
  // Testing the first column is enough, as the loop holds the others to its length.
  if (columns[0].lnl.empty()) fail(1, "lnlsites: %s holds no sites\n", columns[0].label.c_str());
  for (const SiteColumn& c : columns) {
    if (c.lnl.size() != columns[0].lnl.size())
      fail(1, "lnlsites: %s holds %zu sites, %s holds %zu; the files must come from the same alignment\n",
           c.label.c_str(), c.lnl.size(), columns[0].label.c_str(), columns[0].lnl.size());
  }
}

void write_site_table(std::FILE* out, const std::vector<SiteColumn>& columns) {
  std::fputs("site", out);
  for (const SiteColumn& c : columns) std::fprintf(out, "\t%s", c.label.c_str());
  std::fputc('\n', out);
  for (std::size_t s = 0; s < columns[0].lnl.size(); ++s) {
    std::fprintf(out, "%zu", s + 1);
    // 17 significant digits let a reader recover the exact double.
    for (const SiteColumn& c : columns) std::fprintf(out, "\t%.17g", c.lnl[s]);
    std::fputc('\n', out);
  }
}

void write_puzzle_sites(std::FILE* out, const std::vector<SiteColumn>& columns) {
  std::fprintf(out, "%zu %zu\n", columns.size(), columns[0].lnl.size());
  for (const SiteColumn& c : columns) {
    std::fputs(c.label.c_str(), out);
    for (double x : c.lnl) std::fprintf(out, " %.17g", x);
    std::fputc('\n', out);
  }
}

}  // namespace lnl::prep
