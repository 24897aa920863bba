// Running the programs on inputs of extreme size or shape, with a bound on
// the memory they may take, and the outcomes such runs may have.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace lnl::test {

// Runs `program` under a limit of `limit_mb` MiB of address space (not
// under AddressSanitizer, which reserves far more address space than it
// uses).
inline RunResult run_limited(const std::string& program, const std::vector<std::string>& args, long limit_mb,
                             const std::string& input = std::string(), const std::string& cwd = std::string()) {
#if defined(__SANITIZE_ADDRESS__)
  (void)limit_mb;
  return run_program(program, args, input, cwd);
#else
  std::vector<std::string> sh_args{"-c", "ulimit -v " + std::to_string(limit_mb * 1024) + " && exec \"$0\" \"$@\"",
                                   program};
  sh_args.insert(sh_args.end(), args.begin(), args.end());
  return run_program("/bin/sh", sh_args, input, cwd);
#endif
}

// The run ended with one message: a single line on standard output, nothing
// on standard error, status 1.
inline void expect_one_message(const RunResult& r, const std::string& start) {
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
  EXPECT_EQ(r.out.rfind(start, 0), 0u) << r.out;
}

// Ten-character taxon name of taxon i.
inline std::string taxon(int i) {
  char name[16];
  std::snprintf(name, sizeof name, "t%09d", i);
  return name;
}

// An alignment of `ntaxa` taxa named by taxon() and `nsite` sites.
inline std::string alignment(int ntaxa, int nsite) {
  static const char kStates[] = "ARNDCQEGHILKMFPSTWYV";
  std::string text = std::to_string(ntaxa) + " " + std::to_string(nsite) + "\n";
  text.reserve(text.size() + static_cast<std::size_t>(ntaxa) * (12 + static_cast<std::size_t>(nsite)));
  unsigned state = 12345;
  for (int t = 0; t < ntaxa; ++t) {
    text += taxon(t) + " ";
    for (int s = 0; s < nsite; ++s) {
      state = state * 1103515245u + 12345u;
      text.push_back(kStates[(state >> 16) % 20]);
    }
    text.push_back('\n');
  }
  return text;
}

// nvalues blank-separated ones, twenty to a line.
inline std::string ones(long long nvalues) {
  std::string text;
  text.reserve(static_cast<std::size_t>(nvalues) * 2 + static_cast<std::size_t>(nvalues / 20) + 1);
  for (long long k = 1; k <= nvalues; ++k) text += k % 20 == 0 ? "1\n" : "1 ";
  return text;
}

// nvalues frequencies 0.05, twenty to a line: every vector sums to 1, so
// lnlprof reads them without a warning.
inline std::string uniform_freqs(long long nvalues) {
  std::string text;
  text.reserve(static_cast<std::size_t>(nvalues) * 5 + 1);
  for (long long k = 1; k <= nvalues; ++k) text += k % 20 == 0 ? "0.05\n" : "0.05 ";
  return text;
}

// A balanced tree over taxa 0 .. ntaxa-1, built without recursion.
inline std::string balanced_tree(int ntaxa) {
  std::vector<std::string> level;
  for (int t = 0; t < ntaxa; ++t) level.push_back(taxon(t) + ":0.1");
  while (level.size() > 1) {
    std::vector<std::string> up;
    for (std::size_t i = 0; i + 1 < level.size(); i += 2) up.push_back("(" + level[i] + "," + level[i + 1] + "):0.1");
    if (level.size() % 2 == 1) up.push_back(level.back());
    level.swap(up);
  }
  return level[0] + ";\n";
}

// ((((t0,t1),t2),t3)...): nesting as deep as the number of taxa.
inline std::string left_nested_tree(int ntaxa) {
  std::string text(static_cast<std::size_t>(ntaxa - 1), '(');
  text += taxon(0);
  for (int t = 1; t < ntaxa; ++t) {
    text += ',';
    text += taxon(t);
    text += ')';
  }
  return text + ";\n";
}

// (t0,(t1,(t2,...))).
inline std::string right_nested_tree(int ntaxa) {
  std::string text;
  for (int t = 0; t + 1 < ntaxa; ++t) {
    text += '(';
    text += taxon(t);
    text += ":1,";
  }
  text += taxon(ntaxa - 1);
  text += std::string(static_cast<std::size_t>(ntaxa - 1), ')');
  return text + ";\n";
}

// A table of a caterpillar: row 0 joins tips 0 and 1, row r tip r + 1 and
// the node of row r - 1.
inline std::string caterpillar_table(int ntaxa) {
  std::string text = "0 1 0.1 0.1\n";
  for (int r = 1; r < ntaxa - 1; ++r) text += std::to_string(r + 1) + " " + std::to_string(ntaxa + r - 1) + " 0.1 0.2\n";
  return text;
}

inline long count_lines(const std::string& text) {
  long n = 0;
  for (const char c : text) n += c == '\n';
  return n;
}

}  // namespace lnl::test
