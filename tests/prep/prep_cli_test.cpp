// alnconv, lnlnodes, lnlfreqs and lnlsites end to end on the bundled data
// (the LuxC example and the HIV-1 Gag alignment of a Debian package), with
// the warnings, --help and --version of every program.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace {

using lnl::test::file_exists;
using lnl::test::read_file;
using lnl::test::run_program;
using lnl::test::RunResult;
using lnl::test::source_dir;
using lnl::test::TempDir;

// Each test starts the built programs as child processes through run_program and compares exit
// status, both output streams and the written files with expected values. Most messages are
// compared as whole strings, so rewording one in a program means changing it here too. Files go to
// a TempDir of the test's own, and later steps read what earlier steps wrote there, so the order
// within a test matters. Feeding one program's output to the next also checks that the programs
// agree on node numbers, taxon names and file layout.
const std::string kAlnconv = LNL_ALNCONV_PATH;
const std::string kLnlnodes = LNL_LNLNODES_PATH;
const std::string kLnlfreqs = LNL_LNLFREQS_PATH;
const std::string kLnlsites = LNL_LNLSITES_PATH;

std::string example(const std::string& name) { return source_dir() + "/examples/" + name; }

// A final newline adds no empty last line, so the size of the result is the number of text lines:
// "a\nb\n" gives two. The row counts below rely on this.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Reads across line breaks, because strtod skips all leading white space, and stops at the first
// text that is not a number. A whole frequency file therefore becomes one flat vector, and a table
// row "1\t-3.5\t-3.6" becomes three values.
std::vector<double> numbers_of(const std::string& text) {
  std::vector<double> v;
  const char* p = text.c_str();
  char* end = nullptr;
  // strtod leaves end equal to p when it converts nothing, which ends the loop both at the end of
  // the text and at a word.
  for (double x = std::strtod(p, &end); end != p; x = std::strtod(p, &end)) {
    v.push_back(x);
    p = end;
  }
  return v;
}

// Names and whole sequences of a FASTA text.
std::vector<std::pair<std::string, std::string>> fasta_records(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> records;
  for (const std::string& line : lines_of(text)) {
    // A header opens a record and the lines after it are joined, so files wrapped at different
    // widths compare equal. The text has to begin with a ">" line, since back() needs an existing
    // record.
    if (!line.empty() && line[0] == '>')
      records.emplace_back(line.substr(1), "");
    else
      records.back().second += line;
  }
  return records;
}

// Shows both streams on failure, because these programs print many of their error messages on
// standard output. EXPECT rather than ASSERT lets the calling test go on.
void expect_ok(const RunResult& r) { EXPECT_EQ(r.status, 0) << r.out << r.err; }

// The tips of the clade labelled "lux" in luxc.tree; they are taxa 4 to 8 in the node table, and
// node 17 is their ancestor.
const char* const kLuxTaxa[] = {"LUXCVIB", "Q93CP6P", "Q4A5399", "LUXCVI1", "LUXC2PH"};

