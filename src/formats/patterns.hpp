// Site-pattern compression: the distinct columns of an alignment, numbered in
// order of first occurrence, with their counts and the map from sites.
#pragma once

#include <cstdint>
#include <vector>

namespace lnl {

// states: ntaxa x nsite codes, taxon-major, on entry; on return its first
// ntaxa*npatt ints hold the patterns, taxon-major with stride npatt (taxon t
// of pattern i at t*npatt + i).  pattern_count and site_to_pattern have nsite
// entries each: pattern_count[i] is the number of sites showing pattern i
// (0 from npatt on), site_to_pattern[s] the pattern of site s.  Returns npatt.
// With nsite <= 0 it returns 0 and writes nothing.  Columns are looked up by
// hashing, so the work is linear in ntaxa*nsite.
int patt_freq_locs(int ntaxa, int nsite, int* states, int* pattern_count, int* site_to_pattern);

// The missing data of an alignment before compression: the cells holding
// a code of 20 or more, the sites where every taxon does, and of those the
// sites of gaps ('-', code 21) only.
struct MissingCensus {
  long long missing = 0;
  int sites_without_amino_acid = 0;
  int all_gap_sites = 0;
};

// patt_freq_locs on one-byte codes (CodedAlignment::codes), with the same
// numbering, counts, map and layout, on up to `threads` threads (the
// result does not depend on their number).  With `census`, also the
// missing-data figures of the codes as given, counted on the way.
int patt_freq_locs_codes(int ntaxa, int nsite, std::uint8_t* codes, int* pattern_count, int* site_to_pattern,
                         int threads = 1, MissingCensus* census = nullptr);

struct SitePatterns {
  int npatt = 0;
  std::vector<int> pattern_count;    // nsite entries
  std::vector<int> site_to_pattern;  // nsite entries
};

// Allocates the two arrays (nsite ints each) and runs patt_freq_locs on
// states (ntaxa*nsite ints), in place.
SitePatterns make_site_patterns(int ntaxa, int nsite, int* states);

namespace detail {
// patt_freq_locs with the column hashes narrowed by hash_mask: with a narrow
// mask different columns share hashes, which tests use to exercise the
// comparison of full columns.  The result does not depend on the mask.
int patt_freq_locs_hashed(int ntaxa, int nsite, int* states, int* pattern_count, int* site_to_pattern,
                          std::uint64_t hash_mask);
int patt_freq_locs_codes_hashed(int ntaxa, int nsite, std::uint8_t* codes, int* pattern_count, int* site_to_pattern,
                                std::uint64_t hash_mask, int threads, MissingCensus* census = nullptr);
}  // namespace detail

}  // namespace lnl
