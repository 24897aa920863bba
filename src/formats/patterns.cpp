#include "formats/patterns.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace lnl {

namespace {

// Side of the square tiles of the transposition (keeps both the rows read
// and the columns written in cache).
constexpr std::size_t kTile = 64;

std::uint64_t mix_finish(std::uint64_t h) {
  h ^= h >> 30;
  h *= 0xbf58476d1ce4e5b9ULL;
  h ^= h >> 27;
  h *= 0x94d049bb133111ebULL;
  h ^= h >> 31;
  return h;
}

std::uint64_t hash_column(const int* column, std::size_t n) {
  std::uint64_t h = 0x9e3779b97f4a7c15ULL ^ n;
  for (std::size_t i = 0; i < n; ++i) {
    h = (h << 7 | h >> 57) ^ static_cast<std::uint32_t>(column[i]);
    h *= 0x9e3779b97f4a7c15ULL;
  }
  return mix_finish(h);
}

}  // namespace

int patt_freq_locs(int ntaxa, int nsite, int* states, int* pattern_count, int* site_to_pattern) {
  if (nsite <= 0) return 0;
  const std::size_t nt = ntaxa > 0 ? static_cast<std::size_t>(ntaxa) : 0;
  const std::size_t ns = static_cast<std::size_t>(nsite);

  // Scratch store of the columns, site-major, so that a column is one
  // contiguous run of ntaxa codes to hash and compare.
  std::vector<int> columns(nt * ns);
  for (std::size_t t0 = 0; t0 < nt; t0 += kTile) {
    const std::size_t t1 = std::min(nt, t0 + kTile);
    for (std::size_t s0 = 0; s0 < ns; s0 += kTile) {
      const std::size_t s1 = std::min(ns, s0 + kTile);
      for (std::size_t t = t0; t < t1; ++t)
        for (std::size_t s = s0; s < s1; ++s) columns[s * nt + t] = states[t * ns + s];
    }
  }

  // Open addressing over the patterns found so far; a pattern is found by
  // its hash and confirmed by comparing every code, so the numbering is the
  // one of a scan over the patterns in order.
  std::size_t capacity = 16;
  while (capacity < 2 * ns) capacity *= 2;
  const std::size_t mask = capacity - 1;
  std::vector<int> slots(capacity, -1);
  std::vector<std::uint64_t> pattern_hash;
  std::vector<std::size_t> first_site;  // pattern -> the site where it first occurs

  std::fill(pattern_count, pattern_count + ns, 0);
  for (std::size_t s = 0; s < ns; ++s) {
    const int* column = columns.data() + s * nt;
    const std::uint64_t h = hash_column(column, nt);
    std::size_t slot = h & mask;
    int pattern = -1;
    for (; slots[slot] >= 0; slot = (slot + 1) & mask) {
      const int candidate = slots[slot];
      if (pattern_hash[candidate] == h &&
          std::memcmp(columns.data() + first_site[candidate] * nt, column, nt * sizeof(int)) == 0) {
        pattern = candidate;
        break;
      }
    }
    if (pattern < 0) {
      pattern = static_cast<int>(first_site.size());
      slots[slot] = pattern;
      pattern_hash.push_back(h);
      first_site.push_back(s);
    }
    pattern_count[pattern] += 1;
    site_to_pattern[s] = pattern;
  }

  // Compaction in place: the code of taxon t in pattern i moves from
  // t*nsite + first_site[i] to t*npatt + i.  Since npatt <= nsite and
  // first_site[i] >= i, every destination is at or below its source and
  // above every destination written before, so no source is overwritten
  // before it is read.
  const std::size_t npatt = first_site.size();
  for (std::size_t t = 0; t < nt; ++t)
    for (std::size_t i = 0; i < npatt; ++i) states[t * npatt + i] = states[t * ns + first_site[i]];
  return static_cast<int>(npatt);
}

SitePatterns make_site_patterns(int ntaxa, int nsite, int* states) {
  SitePatterns result;
  if (nsite <= 0) return result;
  result.pattern_count.resize(static_cast<std::size_t>(nsite));
  result.site_to_pattern.resize(static_cast<std::size_t>(nsite));
  result.npatt = patt_freq_locs(ntaxa, nsite, states, result.pattern_count.data(), result.site_to_pattern.data());
  return result;
}

}  // namespace lnl