// The Gag proteins: stop codons, frameshift marks and names that collide
// when cut to 10 characters.
TEST(Alnconv, RealFastaRoundTripsThroughTheStrictFormat) {
  TempDir dir;
  const std::string phy = dir.file("gag.phy"), map = dir.file("gag.map");
  const RunResult r = run_program(kAlnconv, {example("hiv1_gag.fasta"), "-o", phy, "-m", map});
  expect_ok(r);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "alnconv: 39 taxa, 560 sites read as fasta; 39 of the names shortened or changed\n"
            "alnconv: warning: alignment: 3 sites hold no amino acid in any taxon (0 of them only gaps)\n");
  const std::string strict = read_file(phy);
  EXPECT_EQ(lines_of(strict)[0], "39 560");
  const std::vector<std::string> map_lines = lines_of(read_file(map));
  ASSERT_EQ(map_lines.size(), 39u);
  // Cut to 10 characters, both names would be Ref.H.BE.9. The first keeps that form; the second
  // has its last two characters replaced by "_2", which keeps the short names distinct and still
  // 10 characters long.
  EXPECT_EQ(map_lines[5], "Ref.H.BE.9\tRef.H.BE.93.VI997.AF190128");
  EXPECT_EQ(map_lines[6], "Ref.H.BE_2\tRef.H.BE.93.VI991.AF190127");

  // Every column is kept: as many stop codons as in the FASTA file.
  const std::string fasta = read_file(example("hiv1_gag.fasta"));
  std::size_t stops = 0;
  // Only the sequences are counted on the FASTA side, so a "*" in a header line would not enter
  // the sum.
  for (const auto& record : fasta_records(fasta)) stops += std::count(record.second.begin(), record.second.end(), '*');
  EXPECT_EQ(static_cast<std::size_t>(std::count(strict.begin(), strict.end(), '*')), stops);
  // Guards the comparison above: with no stop codons in the data, 0 would equal 0 and prove
  // nothing.
  EXPECT_GE(stops, 20u);

  // Back to FASTA through the map: the same names and sequences.
  const RunResult back = run_program(kAlnconv, {"--to", "fasta", phy, "-m", map});
  expect_ok(back);
  // Records are compared rather than raw text, so the line width that alnconv writes is free to
  // differ from the bundled file's.
  EXPECT_EQ(fasta_records(back.out), fasta_records(fasta));

  // The tree's tips renamed, then back: the same text; lnlprof and treeconv
  // take the renamed tree with the converted alignment.
  const std::string tree = dir.file("gag.tree");
  const RunResult renamed = run_program(kAlnconv, {"--tree", example("hiv1_gag.nwk"), "-m", map, "-o", tree});
  expect_ok(renamed);
  EXPECT_EQ(renamed.err, "alnconv: 39 tip names replaced\n");
  const RunResult restored = run_program(kAlnconv, {"--tree", tree, "-m", map, "--original-names"});
  EXPECT_EQ(restored.out, read_file(example("hiv1_gag.nwk")));
  // treeconv takes the tree as an argument and the alignment on standard input, so this run
  // succeeds only if the renamed tips match the shortened names in the strict file.
  const RunResult conv = run_program(lnl::test::treeconv_path(), {tree, dir.file("gag.utreec"), "0"}, strict);
  expect_ok(conv);
  // Checked besides the exit status, so that a complaint containing this word fails the test even
  // when treeconv returns 0.
  EXPECT_EQ(conv.out.find("unable"), std::string::npos) << conv.out;
}

// Every refusal has to give status 1 and exactly one message on standard output, and must leave no
// output file behind.
TEST(Alnconv, RefusesWhatItCannotConvert) {
  TempDir dir;
  // One refused run: the arguments, the text for standard input, and the whole of the expected
  // standard output.
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string message;
  };
  // In the first case b's "MK*" counts as 3 sites, stop codon included, so only c with 2 is
  // reported. In the second the header promises 3 taxa but 2 lines follow, and the message
  // explains why both the interleaved and the sequential reading fail.
  const std::vector<Case> cases = {
      {{"-", "-o", dir.file("out")}, ">a\nMKV\n>b_is_long\nMK*\n>c\nMK\n",
       "alignment: taxon c has 2 sites, taxon a has 3; aligned sequences have the same length\n"},
      {{"-", "-o", dir.file("out")}, "3 3\na MKV\nb MKV\n",
       "alignment: phylip: read as interleaved, the header announces 3 taxa, the file has 2 lines of sequence; read "
       "as sequential, the file ends before taxon 3 of 3\n"},
      {{"-", "--to", "fasta", "-m", dir.file("missing.map")}, ">a\nMKV\n", "alnconv: " + dir.file("missing.map") +
                                                                            " cannot be read\n"},
      {{"--tree", "-"}, "(a,b);", "alnconv: --tree needs --map, the name map written with the alignment\n"},
      {{"-", "--bogus"}, "", "alnconv: The following argument was not expected: --bogus (alnconv --help lists the "
                             "options)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const RunResult r = run_program(kAlnconv, c.args, c.input);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.message);
    // The directory is shared by all cases, so a file left by one of the first two, which name it
    // with -o, would also fail the cases after it.
    EXPECT_FALSE(file_exists(dir.file("out")));
  }
}

