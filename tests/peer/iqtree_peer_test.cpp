// Cross-check of `lnlprof -n` against IQ-TREE 2 (`iqtree2`) on the stationary
// case: one class and the same frequency vector at every node, root included.
// lnlprof's model is then the ordinary reversible EXCH+F+G4 model, and its
// log-likelihood does not depend on where the tree is rooted, so IQ-TREE can
// evaluate the same number on the unrooted tree.
//
// IQ-TREE is asked to optimise nothing.  Run in a fresh temporary directory:
//
//   iqtree2 -s ALN -te TREE -blfix -m EXCH.paml+FU+G4{ALPHA} -nt 1 -seed 1 -redo -pre iq
//
//   -te TREE      the fixed tree, with the internal node labels removed (every
//                 branch length is positive: IQ-TREE raises zero lengths to 1e-6);
//   -blfix        branch lengths kept as given;
//   EXCH.paml     a protein model file in PAML form: 19 lines holding the strict
//                 lower triangle of the exchangeabilities (line i: pairs (i,0) ..
//                 (i,i-1), order ARNDCQEGHILKMFPSTWYV), copied from the published
//                 tables in data/{LG,JTT,WAG}.txt (IQ-TREE's own built-in matrices
//                 may differ from them in the last digits), a blank line, then the
//                 20 frequencies printed with %.17g;
//   +FU           frequencies taken from that model file;
//   +G4{ALPHA}    four gamma categories with a fixed shape, mean rates (IQ-TREE's
//                 default; --gamma-median would switch to medians).
//
// The log-likelihood is read from the checkpoint iq.ckp.gz (the line after
// "CandidateSet:"), which carries about 12 significant digits; the report and
// log round to 3 decimals.  The frequency vector is the composition of the
// alignment (the 20 residues counted over all taxa and sites, gaps and other
// characters left out), given to lnlprof for all 2*ntaxa-1 nodes.
//
// Fixtures: examples/luxc.{phy,tree}; data/smc_n.phy (29 x 1498) with
// data/smc_n.tree, the maximum-likelihood tree of IQ-TREE 2.0.7 under LG+G4
// (iqtree2 -s smc_n.phy -m LG+G4 -nt 1 -seed 12345), rooted at the middle of
// the branch between the RecF group and the rest.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace {

using lnl::test::read_file;
using lnl::test::run_program;
using lnl::test::RunResult;
using lnl::test::source_dir;
using lnl::test::TempDir;

constexpr const char* kResidues = "ARNDCQEGHILKMFPSTWYV";
constexpr double kRelTol = 1e-9;

struct Dataset {
  const char* name;
  const char* alignment;  // relative to the source tree
  const char* tree;
};

struct Model {
  const char* name;
  int smodel;  // lnlprof -s
};

const Dataset kDatasets[] = {
    {"luxc", "examples/luxc.phy", "examples/luxc.tree"},
    {"smc_n", "tests/peer/data/smc_n.phy", "tests/peer/data/smc_n.tree"},
};
const Model kModels[] = {{"LG", 9}, {"JTT", 5}, {"WAG", 6}};
const double kAlphas[] = {0.3, 1.0, 2.5};

struct PeerCase {
  Dataset data;
  Model model;
  double alpha;
};

std::vector<PeerCase> all_cases() {
  std::vector<PeerCase> cases;
  for (const Dataset& d : kDatasets)
    for (const Model& m : kModels)
      for (double a : kAlphas) cases.push_back({d, m, a});
  return cases;
}

// "luxc_LG_alpha0_3": the test name, also how GoogleTest prints the case.
std::string case_label(const PeerCase& c) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s_%s_alpha%.1f", c.data.name, c.model.name, c.alpha);
  std::string label = buf;
  for (char& ch : label)
    if (ch == '.') ch = '_';
  return label;
}

void PrintTo(const PeerCase& c, std::ostream* os) { *os << case_label(c); }

std::string fmt17(double x) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", x);
  return buf;
}

// Full path of iqtree2 found on PATH, or empty.
std::string find_iqtree() {
  const RunResult r = run_program("/bin/sh", {"-c", "command -v iqtree2"});
  std::string path = r.out;
  while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
  return r.status == 0 && !path.empty() && path[0] == '/' ? path : std::string();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

bool blank(const std::string& line) { return line.find_first_not_of(" \t\r") == std::string::npos; }

// Residue composition of an interleaved alignment whose first block starts
// every line with a 10-character name.
std::vector<double> composition(const std::string& text, int* ntaxa_out) {
  const std::vector<std::string> lines = lines_of(text);
  int ntaxa = 0, nsite = 0;
  EXPECT_FALSE(lines.empty());
  EXPECT_EQ(std::sscanf(lines.empty() ? "" : lines[0].c_str(), "%d %d", &ntaxa, &nsite), 2);
  std::vector<double> count(20, 0.0);
  int seq_lines = 0;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (blank(lines[i])) continue;
    const std::size_t from = seq_lines < ntaxa ? 10 : 0;
    ++seq_lines;
    for (std::size_t k = from; k < lines[i].size(); ++k) {
      const char* p = std::strchr(kResidues, lines[i][k]);
      if (lines[i][k] != '\0' && p != nullptr) count[p - kResidues] += 1.0;
    }
  }
  double total = 0.0;
  for (double c : count) total += c;
  EXPECT_GT(total, 0.0);
  for (double& c : count) c /= total;
  *ntaxa_out = ntaxa;
  return count;
}

