// The Newick writer: trees converted from Newick read back as the same table,
// bit for bit; a table numbered otherwise reads back renumbered.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "formats/newick.hpp"
#include "formats/newick_writer.hpp"
#include "formats/utreec.hpp"

namespace {

// Lays the names out as fixed entries of 11 bytes: ten characters, cut or padded with blanks, then
// the '\0' left from the initial fill. "A" becomes A and nine blanks.
std::vector<char> names_table(const std::vector<std::string>& names) {
  std::vector<char> table(names.size() * 11, '\0');
  for (std::size_t i = 0; i < names.size(); ++i) {
    for (std::size_t k = 0; k < 10; ++k) table[11 * i + k] = k < names[i].size() ? names[i][k] : ' ';
  }
  return table;
}

// A tree on ntaxa tips has ntaxa - 1 internal nodes, each a row of four doubles: two children,
// then their two branch lengths. The names come by value because treecs takes a mutable pointer,
// so the caller's table cannot change.
std::vector<double> read(const std::string& text, std::vector<char> names, int ntaxa) {
  std::vector<double> table(4 * static_cast<std::size_t>(ntaxa - 1));
  lnl::treecs(ntaxa, text, names.data(), table.data(), true);
  return table;
}

// A random binary Newick text on tips t0 .. t(n-1), lengths with 17 digits.
std::string random_newick(int n, std::mt19937& rng) {
  // Needs n of at least 2, since the last step reads parts[0] and parts[1].
  std::vector<std::string> parts;
  std::uniform_real_distribution<double> len(0.0, 2.0);
  char buf[64];
  for (int i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "t%d:%.17g", i, len(rng));
    parts.push_back(buf);
  }
  // Each round replaces two parts by their join, so the count falls by one. Stopping at two leaves
  // the last join to the root, which gets no length.
  while (parts.size() > 2) {
    std::uniform_int_distribution<std::size_t> pick(0, parts.size() - 1);
    const std::size_t a = pick(rng);
    std::string x = parts[a];
    // The first part is copied and erased before the second is drawn, so a part cannot be joined
    // to itself.
    parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(a));
    std::uniform_int_distribution<std::size_t> pick2(0, parts.size() - 1);
    const std::size_t b = pick2(rng);
    std::snprintf(buf, sizeof buf, ":%.17g", len(rng));
    std::string joined = "(";
    joined += x;
    joined += ',';
    joined += parts[b];
    joined += ')';
    joined += buf;
    parts[b] = joined;
  }
  std::string text = "(";
  text += parts[0];
  text += ',';
  text += parts[1];
  text += ");";
  return text;
}

TEST(NewickWriter, TreesFromNewickReadBackAsTheSameTable) {
  {
    const std::vector<char> names = names_table({"A", "B", "C", "D"});
    const std::vector<double> t = read("((A:0.1,B:0.2):0.05,(C:0.3,D:0.4):0.06);", names, 4);
    const std::string text = lnl::utreec_newick(4, t.data(), names.data());
    EXPECT_EQ(text, "((A:0.10000000000000001,B:0.20000000000000001):0.050000000000000003,"
                    "(C:0.29999999999999999,D:0.40000000000000002):0.059999999999999998);\n");
    // The writer ends its text with a line feed, which is cut off before reading back. The vectors
    // compare with exact equality, which 17 significant digits allow.
    EXPECT_EQ(read(text.substr(0, text.size() - 1), names, 4), t);
  }
  std::mt19937 rng(3);
  // With 2 tips the table is the root's row alone.
  for (int n : {2, 3, 5, 17, 60}) {
    std::vector<std::string> tips;
    for (int i = 0; i < n; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "t%d", i);
      tips.push_back(name);
    }
    const std::vector<char> names = names_table(tips);
    for (int rep = 0; rep < 5; ++rep) {
      const std::vector<double> t = read(random_newick(n, rng), names, n);
      const std::string text = lnl::utreec_newick(n, t.data(), names.data());
      EXPECT_EQ(read(text.substr(0, text.size() - 1), names, n), t) << text;
    }
  }
}

TEST(NewickWriter, NamesLoseTheirPaddingOnly) {
  const std::vector<char> names = names_table({"Q9KV99V", "a_b.c"});
  // One row: children 0 and 1 at lengths 0.5 and 0.25.
  const std::vector<double> t = {0, 1, 0.5, 0.25};
  EXPECT_EQ(lnl::utreec_newick(2, t.data(), names.data()), "(Q9KV99V:0.5,a_b.c:0.25);\n");
}

TEST(NewickWriter, ATableNumberedOtherwiseReadsBackRenumbered) {
  // Internal nodes numbered depth-first rather than breadth-first.
  const std::vector<char> names = names_table({"A", "B", "C", "D", "E"});
  // Rows describe nodes 5 to 8: 5 joins A and B, 6 joins 5 and C, 7 joins D and E, and the root 8
  // joins 6 and 7.
  const std::vector<double> t = {0, 1, 0.1, 0.2, 5, 2, 0.3, 0.4, 3, 4, 0.5, 0.6, 6, 7, 0.7, 0.8};
  lnl::check_utreec(5, t.data(), "table");
  const std::string text = lnl::utreec_newick(5, t.data(), names.data());
  // The table passed check_utreec, so the difference comes from the numbering and not from a
  // malformed input.
  EXPECT_NE(read(text.substr(0, text.size() - 1), names, 5), t) << text;
}

}  // namespace
