// lnlfit's fitted compositions end to end on the bundled LuxC example: the
// groups file, the classes fitted, the count of free parameters, the
// summary's compositions, the frequency file read back by lnlprof to the
// same bits, and the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace {

using lnl::test::read_file;
using lnl::test::run_program;
using lnl::test::RunResult;
using lnl::test::TempDir;

std::string example(const std::string& name) { return lnl::test::source_dir() + "/examples/" + name; }

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

std::string summary(const std::string& out, const std::string& key) {
  for (const std::string& line : lines_of(out))
    if (line.rfind(key + ": ", 0) == 0) return line.substr(key.size() + 2);
  return "(missing " + key + ")";
}

std::vector<double> numbers(const std::string& text) {
  std::vector<double> v;
  const char* p = text.c_str();
  for (;;) {
    char* end = nullptr;
    const double x = std::strtod(p, &end);
    if (end == p) return v;
    v.push_back(x);
    p = end;
  }
}

// The lux clade (nodes 4 5 6 7 8 13 14 15 17 of the table treeconv makes of
// luxc.tree) against the background, the root tied to the background.
const std::string kUniform =
    "0.05 0.05 0.05 0.05 0.05 0.05 0.05 0.05 0.05 0.05 0.05 0.05 0.05 0.05 0.05 0.05 0.05 0.05 0.05 0.05\n";

std::string repeated(const std::string& line, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += line;
  return text;
}

// The taxa of the lux clade, as lnlnodes --mrca-file reads them.
const char* const kLuxTaxa = "# the lux clade\nLUXCVIB\nQ93CP6P\nQ4A5399\nLUXCVI1\nLUXC2PH\n";

std::string lux_groups() {
  const int lux[] = {4, 5, 6, 7, 8, 13, 14, 15, 17};
  std::string text;
  for (int v = 0; v < 25; ++v) {
    bool in = false;
    for (int u : lux) in = in || u == v;
    text += in ? "lux\n" : "rest\n";
  }
  return text;
}

TEST(LnlfitCompositions, FittedFrequenciesReadBackIntoLnlprofBitForBit) {
  TempDir dir;
  const std::string groups = dir.write("lux.groups", lux_groups());
  const std::string flat = dir.write("flat.freqs", repeated(kUniform, 25));
  const RunResult fit =
      run_program(LNL_LNLFIT_PATH, {"--quiet", "-i", example("luxc.phy"), "-t", example("luxc.tree"), "-f", flat, "-c",
                                    "1", "--groups", groups, "--freqs", dir.file("fit.freqs"), "--table",
                                    dir.file("fit.utreec")});
  ASSERT_EQ(fit.status, 0) << fit.out << fit.err;
  EXPECT_EQ(summary(fit.out, "free parameters"), "63");  // 24 branches, alpha, 2 x 19 log-ratios
  const double S = std::strtod(fit.out.c_str(), nullptr);
  EXPECT_NEAR(std::strtod(summary(fit.out, "AIC").c_str(), nullptr), 2 * 63 - 2 * S, 1e-6);

  // The summary: per group, the fitted and the empirical composition.
  const std::vector<double> bg = numbers(summary(fit.out, "composition rest class 0 fitted"));
  const std::vector<double> lux = numbers(summary(fit.out, "composition lux class 0 fitted"));
  const std::vector<double> lux_seen = numbers(summary(fit.out, "composition lux class 0 empirical"));
  ASSERT_EQ(bg.size(), 20u);
  ASSERT_EQ(lux.size(), 20u);
  ASSERT_EQ(lux_seen.size(), 20u);
  // The empirical composition of the lux tips (4 to 8), counted here.
  const std::vector<std::string> rows = lines_of(read_file(example("luxc.phy")));
  std::vector<double> count(20, 0.0);
  int k = 0;
  for (std::size_t i = 1; i < rows.size(); ++i) {
    if (rows[i].find_first_not_of(" \t\r") == std::string::npos) continue;
    const int taxon = k % 13;
    if (taxon >= 4 && taxon <= 8)
      for (std::size_t j = k < 13 ? 10 : 0; j < rows[i].size(); ++j) {
        const std::size_t a = std::string("ARNDCQEGHILKMFPSTWYV").find(rows[i][j]);
        if (a != std::string::npos) count[a] += 1.0;
      }
    ++k;
  }
  double total = 0.0;
  for (double c : count) total += c;
  for (int a = 0; a < 20; ++a) EXPECT_NEAR(lux_seen[a], count[a] / total, 5e-5) << a;

  // The frequency file: the group's vector at every node of the group (the
  // root the background's), read back by lnlprof to the same first line.
  const std::vector<double> f = numbers(read_file(dir.file("fit.freqs")));
  ASSERT_EQ(f.size(), 25u * 20);
  for (int v : {4, 17})
    for (int a = 0; a < 20; ++a) EXPECT_NEAR(f[v * 20 + a], lux[a], 5e-5);
  for (int v : {0, 24})
    for (int a = 0; a < 20; ++a) EXPECT_NEAR(f[v * 20 + a], bg[a], 5e-5);
  const std::string first = fit.out.substr(0, fit.out.find('\n') + 1);
  const RunResult prof = run_program(lnl::test::lnlprof_path(),
                                     {"-n", "-i", example("luxc.phy"), "-u", dir.file("fit.utreec"), "-f",
                                      dir.file("fit.freqs"), "-c", "1", "-a", first.substr(first.find(' ') + 1, 23)});
  ASSERT_EQ(prof.status, 0) << prof.out;
  EXPECT_EQ(prof.out.substr(0, prof.out.find('\n') + 1), first);
}