// The published table (comment lines, then 19 lines "X v1 .. vi") as the
// lower-triangle part of an IQ-TREE protein model file.
std::string paml_triangle(const std::string& table) {
  std::string out;
  int row = 0;
  for (const std::string& line : lines_of(table)) {
    if (blank(line) || line[0] == '#') continue;
    ++row;
    std::vector<std::string> words;
    std::size_t pos = 0;
    while ((pos = line.find_first_not_of(" \t\r", pos)) != std::string::npos) {
      const std::size_t end = line.find_first_of(" \t\r", pos);
      words.push_back(line.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
      pos = end;
    }
    EXPECT_EQ(words.size(), static_cast<std::size_t>(row) + 1) << "row " << row << ": " << line;
    for (std::size_t w = 1; w < words.size(); ++w) {
      char* end = nullptr;
      const double v = std::strtod(words[w].c_str(), &end);
      EXPECT_TRUE(*end == '\0' && v > 0.0) << words[w];
      if (w > 1) out += ' ';
      out += words[w];
    }
    out += "\n";
  }
  EXPECT_EQ(row, 19);
  return out;
}

// The tree without the labels written after ")" (IQ-TREE would read them as
// node names); checks that no branch has length zero.
std::string unlabelled_tree(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    if (text[i] == ')')
      while (i + 1 < text.size() && std::strchr(":,);", text[i + 1]) == nullptr) ++i;
    if (text[i] == ':') {
      const double bl = std::strtod(text.c_str() + i + 1, nullptr);
      EXPECT_GT(bl, 0.0) << "zero branch length near offset " << i;
    }
  }
  return out;
}

// Value after `key` in the checkpoint text, or NaN.
double checkpoint_value(const std::string& ckp, const std::string& key) {
  const std::size_t at = ckp.find(key);
  if (at == std::string::npos) return std::nan("");
  return std::strtod(ckp.c_str() + at + key.size(), nullptr);
}

class IqtreePeer : public ::testing::TestWithParam<PeerCase> {
 protected:
  void SetUp() override {
    static const std::string found = find_iqtree();
    if (found.empty())
      GTEST_SKIP() << "iqtree2 not found on PATH: install IQ-TREE 2 (Debian package iqtree) to run this cross-check";
    iqtree = found;
  }
  std::string iqtree;
};

TEST_P(IqtreePeer, StationaryLogLikelihoodAgrees) {
  const auto& [data, model, alpha] = GetParam();
  TempDir dir;
  const std::string aln = source_dir() + "/" + data.alignment;
  const std::string tree = source_dir() + "/" + data.tree;

  int ntaxa = 0;
  const std::vector<double> freqs = composition(read_file(aln), &ntaxa);
  ASSERT_GT(ntaxa, 1);
  std::string freq_line;
  for (int a = 0; a < 20; ++a) {
    if (a > 0) freq_line += ' ';
    freq_line += fmt17(freqs[a]);
  }
  freq_line += '\n';

  std::string node_freqs;
  for (int v = 0; v < 2 * ntaxa - 1; ++v) node_freqs += freq_line;
  const std::string freqfile = dir.write("nodes.freqs", node_freqs);
  const std::string table = read_file(source_dir() + "/tests/peer/data/" + model.name + ".txt");
  std::string model_text = paml_triangle(table);
  model_text += '\n';
  model_text += freq_line;
  const std::string modelfile = std::string(model.name) + ".paml";  // IQ-TREE runs in `dir`
  dir.write(modelfile, model_text);
  const std::string iqtree_tree = dir.write("tree.nwk", unlabelled_tree(read_file(tree)));
  if (HasFailure()) return;

  const RunResult lp = run_program(lnl::test::lnlprof_path(),
                                   {"-n", "-i", aln, "-t", tree, "-f", freqfile, "-c", "1", "-a", fmt17(alpha), "-s",
                                    std::to_string(model.smodel)},
                                   "", dir.path());
  ASSERT_EQ(lp.status, 0) << lp.out << lp.err;
  double lnl_ours = 0.0, alpha_ours = 0.0;
  ASSERT_EQ(std::sscanf(lp.out.c_str(), "%lf %lf", &lnl_ours, &alpha_ours), 2) << lp.out;
  EXPECT_EQ(alpha_ours, alpha);

  std::string model_spec = modelfile;
  model_spec += "+FU+G4{";
  model_spec += fmt17(alpha);
  model_spec += '}';
  const RunResult iq = run_program(iqtree,
                                   {"-s", aln, "-te", iqtree_tree, "-blfix", "-m", model_spec, "-nt", "1", "-seed",
                                    "1", "-redo", "-pre", "iq"},
                                   "", dir.path());
  ASSERT_EQ(iq.status, 0) << iq.out << iq.err;
  const RunResult ckp = run_program("/bin/sh", {"-c", "gzip -dc '" + dir.file("iq.ckp.gz") + "'"});
  ASSERT_EQ(ckp.status, 0) << ckp.err;
  // The run must have kept the shape as given and evaluated one tree.
  EXPECT_NEAR(checkpoint_value(ckp.out, "gamma_shape:"), alpha, 1e-12 * alpha) << ckp.out;
  const double lnl_peer = checkpoint_value(ckp.out, "CandidateSet:\n 0:");
  ASSERT_TRUE(std::isfinite(lnl_peer)) << ckp.out;

  const double rel = std::fabs(lnl_ours - lnl_peer) / std::fabs(lnl_peer);
  std::printf("%s %s alpha=%g: lnlprof %.10f iqtree2 %.10f rel %.2e\n", data.name, model.name, alpha, lnl_ours,
              lnl_peer, rel);
  EXPECT_LE(rel, kRelTol) << "lnlprof " << fmt17(lnl_ours) << " iqtree2 " << fmt17(lnl_peer);
}

INSTANTIATE_TEST_SUITE_P(Stationary, IqtreePeer, ::testing::ValuesIn(all_cases()),
                         [](const ::testing::TestParamInfo<PeerCase>& info) { return case_label(info.param); });

}  // namespace
