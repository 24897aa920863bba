/*
 * Checks the compression of alignment columns into distinct patterns: how many there are, how
 * often each occurs, which pattern each site maps to, and the compacted state matrix. compress()
 * runs the tested code on its own copy of a taxon-major matrix, and linear_scan() fills the same
 * Result by a slow, direct method. The small cases spell out expected values by hand, while the
 * random test requires both routes to agree under full, narrowed and constant hashes.
 */
#include "formats/patterns.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace lnl {
namespace {

// Both count and map vectors hold nsite entries whatever npatt turns out to be. states keeps its
// input length too, but only its first ntaxa * npatt cells are compared after compression.
struct Result {
  int npatt = 0;
  std::vector<int> states, pattern_count, site_to_pattern;
};

// hash_mask narrows the column hashes so that different columns collide.
Result compress(int ntaxa, int nsite, std::vector<int> states, std::uint64_t hash_mask = ~std::uint64_t{0}) {
  Result r;
  // -7 can be neither a count nor a pattern number, so an entry left unwritten shows up in the
  // comparisons. The expected tails of 0 therefore mean that the function itself clears the counts
  // past npatt.
  r.pattern_count.assign(static_cast<std::size_t>(nsite), -7);
  r.site_to_pattern.assign(static_cast<std::size_t>(nsite), -7);
  // The full mask goes through the public entry point, so that path is tested as well; other masks
  // need the detail function.
  r.npatt = hash_mask == ~std::uint64_t{0}
                ? patt_freq_locs(ntaxa, nsite, states.data(), r.pattern_count.data(), r.site_to_pattern.data())
                : detail::patt_freq_locs_hashed(ntaxa, nsite, states.data(), r.pattern_count.data(),
                                                r.site_to_pattern.data(), hash_mask);
  // The matrix is rewritten in place, so it is moved out only after the call. Taking it by value
  // leaves the caller's matrix intact for further runs.
  r.states = std::move(states);
  return r;
}

// The plain algorithm: every column compared with the patterns found so far,
// in order, taxon by taxon.
Result linear_scan(int ntaxa, int nsite, std::vector<int> states) {
  Result r;
  // Starts at 0, not -7, because counts are incremented here and the unused tail must compare
  // equal to 0.
  r.pattern_count.assign(static_cast<std::size_t>(nsite), 0);
  r.site_to_pattern.assign(static_cast<std::size_t>(nsite), -7);
  std::vector<std::vector<int>> patterns;
  for (int s = 0; s < nsite; ++s) {
    std::vector<int> column(static_cast<std::size_t>(ntaxa));
    for (int t = 0; t < ntaxa; ++t) column[t] = states[t * nsite + s];
    std::size_t i = 0;
    while (i < patterns.size() && patterns[i] != column) ++i;
    // Appending at the end numbers the patterns by first occurrence, the order the tests require.
    if (i == patterns.size()) patterns.push_back(column);
    r.pattern_count[i] += 1;
    r.site_to_pattern[s] = static_cast<int>(i);
  }
  r.npatt = static_cast<int>(patterns.size());
  // The row stride shrinks from nsite to npatt: with 5 sites and 3 patterns, taxon 1 of pattern 0
  // moves from index 5 to index 3. Reading from the copies in patterns keeps the overwriting
  // harmless.
  for (int t = 0; t < ntaxa; ++t)
    for (int i = 0; i < r.npatt; ++i) states[t * r.npatt + i] = patterns[i][t];
  r.states = std::move(states);
  return r;
}

// n must not exceed v.size().
std::vector<int> prefix(const std::vector<int>& v, std::size_t n) { return std::vector<int>(v.begin(), v.begin() + n); }

TEST(PattFreqLocs, NumberingCountsMapAndLayout) {
  // Columns (A,A,A) (C,C,G) (A,A,A) (C,C,G) (W,W,W).
  const std::vector<int> states = {0, 4, 0, 4, 17, 0, 4, 0, 4, 17, 0, 7, 0, 7, 17};
  const Result r = compress(3, 5, states);
  EXPECT_EQ(r.npatt, 3);
  EXPECT_EQ(r.pattern_count, (std::vector<int>{2, 2, 1, 0, 0}));
  EXPECT_EQ(r.site_to_pattern, (std::vector<int>{0, 1, 0, 1, 2}));
  // Nine cells are 3 taxa times 3 patterns; the six left over from the 15 input cells are not
  // checked.
  EXPECT_EQ(prefix(r.states, 9), (std::vector<int>{0, 4, 17, 0, 4, 17, 0, 7, 17}));
}

TEST(PattFreqLocs, AllIdenticalAndAllDistinct) {
  const Result same = compress(2, 4, {5, 5, 5, 5, 9, 9, 9, 9});
  EXPECT_EQ(same.npatt, 1);
  EXPECT_EQ(same.pattern_count, (std::vector<int>{4, 0, 0, 0}));
  EXPECT_EQ(same.site_to_pattern, (std::vector<int>{0, 0, 0, 0}));
  EXPECT_EQ(prefix(same.states, 2), (std::vector<int>{5, 9}));

  // The columns are (1,1), (1,2), (2,1) and (2,2): each code repeats within a row, so only whole
  // columns tell them apart.
  const std::vector<int> distinct = {1, 1, 2, 2, 1, 2, 1, 2};
  const Result all = compress(2, 4, distinct);
  EXPECT_EQ(all.npatt, 4);
  EXPECT_EQ(all.pattern_count, (std::vector<int>{1, 1, 1, 1}));
  EXPECT_EQ(all.site_to_pattern, (std::vector<int>{0, 1, 2, 3}));
  // With npatt equal to nsite the stride does not change, so the entire matrix must come back as
  // it was.
  EXPECT_EQ(all.states, distinct);
}

TEST(PattFreqLocs, CodesAreComparedAsIntegers) {
  // A gap against an X, and 100 against 23: four different patterns.
  const Result r = compress(2, 4, {0, 0, 0, 0, 21, 22, 100, 23});
  EXPECT_EQ(r.npatt, 4);
}

TEST(PattFreqLocs, DegenerateSizes) {
  // nsite = 0 (or less) writes nothing.
  std::vector<int> states = {3, 4}, count = {-7, -7}, map = {-7, -7};
  EXPECT_EQ(patt_freq_locs(2, 0, states.data(), count.data(), map.data()), 0);
  EXPECT_EQ(patt_freq_locs(2, -3, states.data(), count.data(), map.data()), 0);
  EXPECT_EQ(count, (std::vector<int>{-7, -7}));
  EXPECT_EQ(map, (std::vector<int>{-7, -7}));
  EXPECT_EQ(states, (std::vector<int>{3, 4}));
  // No taxa: every site is pattern 0.
  const Result none = compress(0, 3, {});
  // Columns without taxa are empty and therefore equal, which gives one pattern with a count of 3.
  EXPECT_EQ(none.npatt, 1);
  EXPECT_EQ(none.pattern_count, (std::vector<int>{3, 0, 0}));
  EXPECT_EQ(none.site_to_pattern, (std::vector<int>{0, 0, 0}));
}

TEST(PattFreqLocs, MatchesTheLinearScanOnRandomAlignments) {
  // A fixed seed and plain remainders, rather than a library distribution, keep the trials
  // reproducible.
  std::mt19937 rng(20240611);
  const int codes[] = {0, 1, 2, 17, 19, 21, 22, 23, 100};
  for (int trial = 0; trial < 300; ++trial) {
    const int ntaxa = 1 + static_cast<int>(rng() % 12);
    const int nsite = 1 + static_cast<int>(rng() % 150);
    // Limits pool columns to the first codes of the list; a value of 1 makes the whole pool
    // identical.
    const int alphabet = 1 + static_cast<int>(rng() % 9);
    // A pool of columns, so that sites repeat; sometimes columns that differ
    // in one taxon only.
    const int pool_size = 1 + static_cast<int>(rng() % nsite);
    std::vector<std::vector<int>> pool(static_cast<std::size_t>(pool_size), std::vector<int>(ntaxa));
    for (auto& column : pool)
      for (int& code : column) code = codes[rng() % alphabet];
    std::vector<int> states(static_cast<std::size_t>(ntaxa) * nsite);
    for (int s = 0; s < nsite; ++s) {
      std::vector<int> column = pool[rng() % pool_size];
      // About one site in eight has a single taxon redrawn from all nine codes, which may also
      // pick the code already there.
      if (rng() % 8 == 0) column[rng() % ntaxa] = codes[rng() % 9];
      for (int t = 0; t < ntaxa; ++t) states[t * nsite + s] = column[t];
    }
    const Result slow = linear_scan(ntaxa, nsite, states);
    // Full hashes, hashes that often collide, and one hash for all columns.
    for (std::uint64_t mask : {~std::uint64_t{0}, std::uint64_t{7}, std::uint64_t{0}}) {
      // Mask 7 leaves at most 8 hash values for up to 150 sites, and mask 0 leaves one, so there
      // only the comparison of columns can separate patterns.
      const Result fast = compress(ntaxa, nsite, states, mask);
      // Asserted first because the length of the compared prefix below depends on npatt.
      ASSERT_EQ(fast.npatt, slow.npatt) << trial << " " << mask;
      ASSERT_EQ(fast.pattern_count, slow.pattern_count) << trial << " " << mask;
      ASSERT_EQ(fast.site_to_pattern, slow.site_to_pattern) << trial << " " << mask;
      const std::size_t used = static_cast<std::size_t>(ntaxa) * fast.npatt;
      ASSERT_EQ(prefix(fast.states, used), prefix(slow.states, used)) << trial << " " << mask;
    }
  }
}

TEST(MakeSitePatterns, AllocatesAndCompresses) {
  std::vector<int> states = {0, 4, 0, 4, 17, 0, 4, 0, 4, 17, 0, 7, 0, 7, 17};
  const SitePatterns p = make_site_patterns(3, 5, states.data());
  EXPECT_EQ(p.npatt, 3);
  EXPECT_EQ(p.pattern_count, (std::vector<int>{2, 2, 1, 0, 0}));
  EXPECT_EQ(p.site_to_pattern, (std::vector<int>{0, 1, 0, 1, 2}));
  EXPECT_EQ(make_site_patterns(3, 0, states.data()).npatt, 0);
}

}  // namespace
}  // namespace lnl
