#include "formats/patterns.hpp"

#include <algorithm>
#include <cstring>

namespace lnl {

namespace {

constexpr std::uint64_t kHashMultiplier = 0x9e3779b97f4a7c15ULL;

// Side of the square tiles of the transposition: a 16 x 16 tile of ints
// reads one cache line per row and writes one per column, and touches few
// enough pages for the TLB.
constexpr std::size_t kTile = 16;

std::uint64_t hash_step(std::uint64_t h, int code) {
  h = (h << 7 | h >> 57) ^ static_cast<std::uint32_t>(code);
  return h * kHashMultiplier;
}

std::uint64_t hash_finish(std::uint64_t h) {
  h ^= h >> 30;
  h *= 0xbf58476d1ce4e5b9ULL;
  h ^= h >> 27;
  h *= 0x94d049bb133111ebULL;
  h ^= h >> 31;
  return h;
}

// Open addressing from a hash to the first entry that carries it.
class FirstByHash {
 public:
  explicit FirstByHash(std::size_t n) {
    std::size_t capacity = 16;
    while (capacity < 2 * n) capacity *= 2;
    mask_ = capacity - 1;
    slots_.assign(capacity, -1);
  }
  // The slot of hash h holding an entry for which same(entry) is true, or the
  // free slot where such an entry belongs.
  template <class Same>
  int& find(std::uint64_t h, const std::vector<std::uint64_t>& hash_of, Same same) {
    std::size_t slot = h & mask_;
    while (slots_[slot] >= 0 && !(hash_of[static_cast<std::size_t>(slots_[slot])] == h && same(slots_[slot])))
      slot = (slot + 1) & mask_;
    return slots_[slot];
  }

 private:
  std::size_t mask_ = 0;
  std::vector<int> slots_;
};

// Moves the first occurrence of every pattern into the taxon-major pattern
// layout.  The code of taxon t in pattern i moves from t*nsite + first[i] to
// t*npatt + i; since npatt <= nsite and first[i] >= i, every destination is
// at or below its source and above every destination written before it, so
// no source is overwritten before it is read.
void compact(std::size_t nt, std::size_t ns, int* states, const std::vector<std::size_t>& first) {
  const std::size_t npatt = first.size();
  for (std::size_t t = 0; t < nt; ++t)
    for (std::size_t i = 0; i < npatt; ++i) states[t * npatt + i] = states[t * ns + first[i]];
}

// Groups the sites by the hash of their columns alone and checks, row by
// row, that every site equals the first site of its group.  All reads run
// along the rows of the taxon-major matrix.  Returns false (having written
// nothing) when two different columns share a hash.
bool group_by_hash(std::size_t nt, std::size_t ns, int* states, int* pattern_count, int* site_to_pattern,
                   std::uint64_t hash_mask, std::vector<std::size_t>& first) {
  std::vector<std::uint64_t> hash(ns, 0x2545f4914f6cdd1dULL ^ nt);
  for (std::size_t t = 0; t < nt; ++t) {
    const int* row = states + t * ns;
    for (std::size_t s = 0; s < ns; ++s) hash[s] = hash_step(hash[s], row[s]);
  }
  for (std::uint64_t& h : hash) h = hash_finish(h) & hash_mask;

  std::vector<int> pattern(ns);
  std::vector<std::uint64_t> pattern_hash;
  FirstByHash table(ns);
  for (std::size_t s = 0; s < ns; ++s) {
    int& slot = table.find(hash[s], pattern_hash, [](int) { return true; });
    if (slot < 0) {
      slot = static_cast<int>(first.size());
      first.push_back(s);
      pattern_hash.push_back(hash[s]);
    }
    pattern[s] = slot;
  }
  std::vector<std::size_t> representative(ns);  // the first site of each site's group
  for (std::size_t s = 0; s < ns; ++s) representative[s] = first[static_cast<std::size_t>(pattern[s])];
  for (std::size_t t = 0; t < nt; ++t) {
    const int* row = states + t * ns;
    bool differ = false;
    for (std::size_t s = 0; s < ns; ++s) differ |= row[s] != row[representative[s]];
    if (differ) return false;
  }
  std::fill(pattern_count, pattern_count + ns, 0);
  for (std::size_t s = 0; s < ns; ++s) {
    pattern_count[pattern[s]] += 1;
    site_to_pattern[s] = pattern[s];
  }
  return true;
}

// The general case: the columns copied site-major, so that each is one
// contiguous run to hash and to compare in full with the candidates.
void group_by_column(std::size_t nt, std::size_t ns, const int* states, int* pattern_count, int* site_to_pattern,
                     std::uint64_t hash_mask, std::vector<std::size_t>& first) {
  std::vector<int> columns(nt * ns);
  for (std::size_t t0 = 0; t0 < nt; t0 += kTile) {
    const std::size_t t1 = std::min(nt, t0 + kTile);
    for (std::size_t s0 = 0; s0 < ns; s0 += kTile) {
      const std::size_t s1 = std::min(ns, s0 + kTile);
      for (std::size_t t = t0; t < t1; ++t)
        for (std::size_t s = s0; s < s1; ++s) columns[s * nt + t] = states[t * ns + s];
    }
  }
  std::vector<std::uint64_t> pattern_hash;
  FirstByHash table(ns);
  std::fill(pattern_count, pattern_count + ns, 0);
  for (std::size_t s = 0; s < ns; ++s) {
    const int* column = columns.data() + s * nt;
    std::uint64_t h = 0x2545f4914f6cdd1dULL ^ nt;
    for (std::size_t t = 0; t < nt; ++t) h = hash_step(h, column[t]);
    h = hash_finish(h) & hash_mask;
    int& slot = table.find(h, pattern_hash, [&](int p) {
      return std::memcmp(columns.data() + first[static_cast<std::size_t>(p)] * nt, column, nt * sizeof(int)) == 0;
    });
    if (slot < 0) {
      slot = static_cast<int>(first.size());
      first.push_back(s);
      pattern_hash.push_back(h);
    }
    pattern_count[slot] += 1;
    site_to_pattern[s] = slot;
  }
}

}  // namespace

namespace detail {

int patt_freq_locs_hashed(int ntaxa, int nsite, int* states, int* pattern_count, int* site_to_pattern,
                          std::uint64_t hash_mask) {
  if (nsite <= 0) return 0;
  const std::size_t nt = ntaxa > 0 ? static_cast<std::size_t>(ntaxa) : 0;
  const std::size_t ns = static_cast<std::size_t>(nsite);
  std::vector<std::size_t> first;  // pattern -> the site where it first occurs
  if (!group_by_hash(nt, ns, states, pattern_count, site_to_pattern, hash_mask, first)) {
    first.clear();
    group_by_column(nt, ns, states, pattern_count, site_to_pattern, hash_mask, first);
  }
  compact(nt, ns, states, first);
  return static_cast<int>(first.size());
}

}  // namespace detail

int patt_freq_locs(int ntaxa, int nsite, int* states, int* pattern_count, int* site_to_pattern) {
  return detail::patt_freq_locs_hashed(ntaxa, nsite, states, pattern_count, site_to_pattern, ~std::uint64_t{0});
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