// lnlnodes numbers nodes as treeconv and lnlprof do, before and after a
// reroot.
TEST(Lnlnodes, FindsTheLabelledCladeBeforeAndAfterRerooting) {
  TempDir dir;
  const RunResult table = run_program(kLnlnodes, {"-i", example("luxc.phy"), "-t", example("luxc.tree")});
  expect_ok(table);
  const std::vector<std::string> rows = lines_of(table.out);
  // A header and one row for each of the 2 * 13 - 1 = 25 nodes, so node v stands in rows[v + 1].
  ASSERT_EQ(rows.size(), 26u);
  EXPECT_EQ(rows[0], "node\tparent\tlength\tntips\tlabel\ttips");
  EXPECT_EQ(rows[1], "0\t23\t0.8666521230\t1\t\tQ9KV99V");
  EXPECT_EQ(rows[18], "17\t19\t0.6971710403\t5\tlux\tLUXCVIB,Q93CP6P,Q4A5399,LUXCVI1,LUXC2PH");
  // The root has neither parent nor branch length, hence the dashes. The 11 characters compared
  // end just before the list of tips and include the empty label.
  EXPECT_EQ(rows[25].substr(0, 11), "24\t-\t-\t13\t\t");

  // --mrca takes a list of names, so it stands last and the taxa are appended after it; the
  // --clade pushed later ends that list.
  std::vector<std::string> args = {"-i", example("luxc.phy"), "-t", example("luxc.tree"), "--mrca"};
  args.insert(args.end(), std::begin(kLuxTaxa), std::end(kLuxTaxa));
  RunResult m = run_program(kLnlnodes, args);
  expect_ok(m);
  EXPECT_EQ(m.out, "17\n");
  EXPECT_EQ(m.err, "lnlnodes: node 17, the most recent common ancestor of the 5 taxa given, has 5 tips below it\n");
  args.push_back("--clade");
  // Five tips and the four internal nodes that join them, 2 * 5 - 1 = 9 numbers, with the ancestor
  // 17 included.
  EXPECT_EQ(run_program(kLnlnodes, args).out, "4 5 6 7 8 13 14 15 17\n");

  // After rerooting above the clade, from the table and a names file.
  const std::string utreec = dir.file("luxc.utreec");
  expect_ok(run_program(lnl::test::treeconv_path(), {example("luxc.tree"), utreec, "0"}, read_file(example("luxc.phy"))));
  const RunResult rooted = run_program(lnl::test::reroot_path(), {"17", "13"}, read_file(utreec));
  const std::string rooted_path = dir.write("lux.rooted", rooted.out);
  std::string names;
  const std::vector<std::string> phy_lines = lines_of(read_file(example("luxc.phy")));
  for (std::size_t t = 1; t <= 13; ++t) names += phy_lines[t].substr(0, 10) + "\n";
  const std::string names_path = dir.write("names", names);
  const std::string taxa_path = dir.write("lux.taxa", "LUXCVIB\nQ93CP6P\nQ4A5399\nLUXCVI1\nLUXC2PH\n");
  m = run_program(kLnlnodes, {"--names", names_path, "-u", rooted_path, "--mrca-file", taxa_path, "--clade"});
  expect_ok(m);
  // Tips keep the numbers 4 to 8, but the internal nodes change from 13 14 15 17 to 13 15 17 20. A
  // node list made before a reroot does not fit the rerooted table.
  EXPECT_EQ(m.out, "4 5 6 7 8 13 15 17 20\n");

  // Taxa that are not a clade: their ancestor holds more tips.
  m = run_program(kLnlnodes, {"-i", example("luxc.phy"), "-t", example("luxc.tree"), "--mrca", "Q9KV99V", "LUXCVIB"});
  EXPECT_EQ(m.out, "24\n");
  EXPECT_EQ(m.err, "lnlnodes: node 24, the most recent common ancestor of the 2 taxa given, has 13 tips below it\n");
  // An unknown name is an error with status 1, not a taxon silently left out of the set.
  m = run_program(kLnlnodes, {"-i", example("luxc.phy"), "-t", example("luxc.tree"), "--mrca", "nobody"});
  EXPECT_EQ(m.status, 1);
  EXPECT_EQ(m.out, "taxon nobody is not among the 13 taxa\n");
}

