#include "formats/patterns.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

#include "formats/alignment.hpp"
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

// Open addressing from a hash to the first entry that carries it (each
// slot keeps the hash beside its entry: one look per probe).
class FirstByHash {
 public:
  explicit FirstByHash(std::size_t n) {
    std::size_t capacity = 16;
    while (capacity < 2 * n) capacity *= 2;
    mask_ = capacity - 1;
    slots_.assign(capacity, Slot{});
  }
  // The entry of the slot of hash h for which same(entry) is true, or that
  // of the free slot where such an entry belongs (-1); a new entry is
  // written through the reference, and its hash with it.
  template <class Same>
  int& find(std::uint64_t h, Same same) {
    std::size_t slot = h & mask_;
    while (slots_[slot].entry >= 0 && !(slots_[slot].hash == h && same(slots_[slot].entry)))
      slot = (slot + 1) & mask_;
    slots_[slot].hash = h;
    return slots_[slot].entry;
  }
  // Asks for the first slot of hash h ahead of its find.
  void prefetch(std::uint64_t h) const { __builtin_prefetch(&slots_[h & mask_]); }

 private:
  struct Slot {
    std::uint64_t hash = 0;
    int entry = -1;
  };
  std::size_t mask_ = 0;
  std::vector<Slot> slots_;
};

// Moves the first occurrence of every pattern into the taxon-major pattern
// layout: the code of taxon t in pattern i moves from t*nsite + first[i] to
// t*npatt + i.  First every row is compacted within itself (rows in
// parallel): first[i] >= i and first is increasing, so a forward copy reads
// every source before it is overwritten; runs of consecutive sites move as
// one block.  Then the rows move down to their places in row order: row t
// goes to t*npatt, below its own start t*nsite and at or after the end of
// row t - 1's place, so that no row is overwritten before it has moved.
template <typename Code>
void compact(std::size_t nt, std::size_t ns, Code* states, const std::vector<std::size_t>& first, int threads) {
  const std::size_t npatt = first.size();
  if (npatt == ns) return;  // every site its own pattern, in place already
  struct Run {
    std::size_t to, from, length;
  };
  std::vector<Run> runs;
  for (std::size_t i = 0; i < npatt; ++i) {
    if (!runs.empty() && runs.back().from + runs.back().length == first[i]) {
      ++runs.back().length;
    } else {
      runs.push_back(Run{i, first[i], 1});
    }
  }
  // Block moves pay off from a few sites a run on; a thread pays off from
  // some 16 MiB of moves on.
  const bool by_runs = runs.size() * 4 <= npatt;
  threads = threads_for(threads, nt * npatt * sizeof(Code), std::size_t{16} << 20);
  parallel_for(threads, nt, [&](std::size_t t) {
    Code* row = states + t * ns;
    if (by_runs) {
      for (const Run& r : runs)
        if (r.to != r.from) std::memmove(row + r.to, row + r.from, r.length * sizeof(Code));
    } else {
      for (std::size_t i = 0; i < npatt; ++i) row[i] = row[first[i]];
    }
  });
  for (std::size_t t = 1; t < nt; ++t) std::memmove(states + t * npatt, states + t * ns, npatt * sizeof(Code));
}

// The missing-data figures of a piece of sites, counted with the hashes.
struct CensusPiece {
  long long missing = 0;
  int without_amino_acid = 0;
  int only_gaps = 0;
};

// The hashes of sites s0 .. s1 - 1 (at most kHashPiece), row by row; with
// a census also the piece's missing-data figures.
constexpr std::size_t kHashPiece = 1024;  // sites: their hashes stay in the core's cache

