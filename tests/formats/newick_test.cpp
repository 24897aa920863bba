/*
 * Checks the path from Newick text in a stream to a numeric tree table: reading one tree, scanning
 * one child of a clade, and converting the whole text. The table has ntaxa - 1 rows of four
 * numbers, two children and then their branch lengths. Tips are numbered from 0, row r describes
 * node ntaxa + r, and the root is in the last row. Most conversion tests go through convert, which
 * owns the buffers that treecs fills. Small trees are compared with tables written out by hand,
 * random ones with the slow conversion in reference, and two very large ones with formulas for
 * their rows.
 */
#include "formats/newick.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "input_stream.hpp"
#include "newick_reference.hpp"
#include "support/error.hpp"

namespace lnl {
namespace {

using test::Converted;
using test::reference;

using test::InputStream;

// Builds the layout that treecs takes: 11 bytes per name, of which 10 hold the name, padded with
// blanks or cut, and the last keeps the zero byte from the initialisation.
std::vector<char> names_table(const std::vector<std::string>& names) {
  std::vector<char> table(names.size() * 11, '\0');
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::string padded = names[i];
    padded.resize(10, ' ');
    std::memcpy(&table[11 * i], padded.data(), 10);
  }
  return table;
}

// Returns the 10 name characters of entry i with their padding and without the zero byte, so
// expected values have to be padded too.
std::string entry(const std::vector<char>& names, int i) { return std::string(&names[11 * i], 10); }


// Runs treecs on buffers of its own. The names are taken by value because with match false treecs
// stores the tip names it finds there, and the caller's table must stay as it was.
Converted convert(int ntaxa, const std::string& text, std::vector<char> names, bool match) {
  Converted c;
  // The table starts at -1, which is no node number, so a row left unwritten shows up in the
  // comparisons.
  c.table.assign(4 * static_cast<std::size_t>(ntaxa - 1), -1.0);
  c.names = std::move(names);
  c.labels = treecs(ntaxa, text, c.names.data(), c.table.data(), match);
  return c;
}

// The error that converting throws (status -1 when none).
Error convert_error(int ntaxa, const std::string& text, std::vector<char> names, bool match) {
  try {
    convert(ntaxa, text, std::move(names), match);
  } catch (const Error& e) {
    return e;
  }
  return Error(-1, "no error");
}

// The error that check_tree_read throws for a result of read_tree.
Error refusal(long stored) {
  try {
    check_tree_read(stored);
  } catch (const Error& e) {
    return e;
  }
  return Error(-1, "no error");
}

// Trees of four taxa use this list as well; their names table then has one entry more than ntaxa.
const std::vector<std::string> kAtoE = {"A", "B", "C", "D", "E"};

TEST(ReadTree, StripsBlanksAndComments) {
  // The bracketed comment holds parentheses and a comma, which must vanish with it. The later "]"
  // closes no comment and is kept, as is the control byte 0x01.
  InputStream in(" ( (A :0.1,[c(o)m,]B\t:0.2)\r\n:0.05 ,\x01]C);((X,Y),Z);");
  std::string text;
  // The kept text has 25 characters and the result is 26, one more than its length.
  EXPECT_EQ(read_tree(in.get(), text), 26);
  EXPECT_EQ(text, "((A:0.1,B:0.2):0.05,\x01]C);");
  // Only the first tree is read.
  EXPECT_EQ(in.rest(), "((X,Y),Z);");
}

TEST(ReadTree, EndOfFileBeforeTheSemicolon) {
  struct Case {
    const char* bytes;
    long result;
  };
  // -1 means that the input ended before the semicolon, -2 that it ended inside a comment. A byte
  // 0xFF counts as the end in both places, even though more bytes follow it.
  const Case cases[] = {
      {"", -1}, {"((A,B),C)", -1}, {"((A,B),C)\xff;", -1}, {"((A,B)[no end;", -2}, {"(A,B)[\xff];", -2},
  };
  for (const Case& c : cases) {
    InputStream in(c.bytes);
    std::string text;
    EXPECT_EQ(read_tree(in.get(), text), c.result) << c.bytes;
  }
}

TEST(ReadTree, StopsAtTheFirstByteThatRulesOutATree) {
  // A first character other than "(" (after blanks and comments), or a NUL
  // byte anywhere: nothing after it is read.
  struct Case {
    // A std::string and not a char pointer, because some inputs hold zero bytes; those are built
    // with an explicit length, since the literal would otherwise end at its first zero byte.
    std::string bytes;
    long result;
    std::string rest;
  };
  // The deciding byte itself is consumed, so rest starts just after it. A NUL byte counts inside a
  // comment too, and as the very first byte it gives -4 and not -3.
  const Case cases[] = {
      {"A;((B,C),D);", -3, ";((B,C),D);"},
      {" \n[c(o)m]x((A,B),C);", -3, "((A,B),C);"},
      {";", -3, ""},
      {std::string("((A,B)\0,C);", 11), -4, ",C);"},
      {std::string("((A,B)[\0],C);", 13), -4, "],C);"},
      {std::string("\0\0\0", 3), -4, std::string("\0\0", 2)},
  };
  for (const Case& c : cases) {
    InputStream in(c.bytes);
    std::string text;
    EXPECT_EQ(read_tree(in.get(), text), c.result) << c.bytes;
    EXPECT_EQ(in.rest(), c.rest) << c.bytes;
  }
  EXPECT_EQ(refusal(-3).message(), "treefile: the tree does not start with \"(\"\n");
  EXPECT_EQ(refusal(-4).message(), "treefile: the file holds a NUL byte\n");
}

TEST(GetDlist, ScansOneChild) {
  const std::string text = "(A:0.1,(B,C)lab:2.5e-1,D,E:,F:x1)";
  // The position of the closing parenthesis of the clade, here 32. The scan of the last child
  // returns 33, one past it, which is how a caller sees that no child is left.
  const std::size_t end = text.size() - 1;
  struct Expect {
    std::size_t next, label_start, label_end;
    double length;
  };
  // The label range is half open. For a tip it begins where the child begins; for the clade at 7
  // it begins at 12, after the closing parenthesis, and this difference tells the two kinds apart.
  // A missing length gives 0.1, and a colon without a number gives 0.
  const Expect expected[] = {
      {7, 1, 2, 0.1}, {23, 12, 15, 0.25}, {25, 23, 24, 0.1}, {28, 25, 26, 0.0}, {33, 28, 29, 0.0},
  };
  std::size_t start = 1;
  for (const Expect& e : expected) {
    std::size_t next = 0, label_start = 0, label_end = 0;
    EXPECT_EQ(get_dlist(text, start, end, next, label_start, label_end), e.length) << start;
    EXPECT_EQ(next, e.next) << start;
    EXPECT_EQ(label_start, e.label_start) << start;
    EXPECT_EQ(label_end, e.label_end) << start;
    start = next;
  }
}

TEST(Treecs, WorkedExamples) {
  // Rows are filled from the last one down, in the order in which clades are met: the root takes
  // row 2, (A,B) row 1 as node 5, and (C,D) row 0 as node 4. Each pair is stored with the lower
  // number first and the lengths move along, so the root row reads 4, 5, 0.06, 0.05.
  const Converted a = convert(4, "((A:0.1,B:0.2):0.05,(C:0.3,D:0.4):0.06);", names_table(kAtoE), true);
  EXPECT_EQ(a.table, (std::vector<double>{2, 3, 0.3, 0.4, 0, 1, 0.1, 0.2, 4, 5, 0.06, 0.05}));
  EXPECT_EQ(a.labels, (std::vector<std::string>{"", ""}));

  // A root with four children takes three rows. Row 3 joins A to node 7, row 2 joins B to node 6,
  // both over a length of 0, and row 1 holds the last two children, E and the clade x. That leaves
  // row 0, node 5, for x.
  const Converted b = convert(5, "(A:0.1,B:0.2,(C:0.3,D:0.4)x:0.06,E:0.5);", names_table(kAtoE), true);
  EXPECT_EQ(b.table, (std::vector<double>{2, 3, 0.3, 0.4, 4, 5, 0.5, 0.06, 1, 6, 0.2, 0, 0, 7, 0.1, 0}));
  EXPECT_EQ(b.labels, (std::vector<std::string>{"x", "", ""}));

  const Converted c = convert(5, "((A,B,C),(D:0.2,E));", names_table(kAtoE), true);
  EXPECT_EQ(c.table, (std::vector<double>{3, 4, 0.2, 0.1, 1, 2, 0.1, 0.1, 0, 6, 0.1, 0, 5, 7, 0.1, 0.1}));
}

TEST(Treecs, LabelsFollowTheFinalNodeNumbers) {
  // (D,E) is numbered before the chain node of (A,B,C) takes row 1, and ends
  // up as node 5; the chain node is node 6, (A,B,C) node 7.
  const Converted c = convert(5, "((A,B,C)abc,(D:0.2,E)de)root:3;", names_table(kAtoE), true);
  EXPECT_EQ(c.table, (std::vector<double>{3, 4, 0.2, 0.1, 1, 2, 0.1, 0.1, 0, 6, 0.1, 0, 5, 7, 0.1, 0.1}));
  // Entry r is the label of node ntaxa + r. The chain node 6 has no label in the text, so its
  // entry is empty, and the root's label has no entry at all.
  EXPECT_EQ(c.labels, (std::vector<std::string>{"de", "", "abc"}));

  const Converted d = convert(4, "((A:0.1,B:0.2):0.05,(C:0.3,D:0.4)cd:0.06);", names_table({"", "", "", ""}), false);
  EXPECT_EQ(d.labels, (std::vector<std::string>{"cd", ""}));
}

TEST(Treecs, CollectingNumbersTipsInQueueOrder) {
  // With match false a tip gets its number when its clade is taken from the queue, not by its
  // place in the text. The root comes first, so C is 0, and A and B follow as 1 and 2 once their
  // clade is reached.
  const Converted c = convert(3, "((A,B),C);", names_table({"", "", ""}), false);
  EXPECT_EQ(entry(c.names, 0), "C         ");
  EXPECT_EQ(entry(c.names, 1), "A         ");
  EXPECT_EQ(entry(c.names, 2), "B         ");
  EXPECT_EQ(c.names[10], '\0');
  EXPECT_EQ(c.table, (std::vector<double>{1, 2, 0.1, 0.1, 0, 3, 0.1, 0.1}));
  EXPECT_EQ(c.labels, (std::vector<std::string>{""}));
}

TEST(Treecs, LengthsAndRootText) {
  // No ":" gives 0.1, ":" alone 0, strtod reads the leading number; the
  // root's label and length are ignored.
  const std::string tiny = "0." + std::string(300, '0') + "1";
  // The length of D has 303 characters and its only nonzero digit is the last, so cutting the text
  // would turn 1e-301 into 0. The bracket after the root reaches treecs unstripped, since
  // read_tree is not involved here, and is ignored with the rest of the root's text.
  const Converted c = convert(4, "((A,B:):1e-3xyz,(C:abc,D:" + tiny + ")):0.5[x];", names_table({"A", "B", "C", "D"}), true);
  EXPECT_EQ(c.table, (std::vector<double>{2, 3, 0, 1e-301, 0, 1, 0.1, 0, 4, 5, 0.1, 1e-3}));
  const Converted plain = convert(4, "((A,B:),(C,D));", names_table({"A", "B", "C", "D"}), true);
  const Converted labelled = convert(4, "((A,B:),(C,D))root:0.5;", names_table({"A", "B", "C", "D"}), true);
  EXPECT_EQ(plain.table, labelled.table);
}

TEST(Treecs, RootWithThreeChildren) {
  // In row 1 the tip D, number 3, comes before the clade (B,C), node 4, although the text has them
  // the other way round; the lengths 5 and 4 are swapped with them.
  const Converted c = convert(4, "(A:1,(B:2,C:3):4,D:5);", names_table({"A", "B", "C", "D"}), true);
  // Root row: (first child, 2*ntaxa - 3) with lengths (its length, 0).
  EXPECT_EQ(c.table, (std::vector<double>{1, 2, 2, 3, 3, 4, 5, 4, 0, 5, 1, 0}));
}

TEST(Treecs, NameMatching) {
  const std::vector<char> names = names_table({"exactly_10", "short", "eleven_cha", "Mixed Case"});
  // 10 characters, shorter (padded), 11 and more (cut to 10).
  const Converted c = convert(4, "((exactly_10,short),(eleven_char,Mixed" "Casexxxxxxxxxxxxxxxxxxxxxxxxxxxxxx));",
                              names_table({"exactly_10", "short", "eleven_cha", "MixedCasex"}), true);
  // The two long tips find their entries only after the cut: "eleven_char" becomes "eleven_cha",
  // and the last name becomes "MixedCasex".
  EXPECT_EQ(c.table, (std::vector<double>{2, 3, 0.1, 0.1, 0, 1, 0.1, 0.1, 4, 5, 0.1, 0.1}));
  // The first equal entry wins.
  const Converted dup = convert(2, "(a,b);", names_table({"b", "a", "a"}), true);
  EXPECT_EQ(dup.table, (std::vector<double>{0, 1, 0.1, 0.1}));

  struct Case {
    const char* text;
    const char* message;
  };
  // Matching is exact: case counts, and an underscore does not stand for a blank. The message
  // shows the name as it was looked up, padded to 10 characters.
  const Case missing[] = {
      {"((exactly_10,SHORT),(eleven_cha,Mixed Case));", "treecs: unable to find SHORT      among taxa\n"},
      {"((exactly_10,short),(eleven_cha,Mixed_Case));", "treecs: unable to find Mixed_Case among taxa\n"},
  };
  for (const Case& m : missing) {
    const Error e = convert_error(4, m.text, names, true);
    EXPECT_EQ(e.status(), 1) << m.text;
    EXPECT_EQ(e.message(), m.message) << m.text;
  }
}

TEST(Treecs, LongNamesAndLabels) {
  const std::string label(5000, 'L');
  // Only tip names are cut to 10 characters; a clade label comes back at its full 5000.
  const Converted c = convert(3, "((" + std::string(2000, 'n') + ",b)" + label + ":0.2,c);", names_table({"", "", ""}),
                              false);
  EXPECT_EQ(entry(c.names, 0), "c         ");
  EXPECT_EQ(entry(c.names, 1), "nnnnnnnnnn");
  EXPECT_EQ(c.labels, (std::vector<std::string>{label}));
}

TEST(Treecs, RefusesTreesItCannotRepresent) {
  struct Case {
    int ntaxa;
    bool match;
    std::string text;
    const char* message;
  };
  // Some texts break more than one rule, so the expected messages also fix which check reports
  // first. In "((A,B)x(C));" the clade (C) has a single child, but the misplaced parenthesis is
  // what gets reported. In the last case the two names differ only in their eleventh character and
  // are equal once cut.
  const Case cases[] = {
      {3, true, "A,(B,C);", "treefile: tree does not start with \"(\"\n"},
      {3, true, ";", "treefile: tree does not start with \"(\"\n"},
      {3, true, "", "treefile: tree does not start with \"(\"\n"},
      {3, true, "((A,B),C;", "treefile: unbalanced parentheses\n"},
      {3, true, "((A,B),C));", "treefile: unbalanced parentheses\n"},
      {3, true, "((A,B)x(C));", "treefile: \"(\" after a name, label or branch length\n"},
      {3, true, "((A,B):1(C),D);", "treefile: \"(\" after a name, label or branch length\n"},
      {4, true, "((A,B),C)(D,E);", "treefile: more than one clade at the top level\n"},
      {4, true, "(A,B),(C,D);", "treefile: more than one clade at the top level\n"},
      {3, true, "((A),B,C);", "treefile: clade with fewer than two children\n"},
      {3, true, "(A,B,C,());", "treefile: clade with fewer than two children\n"},
      {4, true, "((A,B),C);", "treefile: tree has 3 tips, not ntaxa=4\n"},
      {2, true, "((A,B),C);", "treefile: tree has 3 tips, not ntaxa=2\n"},
      {1, true, "(A,B);", "treefile: tree has 2 tips, not ntaxa=1\n"},
      {3, true, "((A,B),A);", "treefile: taxon A          found twice in the tree\n"},
      {3, true, "((A,B),Axxxxxxxxxxxxx);", "treecs: unable to find Axxxxxxxxx among taxa\n"},
      {3, false, "((A,B),A);", "treefile: taxon A          found twice in the tree\n"},
      {3, false, "((long_name_1,B),long_name_2);", "treefile: taxon long_name_ found twice in the tree\n"},
  };
  for (const Case& c : cases) {
    const Error e = convert_error(c.ntaxa, c.text, names_table({"A", "B", "C", "D"}), c.match);
    EXPECT_EQ(e.status(), 1) << c.text;
    EXPECT_EQ(e.message(), c.message) << c.text;
  }
}

TEST(ReadTreecs, ReadsAndConvertsTheFirstTree) {
  InputStream in("[first] ((A:0.1, B:0.2) : 0.05,\n (C:0.3,D:0.4) cd : 0.06);\n((D,C),(B,A));\n");
  std::vector<char> names = names_table({"A", "B", "C", "D"});
  std::vector<double> table(12);
  // Reading stops right after the first semicolon, so the second call below finds the next tree on
  // the same stream.
  const std::vector<std::string> labels = read_treecs(in.get(), 4, names.data(), table.data(), true);
  EXPECT_EQ(table, (std::vector<double>{2, 3, 0.3, 0.4, 0, 1, 0.1, 0.2, 4, 5, 0.06, 0.05}));
  EXPECT_EQ(labels, (std::vector<std::string>{"cd", ""}));

  std::vector<double> second(12);
  read_treecsnl(in.get(), 4, names.data(), second.data(), true);
  // (D,C) is met first and gets node 5, (B,A) gets node 4. The tips are stored in ascending order
  // whatever their order in the text, and each missing length is 0.1.
  EXPECT_EQ(second, (std::vector<double>{0, 1, 0.1, 0.1, 2, 3, 0.1, 0.1, 4, 5, 0.1, 0.1}));

  struct Case {
    const char* bytes;
    const char* message;
  };
  const Case failures[] = {
      {"((A,B),(C,D))", "treefile: end of file before \";\"\n"},
      {"((A,B),(C,D)) [the end", "treefile: comment not closed before the end of the file\n"},
  };
  for (const Case& f : failures) {
    InputStream bad(f.bytes);
    try {
      read_treecsnl(bad.get(), 4, names.data(), table.data(), true);
      // Reached only when no error was thrown; the failure is recorded and the loop goes on to the
      // next input.
      ADD_FAILURE() << f.bytes;
    } catch (const Error& e) {
      EXPECT_EQ(e.status(), 1);
      EXPECT_EQ(e.message(), f.message);
    }
  }
}


// A random tree over ntaxa tips with clades of 2 to 4 children, some labels
// and assorted branch lengths; tip i is named by its number, sometimes
// padded beyond 10 characters.
std::string random_tree(std::mt19937& rng, int ntaxa, std::vector<std::string>& tip_names) {
  // The endings cover no length, a bare colon, a fraction, an exponent, text that is not a number,
  // and an integer.
  const char* lengths[] = {"", ":", ":0.25", ":1e-3", ":abc", ":7"};
  std::vector<std::string> items;
  tip_names.clear();
  for (int i = 0; i < ntaxa; ++i) {
    std::string name = "t";
    name += std::to_string(i);
    // The number comes before the tail, so names stay distinct after the cut to 10 characters:
    // "t1_with_a_" and "t12_with_a", for example.
    if (rng() % 4 == 0) name += "_with_a_long_tail";
    tip_names.push_back(name);
    items.push_back(name + lengths[rng() % 6]);
  }
  std::shuffle(items.begin(), items.end(), rng);
  int clade = 0;
  // Builds the tree from the tips up: 2 to 4 randomly picked pieces are joined into one clade,
  // which goes back among the others at a random place. Each round leaves at least one piece
  // fewer, so the loop ends. It takes two tips or more to get a text with parentheses.
  while (items.size() > 1) {
    std::size_t k = std::min<std::size_t>(items.size(), 2 + rng() % 3);
    std::string text = "(";
    for (std::size_t i = 0; i < k; ++i) {
      const std::size_t pick = rng() % items.size();
      text.append(i ? "," : "").append(items[pick]);
      items.erase(items.begin() + static_cast<std::ptrdiff_t>(pick));
    }
    text += ")";
    if (rng() % 2) text.append("c").append(std::to_string(clade++));
    // The last clade joined is the root, so it can also carry a label and a length, which the
    // conversion has to ignore.
    text += lengths[rng() % 6];
    items.insert(items.begin() + static_cast<std::ptrdiff_t>(rng() % (items.size() + 1)), text);
  }
  return items[0] + ";";
}

TEST(Treecs, MatchesTheStepByStepConversionOnRandomTrees) {
  // The fixed seed makes a failure repeatable with the same standard library.
  std::mt19937 rng(7);
  for (int trial = 0; trial < 400; ++trial) {
    // Gives 2 to 41 taxa, so the smallest tree, a root with two tips and no inner clades, can
    // occur.
    const int ntaxa = 2 + static_cast<int>(rng() % 40);
    std::vector<std::string> tips;
    const std::string text = random_tree(rng, ntaxa, tips);
    // The names table gets an order unrelated to the tree, so tip numbers must really come from
    // looking the names up.
    std::vector<std::string> shuffled = tips;
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    for (bool match : {true, false}) {
      // When collecting, the table starts out as zero bytes, and the comparison of names below
      // then checks what each conversion stored in it.
      const std::vector<char> names = match ? names_table(shuffled) : std::vector<char>(11 * ntaxa, '\0');
      const Converted fast = convert(ntaxa, text, names, match);
      const Converted slow = reference(ntaxa, text, names, match);
      ASSERT_EQ(fast.table, slow.table) << text;
      ASSERT_EQ(fast.labels, slow.labels) << text;
      ASSERT_EQ(fast.names, slow.names) << text;
    }
  }
}

// A "t" and nine digits make exactly 10 characters, so the names need neither padding nor cutting
// and remain distinct.
std::string tip(int i) {
  char name[16];
  std::snprintf(name, sizeof name, "t%09d", i);
  return name;
}

TEST(Treecs, DeepCaterpillarAndWideStar) {
  // At this size a conversion that recursed once per level would need about 100000 nested calls
  // for the first tree. The results are checked by formula, because reference searches the names
  // table from its start for each tip.
  const int n = 100000;
  std::vector<std::string> names;
  for (int i = 0; i < n; ++i) names.push_back(tip(i));
  const std::vector<char> table = names_table(names);

  // (((t0,t1),t2),...,t99999) nested 99999 levels deep.
  std::string deep(n - 1, '(');
  deep += tip(0) + "," + tip(1) + ")";
  // Each further tip closes one of the n - 1 parentheses opened at the start, and tip i has the
  // length i.
  for (int i = 2; i < n; ++i) deep.append(",").append(tip(i)).append(":").append(std::to_string(i)).append(")");
  deep += ";";
  const Converted c = convert(n, deep, table, true);
  EXPECT_EQ(c.table[0], 0);
  EXPECT_EQ(c.table[1], 1);
  // Row r joins tip r + 1, with length r + 1, to node n + r - 1, which is the row before it. The
  // inner clades have no length in the text and get 0.1.
  for (int r = 1; r < n - 1; ++r) {
    ASSERT_EQ(c.table[4 * r], r + 1) << r;
    ASSERT_EQ(c.table[4 * r + 1], n + r - 1) << r;
    ASSERT_EQ(c.table[4 * r + 2], r + 1) << r;
    ASSERT_EQ(c.table[4 * r + 3], 0.1) << r;
  }
  EXPECT_EQ(c.labels.size(), static_cast<std::size_t>(n - 2));

  // (t0,t1,...,t99999): a chain of n - 2 rows at the root.
  std::string star = "(";
  for (int i = 0; i < n; ++i) star.append(i ? "," : "").append(tip(i));
  star += ");";
  const Converted s = convert(n, star, std::vector<char>(11 * n, '\0'), false);
  // Tip i sits in row n - 2 - i, starting with tip 0 in the root row, next to the chain node of
  // the row below at length 0.
  for (int i = 0; i + 2 < n; ++i) {
    const int r = n - 2 - i;
    ASSERT_EQ(s.table[4 * r], i) << i;
    ASSERT_EQ(s.table[4 * r + 1], n + r - 1) << i;
    ASSERT_EQ(s.table[4 * r + 3], 0.0) << i;
  }
  // The chain ends in row 0, which holds the last two tips and no further chain node.
  EXPECT_EQ(s.table[0], n - 2);
  EXPECT_EQ(s.table[1], n - 1);
  EXPECT_EQ(entry(s.names, n - 1), tip(n - 1));
}

}  // namespace
}  // namespace lnl