// The bundled luxc.freqs was written (six decimals) by the script that
// lnlfreqs replaces: class 0 the whole alignment, class 1 the lux clade.
TEST(Lnlfreqs, WritesTheBundledCladeDesignAndItsWeights) {
  TempDir dir;
  // The order of the -c options sets the class numbers: flat becomes class 0 and clade class 1.
  // --taxa takes a list, so it comes last and the names are appended after it.
  std::vector<std::string> args = {"-i", example("luxc.phy"), "-t", example("luxc.tree"), "-c", "flat", "-c",
                                   "clade", "-w", dir.file("w"), "--weights", "0.6", "0.4", "--taxa"};
  args.insert(args.end(), std::begin(kLuxTaxa), std::end(kLuxTaxa));
  const RunResult r = run_program(kLnlfreqs, args);
  expect_ok(r);
  const std::vector<double> ours = numbers_of(r.out);
  const std::vector<double> bundled = numbers_of(read_file(example("luxc.freqs")));
  ASSERT_EQ(ours.size(), bundled.size());
  // Rounding to six decimals moves a value by at most 5e-7; the extra 1e-9 leaves room for the
  // rounding of our own, longer output.
  for (std::size_t k = 0; k < ours.size(); ++k) EXPECT_NEAR(ours[k], bundled[k], 5.01e-7) << k;
  EXPECT_EQ(read_file(dir.file("w")), "0.6 0.4\n");
  EXPECT_NE(r.err.find("lnlfreqs: 2 classes of 25 nodes (lnlprof -c 2), pseudocount 1:\n"), std::string::npos);

  // Every node the composition below it: the root's is the whole alignment's,
  // a tip's its own sequence's; read by lnlprof without a warning.
  const std::string below = dir.file("below");
  expect_ok(run_program(kLnlfreqs, {"-i", example("luxc.phy"), "-t", example("luxc.tree"), "-c", "below", "-o", below}));
  const std::vector<std::string> lines = lines_of(read_file(below));
  ASSERT_EQ(lines.size(), 25u);
  EXPECT_EQ(lines[24], lines_of(r.out)[0]);
  const RunResult eval = run_program(lnl::test::lnlprof_path(), {"-n", "-i", example("luxc.phy"), "-t",
                                                                 example("luxc.tree"), "-f", below, "-c", "1"});
  expect_ok(eval);
  EXPECT_EQ(eval.err, "");

  // Profiles: one class per profile, every node the same vector.
  std::string profiles;
  // Two profiles of 20 unscaled values: twenty ones, then a 3 followed by nineteen ones. The
  // second sums to 22, so it must come out as 3/22 = 0.1363636364 and 1/22 = 0.0454545455, with no
  // pseudocount added.
  for (int k = 0; k < 40; ++k) profiles += k < 20 ? "1 " : (k == 20 ? "3 " : "1 ");
  const std::string pfile = dir.write("profiles", profiles);
  const RunResult p = run_program(kLnlfreqs, {"-i", example("luxc.phy"), "-t", example("luxc.tree"), "-c", "profiles",
                                              "--profiles", pfile});
  expect_ok(p);
  const std::vector<std::string> plines = lines_of(p.out);
  ASSERT_EQ(plines.size(), 50u);
  EXPECT_EQ(plines[0], plines[24]);
  EXPECT_EQ(plines[25].substr(0, 25), "0.1363636364 0.0454545455");

  const RunResult bad = run_program(kLnlfreqs, {"-i", example("luxc.phy"), "-t", example("luxc.tree"), "-c", "clade"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "lnlfreqs: a clade class needs its taxa: --taxa or --taxa-file\n");
}

// lnlprof first writes the site files that lnlsites then reads, so the two programs are also
// checked against each other.
TEST(Lnlsites, TabulatesSiteFilesThatAddUpToTheLogLikelihood) {
  TempDir dir;
  std::vector<std::string> totals;
  for (const char* c : {"2", "1"}) {
    const std::string site = dir.file(std::string("c") + c + ".sitelnl");
    const RunResult r = run_program(lnl::test::lnlprof_path(), {"-n", "-i", example("luxc.phy"), "-t",
                                                                example("luxc.tree"), "-f", example("luxc.freqs"), "-c",
                                                                c, "-a", "2.236", "-l", site});
    expect_ok(r);
    // The first word of lnlprof's output is the total log-likelihood, kept to compare with the
    // column sums below.
    totals.push_back(r.out.substr(0, r.out.find(' ')));
  }
  // Run inside the directory so that the files can be given by bare name; the column headings
  // repeat the names as given.
  const RunResult t = run_program(kLnlsites, {"c2.sitelnl", "c1.sitelnl"}, "", dir.path());
  expect_ok(t);
  const std::vector<std::string> rows = lines_of(t.out);
  ASSERT_EQ(rows.size(), 446u);
  EXPECT_EQ(rows[0], "site\tc2.sitelnl\tc1.sitelnl");
  double sum[2] = {0, 0};
  for (std::size_t s = 1; s < rows.size(); ++s) {
    const std::vector<double> v = numbers_of(rows[s]);
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v[0], static_cast<double>(s));
    sum[0] += v[1];
    sum[1] += v[2];
  }
  // The sums match only if every one of the 445 alignment sites has its own row, with repeated
  // columns listed each time they occur.
  for (int k = 0; k < 2; ++k) EXPECT_NEAR(sum[k], std::strtod(totals[k].c_str(), nullptr), 1e-8);

  // Labels after the files or before them, as one comma-separated value.
  EXPECT_EQ(lines_of(run_program(kLnlsites, {"-l", "two,one", "c2.sitelnl", "c1.sitelnl"}, "", dir.path()).out)[0],
            "site\ttwo\tone");

  const RunResult p = run_program(kLnlsites, {"--format", "puzzle", "c2.sitelnl", "c1.sitelnl"}, "", dir.path());
  expect_ok(p);
  const std::vector<std::string> prows = lines_of(p.out);
  ASSERT_EQ(prows.size(), 3u);
  EXPECT_EQ(prows[0], "2 445");
  EXPECT_EQ(prows[1].substr(0, 6), "tree1 ");
  // The first six characters, the tree's name and a space, are skipped because numbers_of would
  // stop at the letters at once.
  EXPECT_EQ(numbers_of(prows[2].substr(6)).size(), 445u);

  // Files of different alignments, and a file that is not doubles.
  const std::string bytes = read_file(dir.file("c1.sitelnl"));
  // At 8 bytes a value this is a well-formed file one site shorter than the other, so only the
  // comparison between files can refuse it. The 13 bytes below fail earlier, being no multiple of
  // 8.
  dir.write("short.sitelnl", bytes.substr(0, 8 * 444));
  dir.write("odd.sitelnl", bytes.substr(0, 13));
  RunResult bad = run_program(kLnlsites, {"c2.sitelnl", "short.sitelnl"}, "", dir.path());
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out,
            "lnlsites: short.sitelnl holds 444 sites, c2.sitelnl holds 445; the files must come from the same alignment\n");
  bad = run_program(kLnlsites, {"odd.sitelnl"}, "", dir.path());
  EXPECT_EQ(bad.out, "lnlsites: odd.sitelnl holds 13 bytes, not a whole number of 8-byte values\n");
}

