// lnlprof on an alignment of more cells than the range of int.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/resource_support.hpp"
#include "support/test_support.hpp"

namespace {

using lnl::test::read_file;
using lnl::test::run_program;
using lnl::test::RunResult;
using lnl::test::TempDir;
using lnl::test::caterpillar_table;
using lnl::test::uniform_freqs;

// 1,000 taxa x 2,200,000 sites: 2.2e9 cells, more than the range of int.
// The file is sparse (its holes read as zero bytes, unknown characters);
// a few amino acids stand in the last taxa's rows, beyond cell 2^31.  The
// log-likelihood must be that of the four patterns, evaluated on a small
// alignment, with their counts.
TEST(LargeAlignment, MoreCellsThanTheRangeOfInt) {
  constexpr int kTaxa = 1000;
  constexpr long long kSites = 2200000;
  TempDir dir;
  const std::string header = std::to_string(kTaxa) + " " + std::to_string(kSites) + "\n";
  const long long line = 10 + kSites + 1;
  const std::string big = dir.file("big.phy");
  {
    const int fd = ::open(big.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(header.size() + kTaxa * line)), 0);
    auto put = [&](long long at, const std::string& bytes) {
      ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)), static_cast<ssize_t>(bytes.size()));
    };
    put(0, header);
    for (int t = 0; t < kTaxa; ++t) {
      char name[16];
      std::snprintf(name, sizeof name, "taxon%05d", t);
      const long long start = static_cast<long long>(header.size()) + t * line;
      put(start, name);
      put(start + line - 1, "\n");
    }
    const long long last = static_cast<long long>(header.size()) + (kTaxa - 1) * line + 10;
    put(last + kSites - 3, "ACD");
    put(static_cast<long long>(header.size()) + 500 * line + 10 + kSites - 1, "W");
    ::close(fd);
  }
  // The same four patterns once each: every byte 0 as '*'.
  std::string small = std::to_string(kTaxa) + " 4\n";
  for (int t = 0; t < kTaxa; ++t) {
    char name[16];
    std::snprintf(name, sizeof name, "taxon%05d", t);
    small += name;
    small += t == kTaxa - 1 ? "*ACD" : t == 500 ? "***W" : "****";
    small += "\n";
  }
  const std::string table = dir.write("t.utreec", caterpillar_table(kTaxa));
  const std::string freqs = dir.write("t.freqs", uniform_freqs(20LL * (2 * kTaxa - 1)));
  const RunResult s = run_program(lnl::test::lnlprof_path(), {"-n", "-i", dir.write("small.phy", small), "-u", table,
                                                               "-f", freqs, "-c", "1", "-l", dir.file("small.sites")});
  ASSERT_EQ(s.status, 0) << s.out;
  const std::string sites = read_file(dir.file("small.sites"));
  ASSERT_EQ(sites.size(), 4 * sizeof(double));
  double lnl[4];
  std::memcpy(lnl, sites.data(), sizeof lnl);
  const double counts[4] = {static_cast<double>(kSites - 3), 1, 1, 1};
  double S = 0.0;
  for (int i = 0; i < 4; ++i) S = lnl[i] * counts[i] + S;
  S = S + static_cast<double>(kSites);
  S = S - 1.0 * static_cast<double>(kSites);
  char first[64];
  std::snprintf(first, sizeof first, "%.16e %.16e\n", S, 1.0);

  const RunResult r = run_program(lnl::test::lnlprof_path(), {"-n", "-i", big, "-u", table, "-f", freqs, "-c", "1"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, first + s.out.substr(s.out.find('\n') + 1));
  EXPECT_NE(r.err.find("are missing data"), std::string::npos) << r.err;
}

}  // namespace