// Only the classes named are fitted: class 0 keeps its vectors as read.
TEST(LnlfitCompositions, FitClassesHoldTheOthers) {
  TempDir dir;
  const RunResult fit =
      run_program(LNL_LNLFIT_PATH, {"--quiet", "-i", example("luxc.phy"), "-t", example("luxc.tree"), "-f",
                                    example("luxc.freqs"), "-w", example("luxc.weights"), "-c", "2", "-a", "2.236",
                                    "--fix", "branches,alpha", "--groups", dir.write("lux.groups", lux_groups()),
                                    "--fit-classes", "1", "--freqs", dir.file("fit.freqs")});
  ASSERT_EQ(fit.status, 0) << fit.out << fit.err;
  EXPECT_EQ(summary(fit.out, "free parameters"), "39");  // one weight, 2 x 19 log-ratios
  EXPECT_EQ(summary(fit.out, "composition lux class 0 fitted"), "(missing composition lux class 0 fitted)");
  const std::vector<double> given = numbers(read_file(example("luxc.freqs")));
  const std::vector<double> fitted = numbers(read_file(dir.file("fit.freqs")));
  ASSERT_EQ(fitted.size(), given.size());
  for (std::size_t e = 0; e < 25 * 20; ++e) EXPECT_EQ(fitted[e], given[e]) << e;
  EXPECT_NE(fitted[25 * 20 + 4 * 20], given[25 * 20 + 4 * 20]);
}

// --clade finds the clade by its taxa as lnlnodes does: the same groups as
// the groups file, the same output whatever the threads; the clade's node
// on standard error.
TEST(LnlfitCompositions, CladeByTaxaIsTheGroupsFile) {
  TempDir dir;
  const std::vector<std::string> base = {"-i", example("luxc.phy"), "-t", example("luxc.tree"), "-f",
                                         example("luxc.freqs"), "-c", "2", "-a", "2.236", "--fix",
                                         "branches,alpha,weights", "--fit-classes", "1"};
  std::vector<std::string> by_file = base, by_clade = base;
  by_file.insert(by_file.end(), {"--quiet", "--groups", dir.write("lux.groups", lux_groups())});
  by_clade.insert(by_clade.end(), {"--clade", "lux=" + dir.write("lux.taxa", kLuxTaxa), "--max-iterations", "2000"});
  const RunResult a = run_program(LNL_LNLFIT_PATH, by_file);
  const RunResult b = run_program(LNL_LNLFIT_PATH, by_clade);
  ASSERT_EQ(a.status, 0) << a.out;
  ASSERT_EQ(b.status, 0) << b.out;
  EXPECT_EQ(b.out, a.out);
  // The same bytes on one thread and on several (every CPU above).
  for (const char* threads : {"1", "3"}) {
    std::vector<std::string> t = by_file;
    t.insert(t.end(), {"--threads", threads});
    const RunResult r = run_program(LNL_LNLFIT_PATH, t);
    EXPECT_EQ(r.out, a.out) << threads << " threads";
  }
  EXPECT_NE(b.err.find("lnlfit: clade lux: node 17, the most recent common ancestor of the 5 taxa given, has 5 tips "
                       "below it\n"),
            std::string::npos)
      << b.err;
  // The root a group of its own: three compositions.
  std::vector<std::string> own_root = by_clade;
  own_root.insert(own_root.end(), {"--root-group", "root", "--quiet"});
  const RunResult c = run_program(LNL_LNLFIT_PATH, own_root);
  ASSERT_EQ(c.status, 0) << c.out;
  EXPECT_EQ(summary(c.out, "free parameters"), std::to_string(3 * 19));
  EXPECT_NE(summary(c.out, "composition root class 1 fitted"), "(missing composition root class 1 fitted)");
}

TEST(LnlfitCompositions, RefusalsAreOneMessageAndAStatus) {
  TempDir dir;
  const std::string groups = dir.write("lux.groups", lux_groups());
  const std::string taxa = dir.write("lux.taxa", kLuxTaxa);
  const std::vector<std::string> base = {"-i", example("luxc.phy"), "-t", example("luxc.tree"), "-f",
                                         example("luxc.freqs"), "-c", "2"};
  struct Case {
    std::vector<std::string> extra;
    std::string message;
  };
  const Case cases[] = {
      {{"--fit-classes", "1"}, "--fit-classes needs --groups or --clade\n"},
      {{"--root-group", "lux"}, "--root-group needs --clade\n"},
      {{"--groups", groups, "--clade", "lux=" + taxa}, "give either --groups or --clade\n"},
      {{"--clade", taxa}, "--clade: " + taxa + " is not name=file\n"},
      {{"--clade", "rest=" + taxa}, "--clade: rest cannot name a group\n"},
      {{"--clade", "a=" + taxa, "--clade", "a=" + taxa}, "--clade: group a given twice\n"},
      {{"--clade", "a=" + taxa, "--clade", "b=" + taxa}, "--clade: every node of clade a is in a smaller clade given\n"},
      {{"--groups", groups, "--fit-classes", "2"}, "--fit-classes: class 2 does not exist (nclass=2)\n"},
      {{"--groups", groups, "--fit-classes", "x"}, "value of option --fit-classes is not an integer: x\n"},
      {{"--groups", dir.write("short.groups", "a b c\n")},
       "groups file: 3 words, 25 expected (the group of every node, the root last)\n"},
      {{"--groups", dir.write("held.groups", repeated("- ", 25))},
       "groups file: every node is held (\"-\"): no group to fit\n"},
      {{"--groups", dir.file("missing.groups")}, "groups file not available\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = base;
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const RunResult r = run_program(LNL_LNLFIT_PATH, args);
    EXPECT_EQ(r.out, c.message);
    EXPECT_EQ(r.status, 1) << c.message;
  }
}

}  // namespace