// Inputs read as specified, with a warning on standard error; standard
// output does not change.
TEST(LnlprofWarnings, NameWhatTheRunDoesNotUse) {
  TempDir dir;
  const std::string phy = example("luxc.phy"), tree = example("luxc.tree");
  // Class 0 of the bundled file, each line led by its node number; its root
  // vector sums to 1 within 1e-6.
  const std::vector<std::string> lines = lines_of(read_file(example("luxc.freqs")));
  std::string numbered, flat;
  for (int v = 0; v < 25; ++v) {
    // The node number makes 21 values a line, 525 in all, and shifts everything after it. The
    // root's vector is values 480 to 499 counted from 0; value 483 = 23 * 21 is the node number
    // 23, so the sum is far from 1.
    numbered += std::to_string(v) + " " + lines[static_cast<std::size_t>(v)] + "\n";
    flat += lines[static_cast<std::size_t>(v)] + "\n";
  }
  const std::string numbered_path = dir.write("numbered", numbered);
  // The same class twice gives 1,000 numbers, of which one class of 25 nodes uses 25 * 20 = 500.
  const std::string flat_path = dir.write("flat", flat + flat);
  const std::string weights = dir.write("w", "2 6\n");
  const RunResult plain = run_program(lnl::test::lnlprof_path(), {"-i", phy, "-t", tree, "-f", flat_path, "-c", "1"});
  const RunResult extra =
      run_program(lnl::test::lnlprof_path(), {"-i", phy, "-t", tree, "-f", flat_path, "-c", "1", "-w", weights});
  expect_ok(plain);
  EXPECT_EQ(plain.err, "lnlprof: warning: freqfile holds 1,000 numbers; the first 500 are used: nclass=1, 13 taxa\n");
  // The weights file adds a warning but must leave the results untouched, although its first
  // weight is 2 and not 1.
  EXPECT_EQ(extra.out, plain.out);
  EXPECT_EQ(extra.err, plain.err + "lnlprof: warning: wtfile holds 2 numbers; the first 1 is used: nclass=1\n");
  const RunResult index = run_program(lnl::test::lnlprof_path(), {"-i", phy, "-t", tree, "-f", numbered_path, "-c", "1"});
  expect_ok(index);
  // rfind with position 0 returns 0 only if the text starts with the given string; the sum printed
  // after it is left open.
  EXPECT_EQ(index.err.rfind("lnlprof: warning: freqfile holds 525 numbers; the first 500 are used: nclass=1, 13 taxa\n"
                            "lnlprof: warning: freqfile: the root vector of class 0 (node 24) sums to ", 0),
            0u)
      << index.err;

  // Lowercase sequences are missing data throughout.
  const std::string seq = dir.write("lower.phy", " 3 4\nhuman     mkvl\nmouse     MKVL\nfrog      mk-l\n");
  std::string freqs;
  // Three taxa make 5 nodes, and 5 * 20 = 100 frequencies. In the tree table below, tips 0 and 1
  // join as node 3, then tip 2 and node 3 join at the root, node 4.
  for (int k = 0; k < 100; ++k) freqs += "0.05 ";
  const RunResult missing = run_program(lnl::test::lnlprof_path(), {"-i", seq, "-u", dir.write("t", "0 1 0.1 0.1 2 3 0.1 0.1"),
                                                                    "-f", dir.write("f", freqs), "-c", "1"});
  expect_ok(missing);
  // Of the 3 * 4 = 12 cells, the four of human and the four of frog (three lowercase letters and a
  // gap) are missing: 8 of 12, or 66.7%.
  EXPECT_EQ(missing.err,
            "lnlprof: warning: seqfile: 8 of its 12 cells (66.7%) are missing data: gaps, X, ?, and every character "
            "that is not an uppercase amino-acid letter (lowercase letters too)\n");
}

