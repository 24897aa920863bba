#include "formats/patterns.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

#include "support/parallel.hpp"

namespace lnl {

namespace {

constexpr std::uint64_t kHashMultiplier = 0x9e3779b97f4a7c15ULL;

// Side of the square tiles of the transposition: a 16 x 16 tile of ints
// reads one cache line per row and writes one per column, and touches few
// enough pages for the TLB.
constexpr std::size_t kTile = 16;

template <typename Code>
std::uint64_t hash_step(std::uint64_t h, Code code) {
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
//
// With several threads, groups of rows are gathered in parallel into a
// scratch matrix and then copied to their places: the destinations of
// rows a .. b-1 lie below b*nsite, where the sources of the rows still to
// be gathered start.
template <typename Code>
void compact(std::size_t nt, std::size_t ns, Code* states, const std::vector<std::size_t>& first, int threads) {
  const std::size_t npatt = first.size();
  if (npatt == ns) return;  // every site its own pattern, in place already
  if (threads <= 1 || nt < 2) {
    for (std::size_t t = 0; t < nt; ++t)
      for (std::size_t i = 0; i < npatt; ++i) states[t * npatt + i] = states[t * ns + first[i]];
    return;
  }
  // Rows per group: two per thread, or more up to a scratch of 8 MiB.
  const std::size_t group = std::min(nt, std::max<std::size_t>(2 * static_cast<std::size_t>(threads),
                                                               (std::size_t{8} << 20) / (npatt * sizeof(Code))));
  constexpr std::size_t kPiece = std::size_t{1} << 15;  // patterns per task
  const std::size_t pieces = (npatt + kPiece - 1) / kPiece;
  // Left uninitialised: its pages are first touched by the threads that fill it.
  const std::unique_ptr<Code[]> scratch = std::make_unique_for_overwrite<Code[]>(group * npatt);
  for (std::size_t a = 0; a < nt; a += group) {
    const std::size_t rows = std::min(group, nt - a);
    parallel_for(threads, rows * pieces, [&](std::size_t task) {
      const std::size_t r = task / pieces;
      const std::size_t i0 = task % pieces * kPiece;
      const std::size_t i1 = std::min(npatt, i0 + kPiece);
      const Code* in = states + (a + r) * ns;
      Code* out = scratch.get() + r * npatt;
      for (std::size_t i = i0; i < i1; ++i) out[i] = in[first[i]];
    });
    parallel_for(threads, rows, [&](std::size_t r) {
      std::memcpy(states + (a + r) * npatt, scratch.get() + r * npatt, npatt * sizeof(Code));
    });
  }
}

// Groups the sites by the hash of their columns alone and checks, row by
// row, that every site equals the first site of its group.  All reads run
// along the rows of the taxon-major matrix.  Returns false (having written
// nothing) when two different columns share a hash.
//
// The hashes and the check run on pieces of sites in parallel (each piece
// row by row); the numbering, in site order, runs serially.
template <typename Code>
bool group_by_hash(std::size_t nt, std::size_t ns, const Code* states, int* pattern_count, int* site_to_pattern,
                   std::uint64_t hash_mask, std::vector<std::size_t>& first, int threads) {
  constexpr std::size_t kPiece = 1024;  // sites: their hashes stay in the core's cache
  const std::size_t pieces = (ns + kPiece - 1) / kPiece;
  std::vector<std::uint64_t> hash(ns);
  parallel_for(threads, pieces, [&](std::size_t piece) {
    const std::size_t s0 = piece * kPiece;
    const std::size_t s1 = std::min(ns, s0 + kPiece);
    std::uint64_t* h = hash.data();
    for (std::size_t s = s0; s < s1; ++s) h[s] = 0x2545f4914f6cdd1dULL ^ nt;
    for (std::size_t t = 0; t < nt; ++t) {
      const Code* row = states + t * ns;
      for (std::size_t s = s0; s < s1; ++s) h[s] = hash_step(h[s], row[s]);
    }
    for (std::size_t s = s0; s < s1; ++s) h[s] = hash_finish(h[s]) & hash_mask;
  });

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
  std::vector<char> differ(pieces, 0);
  parallel_for(threads, pieces, [&](std::size_t piece) {
    const std::size_t s0 = piece * kPiece;
    const std::size_t s1 = std::min(ns, s0 + kPiece);
    bool d = false;
    for (std::size_t t = 0; t < nt && !d; ++t) {
      const Code* row = states + t * ns;
      for (std::size_t s = s0; s < s1; ++s) d |= row[s] != row[representative[s]];
    }
    differ[piece] = d;
  });
  for (const char d : differ)
    if (d) return false;
  std::fill(pattern_count, pattern_count + ns, 0);
  for (std::size_t s = 0; s < ns; ++s) {
    pattern_count[pattern[s]] += 1;
    site_to_pattern[s] = pattern[s];
  }
  return true;
}

// The general case: the columns copied site-major, so that each is one
// contiguous run to hash and to compare in full with the candidates.
template <typename Code>
void group_by_column(std::size_t nt, std::size_t ns, const Code* states, int* pattern_count, int* site_to_pattern,
                     std::uint64_t hash_mask, std::vector<std::size_t>& first) {
  std::vector<Code> columns(nt * ns);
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
    const Code* column = columns.data() + s * nt;
    std::uint64_t h = 0x2545f4914f6cdd1dULL ^ nt;
    for (std::size_t t = 0; t < nt; ++t) h = hash_step(h, column[t]);
    h = hash_finish(h) & hash_mask;
    int& slot = table.find(h, pattern_hash, [&](int p) {
      return std::memcmp(columns.data() + first[static_cast<std::size_t>(p)] * nt, column, nt * sizeof(Code)) == 0;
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

template <typename Code>
int compress(int ntaxa, int nsite, Code* states, int* pattern_count, int* site_to_pattern, std::uint64_t hash_mask,
             int threads) {
  if (nsite <= 0) return 0;
  const std::size_t nt = ntaxa > 0 ? static_cast<std::size_t>(ntaxa) : 0;
  const std::size_t ns = static_cast<std::size_t>(nsite);
  // A thread for every million cells at least: fewer cells are not worth
  // starting one.
  threads = threads_for(threads, nt * ns, std::size_t{1} << 20);
  std::vector<std::size_t> first;  // pattern -> the site where it first occurs
  if (!group_by_hash(nt, ns, states, pattern_count, site_to_pattern, hash_mask, first, threads)) {
    first.clear();
    group_by_column(nt, ns, states, pattern_count, site_to_pattern, hash_mask, first);
  }
  compact(nt, ns, states, first, threads);
  return static_cast<int>(first.size());
}

}  // namespace

namespace detail {

int patt_freq_locs_hashed(int ntaxa, int nsite, int* states, int* pattern_count, int* site_to_pattern,
                          std::uint64_t hash_mask) {
  return compress(ntaxa, nsite, states, pattern_count, site_to_pattern, hash_mask, 1);
}

int patt_freq_locs_codes_hashed(int ntaxa, int nsite, std::uint8_t* codes, int* pattern_count, int* site_to_pattern,
                                std::uint64_t hash_mask, int threads) {
  return compress(ntaxa, nsite, codes, pattern_count, site_to_pattern, hash_mask, threads);
}

}  // namespace detail

int patt_freq_locs_codes(int ntaxa, int nsite, std::uint8_t* codes, int* pattern_count, int* site_to_pattern,
                         int threads) {
  return compress(ntaxa, nsite, codes, pattern_count, site_to_pattern, ~std::uint64_t{0}, threads);
}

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
