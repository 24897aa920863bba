// The sub-pattern numbering against a brute-force numbering (every way of
// looking pairs up: direct table, compact and wide hash tables, one object
// reused across calls and stamps), and the growable plan arrays.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "engine/fast/storage.hpp"
#include "engine/fast/subpatterns.hpp"

namespace lnl::fast {
namespace {

TEST(SubPatterns, PairNumberingEqualsFirstOccurrenceNumbering) {
  struct Case {
    const char* what;
    int na, nb, count, distinct_a, distinct_b;  // values drawn from the first distinct_a (distinct_b) of the range
  };
  const std::vector<Case> cases = {
      {"two tips (direct)", 21, 21, 500, 21, 21},
      {"direct, at its limit", 256, 256, 3000, 256, 256},
      {"tip and node (compact)", 21, 40000, 5000, 21, 40000},
      {"two nodes, few distinct (compact)", 20000, 20000, 20000, 30, 40},
      {"two nodes, all distinct (compact)", 20000, 20000, 20000, 20000, 20000},
      {"beyond 32-bit keys (wide)", 100000, 100000, 4000, 100000, 100000},
      {"one pattern", 5, 7, 1, 5, 7},
  };
  std::mt19937 rng(17);
  PairNumbering numbering;  // one object for every case and call, as a thread's scratch
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      // Values near the top of the ranges too, so that keys reach the
      // largest the space allows.
      std::uniform_int_distribution<int> ua(0, c.distinct_a - 1), ub(0, c.distinct_b - 1);
      std::vector<int> a(c.count), b(c.count);
      for (int i = 0; i < c.count; ++i) {
        a[i] = c.na - 1 - ua(rng);
        b[i] = c.nb - 1 - ub(rng);
      }
      std::vector<int> id(c.count, -1), ra(c.count, -1), rb(c.count, -1);
      const int d = numbering.number(a.data(), b.data(), c.count, c.na, c.nb, id.data(), ra.data(), rb.data());
      std::map<std::pair<int, int>, int> seen;
      for (int i = 0; i < c.count; ++i) {
        auto [it, fresh] = seen.emplace(std::make_pair(a[i], b[i]), static_cast<int>(seen.size()));
        ASSERT_EQ(id[i], it->second) << c.what << " round " << round << " pattern " << i;
        if (fresh) {
          ASSERT_EQ(ra[it->second], a[i]) << c.what;
          ASSERT_EQ(rb[it->second], b[i]) << c.what;
        }
      }
      EXPECT_EQ(d, static_cast<int>(seen.size())) << c.what;
    }
  }
  // Hundreds of calls in a row: the tables' stamps wrap around (the
  // compact table's after 255 calls), and no entry of an earlier call may
  // count in a later one.
  for (int call = 0; call < 600; ++call) {
    const int na = call % 2 == 0 ? 20000 : 10;
    const int nb = 9000;
    const int count = 50;
    std::vector<int> a(count), b(count), id(count), ra(count), rb(count);
    for (int i = 0; i < count; ++i) {
      a[i] = (call * 7 + i / 3) % na;
      b[i] = (call * 13 + i % 5) % nb;
    }
    const int d = numbering.number(a.data(), b.data(), count, na, nb, id.data(), ra.data(), rb.data());
    std::map<std::pair<int, int>, int> seen;
    for (int i = 0; i < count; ++i) {
      const int want = seen.emplace(std::make_pair(a[i], b[i]), static_cast<int>(seen.size())).first->second;
      ASSERT_EQ(id[i], want) << "call " << call << " pattern " << i;
    }
    ASSERT_EQ(d, static_cast<int>(seen.size())) << "call " << call;
  }
}

TEST(SubPatterns, GrowingIntsKeepTheirEntriesAcrossGrowthCopyAndMove) {
  GrowingInts g;
  std::size_t n = 0;
  // From the heap into mapped memory and on, in steps of varied size.
  for (std::size_t step : {10, 1000, 200000, 3, 700000, 1500000}) {
    g.reserve(n + step);
    for (std::size_t i = 0; i < step; ++i) g.data()[n + i] = static_cast<int>((n + i) * 7 + 1);
    n += step;
    g.set_size(n);
  }
  auto check = [&](const GrowingInts& x, const std::string& what) {
    ASSERT_EQ(x.size(), n) << what;
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(x.data()[i], static_cast<int>(i * 7 + 1)) << what << " " << i;
  };
  check(g, "grown");
  GrowingInts copy(g);
  check(copy, "copy");
  GrowingInts moved(std::move(copy));
  check(moved, "moved");
  GrowingInts small;
  small.reserve(4);
  small.set_size(1);
  small.data()[0] = 5;
  small = moved;
  check(small, "assigned over a small one");
  // Address space asked for ahead: the entries stay, and growing past it
  // still works.
  small.reserve_address_space(n + (std::size_t{64} << 20));
  check(small, "after reserving address space");
  small.reserve(n + (std::size_t{80} << 20));
  check(small, "grown past the address space reserved");
  moved = GrowingInts();
  EXPECT_EQ(moved.size(), 0u);
}

}  // namespace
}  // namespace lnl::fast