template <bool kCensus, typename Code>
void hash_piece(std::size_t nt, std::size_t ns, const Code* states, std::size_t s0, std::size_t s1,
                std::uint64_t hash_mask, std::uint64_t* h, CensusPiece* census) {
  const std::size_t len = s1 - s0;
  std::uint32_t missing[kCensus ? kHashPiece : 1];
  std::uint8_t gaps[kCensus ? kHashPiece : 1];
  for (std::size_t i = 0; i < len; ++i) h[s0 + i] = 0x2545f4914f6cdd1dULL ^ nt;
  if constexpr (kCensus) {
    std::fill(missing, missing + len, 0u);
    std::fill(gaps, gaps + len, std::uint8_t{1});
  }
  std::size_t t = 0;
  std::uint64_t* hp = h + s0;
  if constexpr (sizeof(Code) == 1) {
    // Byte codes four rows at a time: one step for the four bytes of a
    // site in those rows.
    for (; t + 4 <= nt; t += 4) {
      const Code* r0 = states + t * ns + s0;
      const Code* r1 = r0 + ns;
      const Code* r2 = r1 + ns;
      const Code* r3 = r2 + ns;
      for (std::size_t i = 0; i < len; ++i)
        hp[i] = hash_step(hp[i], static_cast<std::uint32_t>(r0[i]) | static_cast<std::uint32_t>(r1[i]) << 8 |
                                     static_cast<std::uint32_t>(r2[i]) << 16 | static_cast<std::uint32_t>(r3[i]) << 24);
    }
  }
  for (; t < nt; ++t) {
    const Code* row = states + t * ns + s0;
    for (std::size_t i = 0; i < len; ++i) hp[i] = hash_step(hp[i], row[i]);
  }
  if constexpr (kCensus) {
    for (t = 0; t < nt; ++t) {
      const Code* row = states + t * ns + s0;
      for (std::size_t i = 0; i < len; ++i) {
        missing[i] += row[i] >= 20;
        gaps[i] &= row[i] == kGapCode;
      }
    }
  }
  for (std::size_t i = 0; i < len; ++i) h[s0 + i] = hash_finish(h[s0 + i]) & hash_mask;
  if constexpr (kCensus) {
    CensusPiece c;
    for (std::size_t i = 0; i < len; ++i) {
      c.missing += missing[i];
      if (missing[i] == nt) {
        ++c.without_amino_acid;
        c.only_gaps += gaps[i];
      }
    }
    *census = c;
  }
}

