// The preparation library: alignment formats, short names and the name
// map, tip renaming, node maps, compositions and input checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "prep/compositions.hpp"
#include "prep/input_checks.hpp"
#include "prep/names.hpp"
#include "prep/nodes.hpp"
#include "prep/sequences.hpp"
#include "support/error.hpp"

namespace lnl::prep {
namespace {

// Returns an empty string when f does not throw, so comparing with a non-empty message also fails
// if the refusal never happens. An exception of another type is not caught here and fails the test
// by itself.
std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.message();
  }
  return "";
}

// The same three sequences written in every format: a gap, a stop codon,
// lowercase letters and, where the format has it, a '.' of its own meaning.
TEST(Formats, EveryFormatGivesTheSameSequences) {
  // What each text below must give: the name ends at the first blank, letters are in upper case
  // and a gap is '-', whatever the file used.
  const std::vector<std::string> names = {"Homo_sapiens", "Mus", "Gallus.g"};
  const std::vector<std::string> seqs = {"MKV-LACW*X", "MKVLLSCW*?", "MRV-LACWQX"};
  struct Case {
    const char* format;
    SeqFormat parsed_as;
    const char* text;
  };
  // The '.' is what differs most. In the FASTA and Stockholm texts it is a gap, so MRV.LA gives
  // MRV-LA. In interleaved PHYLIP, and in NEXUS with matchchar=., it repeats the first taxon's
  // character: against MKV-LA, "...LLS" gives MKVLLS and "M R.-L." gives MRV-LA.
  const std::vector<Case> cases = {
      {"fasta", SeqFormat::fasta, ">Homo_sapiens a description\nMKV-LA\ncw*X\n>Mus\nMKVLLSCW*?\n\n>Gallus.g\nMRV.LACWQX\n"},
      {"relaxed phylip, one line each", SeqFormat::phylip,
       "3 10\nHomo_sapiens MKV-LACW*X\nMus  MKVLLSCW*?\nGallus.g MRV-LACWQX\n"},
      {"phylip, interleaved, '.' the first taxon's", SeqFormat::phylip,
       " 3 10\nHomo_sapiens MKV-LA\nMus   ...LLS\nGallus.g M R.-L.\n\nCW*X\nCW*?\nCWQX\n"},
      {"phylip, sequential", SeqFormat::phylip,
       "3 10\nHomo_sapiens MKV-\nLACW*X\nMus MKVLLSC\nW*?\nGallus.g MRV\n-LACWQX\n"},
      {"nexus, interleaved, declared symbols", SeqFormat::nexus,
       "#NEXUS\n[a comment]\nbegin data;\n dimensions ntax=3 nchar=10;\n format datatype=protein interleave "
       "gap=~ missing=? matchchar=.;\n matrix\n Homo_sapiens MKV~LA\n Mus ...LLS\n 'Gallus.g' MRV~LA\n\n"
       " Homo_sapiens CW*X\n Mus CW*?\n 'Gallus.g' CWQX\n ;\nend;\n"},
      {"nexus, sequential over lines", SeqFormat::nexus,
       "#nexus\nBEGIN CHARACTERS;\nDIMENSIONS NCHAR=10;\nFORMAT DATATYPE=PROTEIN;\nMATRIX\nHomo_sapiens MKV-L\nACW*X\n"
       "Mus MKVLLSCW*?\nGallus.g MRV-LACWQX;\nEND;\n"},
      {"clustal", SeqFormat::clustal,
       "CLUSTAL W (1.83) multiple sequence alignment\n\nHomo_sapiens MKV-LA 5\nMus MKVLLS 6\nGallus.g MRV-LA 5\n"
       "             **.:*.\n\nHomo_sapiens CW*X\nMus CW*?\nGallus.g CWQX\n"},
      {"stockholm", SeqFormat::stockholm,
       "# STOCKHOLM 1.0\n#=GF ID x\nHomo_sapiens MKV.LA\nMus MKVLLS\nGallus.g MRV-LA\n#=GC RF xxxxxx\n\n"
       "Homo_sapiens cw*X\nMus CW*?\nGallus.g CWQX\n//\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    // Checked apart from the parse, so that a wrong guess of the format shows up as such and not
    // only as wrong sequences.
    EXPECT_EQ(detect_format(c.text), c.parsed_as);
    const SeqSet set = parse_alignment(c.text, SeqFormat::automatic);
    EXPECT_EQ(set.names, names);
    EXPECT_EQ(set.seqs, seqs);
  }
}

// A file in lnlprof's strict format that relaxed PHYLIP cannot read: names
// with blanks, or a 10-character name run into its sequence.
TEST(Formats, StrictFilesAreReadAsLnlprofReadsThem) {
  // The first 10 columns are the name, with trailing blanks dropped, and the sequence starts at
  // column 11 even without a blank. The '.' in MK.L takes the V of the first taxon, giving MKVL.
  const SeqSet set = parse_alignment(" 3 4\nHomo sap  MKV-\nMus mus   MK.L\nGallus_galMKLL\n", SeqFormat::automatic);
  EXPECT_EQ(set.names, (std::vector<std::string>{"Homo sap", "Mus mus", "Gallus_gal"}));
  EXPECT_EQ(set.seqs, (std::vector<std::string>{"MKV-", "MKVL", "MKLL"}));
}

TEST(Formats, RefusalsNameTheTaxon) {
  // Each pair is an input and its whole message. Taxa given by number and sites are counted from
  // 1. When a PHYLIP text fits neither layout, the message reports both attempts, interleaved
  // first.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {">a\nMKV\n>b\nMK\n", "alignment: taxon b has 2 sites, taxon a has 3; aligned sequences have the same length\n"},
      {">a\nMKV\n>a\nMKL\n", "alignment: the name a stands for taxa 1 and 2\n"},
      {"2 3\na MKV\nb MK\n",
       "alignment: phylip: read as interleaved, taxon b has 2 sites, the header gives 3; read as sequential, taxon b "
       "has 2 sites, the header gives 3\n"},
      {">a\nMK\xff\n>b\nMKV\n",
       "alignment: taxon a holds the byte 0xFF at site 3, which is not a sequence character\n"},
      // A strict file whose one site of taxon 2 is a vertical tab: refused,
      // not read as a sequence of no sites.
      {"2 1\nname1     A\nname2     \v\n",
       "alignment: phylip: read as interleaved, taxon name2 has 0 sites, the header gives 1; read as sequential, taxon "
       "name2 has 0 sites, the header gives 1\n"},
      {"#NEXUS\nbegin data; dimensions ntax=2 nchar=3; matrix\na MKV\nb MKVL\n;\nend;\n",
       "alignment: taxon b has 4 sites, NCHAR is 3\n"},
      {"MKV\n", "alignment: the format is none of FASTA, PHYLIP, NEXUS, Clustal and Stockholm; name it with --from\n"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(message_of([&] { parse_alignment(text, SeqFormat::automatic); }), message);
  }
}

TEST(Formats, StrictOutputIsReadBackAsWritten) {
  // 130 sites: three blocks, the last one short.
  std::mt19937 rng(7);
  // There is no '.' among the symbols: the readers replace it by the first taxon's character, so
  // it would not come back as written.
  const std::string symbols = "ARNDCQEGHILKMFPSTWYV-X?*!";
  // b_longer_1 has exactly 10 characters and fills the name field, the case where only a
  // separating blank keeps name and sequence apart for the relaxed reader.
  std::vector<std::string> names = {"a", "b_longer_1", "c"};
  std::vector<std::string> seqs(3);
  for (std::string& s : seqs)
    for (int k = 0; k < 130; ++k) s.push_back(symbols[rng() % symbols.size()]);
  char* buffer = nullptr;
  std::size_t size = 0;
  std::FILE* f = open_memstream(&buffer, &size);
  write_strict(f, names, seqs);
  // open_memstream sets buffer and size for certain only once the stream is flushed or closed, so
  // the text is copied after this call. The buffer then belongs to the caller, who frees it.
  std::fclose(f);
  const std::string text(buffer, size);
  std::free(buffer);
  // The header line takes 6 characters, the name padded to 10 columns and one blank take 11, and
  // the first 4 sites make 21.
  EXPECT_EQ(text.substr(0, 21), "3 130\na          " + seqs[0].substr(0, 4));
  const SeqSet strict = parse_alignment(text, SeqFormat::strict);
  const SeqSet relaxed = parse_alignment(text, SeqFormat::automatic);
  EXPECT_EQ(strict.names, names);
  EXPECT_EQ(strict.seqs, seqs);
  EXPECT_EQ(relaxed.seqs, seqs);
}

TEST(ShortNames, FollowTheDocumentedRule) {
  // The first two names are equal in their first 10 characters, so the second is cut to 8 and gets
  // _2. That takes the short name the third would have had, which becomes Ref.H.BE_3. Blanks and
  // Newick punctuation turn into '_', and an empty name becomes seq.
  const std::vector<std::string> originals = {"Ref.H.BE.93.VI997", "Ref.H.BE.93.VI991", "Ref.H.BE_2", "Homo sapiens",
                                              "(a,b):c",           "",                  "short",      "short"};
  const std::vector<std::string> expected = {"Ref.H.BE.9", "Ref.H.BE_2", "Ref.H.BE_3", "Homo_sapie",
                                             "_a_b__c",    "seq",        "short",      "short_2"};
  EXPECT_EQ(short_names(originals), expected);
}

TEST(NameMap, RoundTripsAndRenamesTreeTips) {
  // The two lists run in parallel: entry i of one belongs to entry i of the other. The last
  // original has a quote and a blank, so it must be quoted in a tree.
  const NameMap map{{"Ref.C.ET.8", "Ref.C.ZA.0", "odd"}, {"Ref.C.ET.86.X", "Ref.C.ZA.04.Y", "it's odd"}};
  char* buffer = nullptr;
  std::size_t size = 0;
  std::FILE* f = open_memstream(&buffer, &size);
  write_name_map(f, map);
  std::fclose(f);
  const NameMap back = parse_name_map(std::string(buffer, size), "m");
  std::free(buffer);
  EXPECT_EQ(back.short_names, map.short_names);
  EXPECT_EQ(back.originals, map.originals);

  int renamed = 0;
  // Holds what renaming must leave alone: a comment, blanks around a name, branch lengths and the
  // inner node's label lab. Only the three tips count as renamed.
  const std::string tree = "[c] ( Ref.C.ET.86.X :0.1,('it''s odd':0.2,Ref.C.ZA.04.Y)lab:0.3);\n";
  // With false, originals become short names; with true, the way back. The doubled quote in 'it''s
  // odd' stands for one quote, so the tip matches the map's it's odd, and the quotes are put back
  // on the return.
  const std::string shortened = rename_tree_tips(tree, map, false, renamed);
  EXPECT_EQ(shortened, "[c] ( Ref.C.ET.8 :0.1,(odd:0.2,Ref.C.ZA.0)lab:0.3);\n");
  EXPECT_EQ(renamed, 3);
  EXPECT_EQ(rename_tree_tips(shortened, map, true, renamed),
            "[c] ( Ref.C.ET.86.X :0.1,('it''s odd':0.2,Ref.C.ZA.04.Y)lab:0.3);\n");
  EXPECT_EQ(message_of([&] { rename_tree_tips("(a,odd);", map, true, renamed); }),
            "tree: the tip a is not a short name in the name map\n");
  EXPECT_EQ(message_of([&] { parse_name_map("a b\nc b\n", "m"); }), "name map m: the name b is given twice\n");
}

// A random rooted tree as a utreec table: rows joined from a pool, children
// always before parents.
std::vector<double> random_table(int ntaxa, std::mt19937& rng) {
  // Holds the nodes that have no parent yet. Each row takes two out and puts one in, so ntaxa - 1
  // rows leave a single node, the root.
  std::vector<int> pool;
  for (int t = 0; t < ntaxa; ++t) pool.push_back(t);
  std::vector<double> table;
  for (int r = 0; r < ntaxa - 1; ++r) {
    std::vector<int> pick;
    for (int k = 0; k < 2; ++k) {
      const std::size_t i = rng() % pool.size();
      pick.push_back(pool[i]);
      // Removed before the second draw, so that a node cannot be joined with itself.
      pool.erase(pool.begin() + static_cast<std::ptrdiff_t>(i));
    }
    // A row is the two children, smaller index first, and then their two branch lengths. Row r
    // describes node ntaxa + r: with 4 taxa the rows make nodes 4, 5 and 6.
    table.insert(table.end(), {double(std::min(pick[0], pick[1])), double(std::max(pick[0], pick[1])), 0.1 * r, 0.2});
    pool.push_back(ntaxa + r);
  }
  return table;
}

TEST(NodeMap, MrcaIsTheSmallestCladeHoldingTheTips) {
  std::mt19937 rng(3);
  for (int trial = 0; trial < 50; ++trial) {
    const int ntaxa = 2 + static_cast<int>(rng() % 12);
    std::vector<std::string> names;
    for (int t = 0; t < ntaxa; ++t) names.push_back(std::to_string(t));
    const NodeMap tree(ntaxa, random_table(ntaxa, rng), names);
    std::vector<int> tips;
    for (int t = 0; t < ntaxa; ++t)
      if (rng() % 3 == 0) tips.push_back(t);
    // Every node includes an empty set, so the search below would settle on a single tip that
    // means nothing.
    if (tips.empty()) tips.push_back(0);
    // Brute force: of the nodes whose tips include all given ones, the one
    // with the fewest tips.
    int best = -1;
    std::size_t best_size = 0;
    for (int v = 0; v < tree.nnode(); ++v) {
      // std::includes needs both ranges sorted. The given tips are collected in ascending order,
      // and the comparison relies on tips_below returning its tips in that order too.
      const std::vector<int> below = tree.tips_below(v);
      if (std::includes(below.begin(), below.end(), tips.begin(), tips.end()) && (best < 0 || below.size() < best_size))
        best = v, best_size = below.size();
    }
    EXPECT_EQ(tree.mrca(tips), best);
    // The clade below a node: the node and its descendants, each reached
    // through parents.
    for (int v : tree.clade(best)) {
      // Climbs from the listed node until it meets best. A node outside the clade would run past
      // the root to a negative parent and fail the check.
      int u = v;
      while (u != best && u >= 0) u = tree.parent(u);
      EXPECT_EQ(u, best);
    }
  }
}

TEST(Compositions, DesignsPutTheRightCountsOnEachNode) {
  // ((0,1)3,2)4 with one amino acid per taxon: A, R, N.
  const NodeMap tree(3, {0, 1, 0.1, 0.2, 2, 3, 0.3, 0.4}, {"a", "b", "c"});
  // All sites of one taxon come together: taxon 0 is {0, 0}, taxon 1 is {1, 1} and taxon 2 is {2,
  // 21}.
  std::vector<int> states = {0, 0, 1, 1, 2, 21};  // 3 taxa x 2 sites; the gap is not counted
  const std::vector<Counts> counts = taxon_counts(3, 2, states);
  EXPECT_EQ(counts[2][2], 1.0);
  const double pc = 0.5;
  // The pooled counts are 2 A, 2 R and 1 N. The pseudocount is added to each of the 20 amino
  // acids, so the total is 5 + 20 * 0.5 = 15 and A gets 2.5 / 15.
  const Profile all = composition(Counts{2, 2, 1}, pc);
  EXPECT_DOUBLE_EQ(all[0], 2.5 / 15.0);
  for (const Profile& p : flat_class(tree, counts, pc)) EXPECT_EQ(p, all);
  // Each node gets the composition of the tips below it: node 3 pools taxa 0 and 1, tip 2 has its
  // own N only, and the root 4 has everything.
  const ClassFreqs below = below_class(tree, counts, pc);
  EXPECT_EQ(below[3], composition(Counts{2, 2}, pc));
  EXPECT_EQ(below[2], composition(Counts{0, 0, 1}, pc));
  EXPECT_EQ(below[4], all);
  // Two compositions only: one for node 3 and the nodes below it, one from the remaining taxa for
  // all other nodes, the root included.
  const ClassFreqs clade = clade_class(tree, counts, pc, 3);
  for (int v : {0, 1, 3}) EXPECT_EQ(clade[v], composition(Counts{2, 2}, pc));
  for (int v : {2, 4}) EXPECT_EQ(clade[v], composition(Counts{0, 0, 1}, pc));
  EXPECT_EQ(message_of([&] { clade_class(tree, counts, pc, 4); }),
            "the clade is the whole tree: no sequences are left outside it\n");
  // Without a pseudocount tip 0 has only A, so R is the first amino acid with frequency 0.
  EXPECT_EQ(message_of([&] { check_positive({below_class(tree, counts, 0.0)}, 4); }),
            "class 0: amino acid R has frequency 0 at node 0; give a positive --pseudocount\n");

}

TEST(Compositions, ProfilesAreNormalisedAndChecked) {
  // Forty numbers, two profiles of 20, with line breaks that do not follow the profiles. The first
  // sums to 3 + 19 = 22 and the second to 20, hence 3/22, 1/22 and 0.05.
  std::string text = "3";
  for (int k = 1; k < 40; ++k) text += k < 20 ? " 1" : "\n1";
  const std::vector<Profile> profiles = parse_profiles(text, "p");
  ASSERT_EQ(profiles.size(), 2u);
  EXPECT_EQ(profiles[0][0], 3.0 / 22.0);
  EXPECT_EQ(profiles[0][5], 1.0 / 22.0);
  EXPECT_EQ(profiles[1][19], 0.05);
  EXPECT_EQ(message_of([&] { parse_profiles("1 2 3", "p"); }), "profiles p holds 3 numbers, not 20 for each profile\n");
  std::string zero = text;
  zero[0] = '0';
  EXPECT_EQ(message_of([&] { parse_profiles(zero, "p"); }),
            "profiles p: frequency A of profile 0 is 0; must be positive and finite\n");
}

TEST(InputChecks, GroupsDigitsAndCountsMissingColumns) {
  EXPECT_EQ(grouped(0), "0");
  EXPECT_EQ(grouped(999), "999");
  EXPECT_EQ(grouped(3080), "3,080");
  EXPECT_EQ(grouped(1234567), "1,234,567");
  // 2 taxa x 4 sites: a gap column, an X/? column, an amino-acid column.
  const MissingData m = missing_data(2, 4, {21, 22, 0, 21, 21, 23, 0, 100});
  EXPECT_EQ(m.cells, 8);
  // By taxon the states are {21, 22, 0, 21} and {21, 23, 0, 100}; everything but the two 0s is
  // missing. The last column pairs 21 with 100, so it has no amino acid but is not an all-gap
  // column.
  EXPECT_EQ(m.missing, 6);
  EXPECT_EQ(m.sites_without_amino_acid, 3);
  EXPECT_EQ(m.all_gap_sites, 1);
}

}  // namespace
}  // namespace lnl::prep