// The same checks run over a table of programs; a program added there must print its own name in
// the version line and in the write error.
TEST(EveryProgram, AnswersHelpAndVersion) {
  const std::vector<std::pair<std::string, std::string>> programs = {
      {lnl::test::lnlprof_path(), "lnlprof"}, {lnl::test::treeconv_path(), "treeconv"},
      {lnl::test::reroot_path(), "reroot"},   {kAlnconv, "alnconv"},
      {kLnlnodes, "lnlnodes"},                {kLnlfreqs, "lnlfreqs"},
      {kLnlsites, "lnlsites"}};
  for (const auto& [path, name] : programs) {
    SCOPED_TRACE(name);
    const RunResult help = run_program(path, {"--help"});
    expect_ok(help);
    // Without its first letter the word matches both "Usage: " and "usage: ".
    EXPECT_NE(help.out.find("sage: "), std::string::npos) << help.out;
    EXPECT_EQ(help.err, "");
    const RunResult version = run_program(path, {"--version"});
    expect_ok(version);
    EXPECT_EQ(version.out, name + " 0.1.0\n");
    // Text that cannot be written is not a success.
    for (const char* option : {"--help", "--version"}) {
      // Writes to /dev/full fail as on a full disk. The path and option reach the shell as $0 and
      // $1, so they need no quoting inside the script, and standard error is still captured.
      const RunResult full = run_program("/bin/sh", {"-c", "\"$0\" \"$1\" > /dev/full", path, option});
      EXPECT_EQ(full.status, 1) << option;
      EXPECT_EQ(full.err, name + ": standard output: write failed\n") << option;
    }
  }
  // Other unknown options keep their messages.
  EXPECT_EQ(run_program(lnl::test::lnlprof_path(), {"-h"}).out, "Option h not available\n");
  // The message names the single character after the first dash, so "--verbose" is reported as
  // option "-".
  EXPECT_EQ(run_program(lnl::test::lnlprof_path(), {"--verbose"}).out, "Option - not available\n");
}

}  // namespace