// Groups the sites by the hash of their columns alone and checks, row by
// row, that every site equals the first site of its group (sites that are
// the first of their group need no check).  All reads run along the rows of
// the taxon-major matrix.  Returns false (having written nothing) when two
// different columns share a hash.  With `census`, the missing-data figures
// are counted on the way (whatever the result).
//
// The hashes and the check run on pieces of sites in parallel (each piece
// row by row); the numbering, in site order, runs serially.
template <typename Code>
bool group_by_hash(std::size_t nt, std::size_t ns, const Code* states, int* pattern_count, int* site_to_pattern,
                   std::uint64_t hash_mask, std::vector<std::size_t>& first, int threads, MissingCensus* census) {
  const std::size_t pieces = (ns + kHashPiece - 1) / kHashPiece;
  std::vector<std::uint64_t> hash(ns);
  std::vector<CensusPiece> parts(census != nullptr ? pieces : 0);
  parallel_for(threads, pieces, [&](std::size_t piece) {
    const std::size_t s0 = piece * kHashPiece;
    const std::size_t s1 = std::min(ns, s0 + kHashPiece);
    if (census != nullptr) {
      hash_piece<true>(nt, ns, states, s0, s1, hash_mask, hash.data(), &parts[piece]);
    } else {
      hash_piece<false>(nt, ns, states, s0, s1, hash_mask, hash.data(), nullptr);
    }
  });
  if (census != nullptr) {
    MissingCensus m;
    for (const CensusPiece& c : parts) {
      m.missing += c.missing;
      m.sites_without_amino_acid += c.without_amino_acid;
      m.all_gap_sites += c.only_gaps;
    }
    *census = m;
  }

  std::vector<int> pattern(ns);
  FirstByHash table(ns);
  // Every site that repeats an earlier site's hash, and that earlier site.
  std::vector<std::size_t> repeat, earlier;
  constexpr std::size_t kAhead = 16;
  for (std::size_t s = 0; s < ns; ++s) {
    if (s + kAhead < ns) table.prefetch(hash[s + kAhead]);
    int& slot = table.find(hash[s], [](int) { return true; });
    if (slot < 0) {
      slot = static_cast<int>(first.size());
      first.push_back(s);
    } else {
      repeat.push_back(s);
      earlier.push_back(first[static_cast<std::size_t>(slot)]);
    }
    pattern[s] = slot;
  }
  constexpr std::size_t kCheckPiece = 4096;  // repeated sites per task
  const std::size_t checks = (repeat.size() + kCheckPiece - 1) / kCheckPiece;
  std::vector<char> differ(checks, 0);
  parallel_for(threads, checks, [&](std::size_t piece) {
    const std::size_t j0 = piece * kCheckPiece;
    const std::size_t j1 = std::min(repeat.size(), j0 + kCheckPiece);
    const std::size_t* a = repeat.data();
    const std::size_t* b = earlier.data();
    bool d = false;
    for (std::size_t t = 0; t < nt && !d; ++t) {
      const Code* row = states + t * ns;
      for (std::size_t j = j0; j < j1; ++j) d |= row[a[j]] != row[b[j]];
    }
    differ[piece] = d;
  });
  for (const char d : differ)
    if (d) {
      first.clear();
      return false;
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
  FirstByHash table(ns);
  std::fill(pattern_count, pattern_count + ns, 0);
  for (std::size_t s = 0; s < ns; ++s) {
    const Code* column = columns.data() + s * nt;
    std::uint64_t h = 0x2545f4914f6cdd1dULL ^ nt;
    for (std::size_t t = 0; t < nt; ++t) h = hash_step(h, column[t]);
    h = hash_finish(h) & hash_mask;
    int& slot = table.find(h, [&](int p) {
      return std::memcmp(columns.data() + first[static_cast<std::size_t>(p)] * nt, column, nt * sizeof(Code)) == 0;
    });
    if (slot < 0) {
      slot = static_cast<int>(first.size());
      first.push_back(s);
    }
    pattern_count[slot] += 1;
    site_to_pattern[s] = slot;
  }
}

template <typename Code>
int compress(int ntaxa, int nsite, Code* states, int* pattern_count, int* site_to_pattern, std::uint64_t hash_mask,
             int threads, MissingCensus* census) {
  if (census != nullptr) *census = MissingCensus();
  if (nsite <= 0) return 0;
  const std::size_t nt = ntaxa > 0 ? static_cast<std::size_t>(ntaxa) : 0;
  const std::size_t ns = static_cast<std::size_t>(nsite);
  // A thread for every million cells at least: fewer cells are not worth
  // starting one.
  threads = threads_for(threads, nt * ns, std::size_t{1} << 20);
  std::vector<std::size_t> first;  // pattern -> the site where it first occurs
  if (!group_by_hash(nt, ns, states, pattern_count, site_to_pattern, hash_mask, first, threads, census)) {
    group_by_column(nt, ns, states, pattern_count, site_to_pattern, hash_mask, first);
  }
  compact(nt, ns, states, first, threads);
  return static_cast<int>(first.size());
}

}  // namespace

namespace detail {

int patt_freq_locs_hashed(int ntaxa, int nsite, int* states, int* pattern_count, int* site_to_pattern,
                          std::uint64_t hash_mask) {
  return compress(ntaxa, nsite, states, pattern_count, site_to_pattern, hash_mask, 1, nullptr);
}

int patt_freq_locs_codes_hashed(int ntaxa, int nsite, std::uint8_t* codes, int* pattern_count, int* site_to_pattern,
                                std::uint64_t hash_mask, int threads, MissingCensus* census) {
  return compress(ntaxa, nsite, codes, pattern_count, site_to_pattern, hash_mask, threads, census);
}

}  // namespace detail

int patt_freq_locs_codes(int ntaxa, int nsite, std::uint8_t* codes, int* pattern_count, int* site_to_pattern,
                         int threads, MissingCensus* census) {
  return compress(ntaxa, nsite, codes, pattern_count, site_to_pattern, ~std::uint64_t{0}, threads, census);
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
