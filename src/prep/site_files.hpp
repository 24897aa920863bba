// Site log-likelihood files (raw native-endian doubles, one per site, as
// lnlprof -l writes them) turned into text tables.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace lnl::prep {

struct SiteColumn {
  std::string label;
  std::vector<double> lnl;
};

// Reads a raw site file.  Throws lnl::Error(1, ...) when it cannot be read
// or its size is not a whole number of 8-byte doubles.
std::vector<double> read_site_file(const std::string& path);

// Throws lnl::Error(1, ...) unless every column has the first one's number
// of sites (at least one).
void check_same_sites(const std::vector<SiteColumn>& columns);

// Tab-separated: a header line "site" and the labels, then one line per
// site: its number from 1, then every column's value ("%.17g").
void write_site_table(std::FILE* out, const std::vector<SiteColumn>& columns);

// The layout of PUZZLE's site-likelihood files, which tree-test programs
// (CONSEL's makermt --puzzle) read: a line "ntrees nsites", then per column
// its label and its nsites values ("%.17g") on one line.
void write_puzzle_sites(std::FILE* out, const std::vector<SiteColumn>& columns);

}  // namespace lnl::prep
