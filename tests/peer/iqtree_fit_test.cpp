// lnlfit against IQ-TREE 2's fit of the same parameters: on a fixed
// topology with fixed frequencies, free branch lengths, gamma shape and (for
// the mixture) class weights.  Two models on two real alignments:
//
//   stationary  one class, the alignment's composition at every node:
//               iqtree2 -m LG.paml+FU+G4
//   mixture     two classes, each with one profile at every node (the
//               compositions of the first and of the second half of the
//               taxa, one added to every count), free weights:
//               iqtree2 -m "LG.paml+FMIX{F1,F2}+G4" -mdef mix.nex
//
// Both models are reversible class by class, so the root's position does not
// matter and IQ-TREE's unrooted tree is the same model; the root's two
// branches of lnlfit's tree are one branch of IQ-TREE's.  LG.paml holds the
// published LG exchangeabilities (tests/peer/data/LG.txt, as the evaluation
// cross-check uses them) and the stationary profile (for +FU); mix.nex
// defines F1 and F2 in a NEXUS models block.  IQ-TREE runs with
//
//   iqtree2 -s ALN -te TREE -m MODEL [-mdef mix.nex] -nt 1 -seed 1 -me 0.00001 -redo -pre iq
//
// (-te: the topology is kept, its lengths are a start; -me 0.00001: model
// parameters optimised to 1e-5 log-units rather than IQ-TREE's default of
// 0.01, so that its shape is close enough to compare).  Its log-likelihood,
// shape, weights and tree (tips numbered by alignment order) are read from
// the checkpoint iq.ckp.gz.
//
// Required: lnlfit's S at least IQ-TREE's minus 0.001; the shape and every
// branch length (matched by the split it makes) within 1e-3 relative, with
// 1e-5 absolute allowed for branches so short that the likelihood hardly
// sees them; the weights within 1e-3.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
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

struct FitCase {
  const char* name;
  const char* alignment;  // relative to the source tree
  const char* tree;
  int nclass;
};

const FitCase kCases[] = {
    {"luxc_stationary", "examples/luxc.phy", "examples/luxc.tree", 1},
    {"luxc_mixture", "examples/luxc.phy", "examples/luxc.tree", 2},
    {"smc_n_stationary", "tests/peer/data/smc_n.phy", "tests/peer/data/smc_n.tree", 1},
    {"smc_n_mixture", "tests/peer/data/smc_n.phy", "tests/peer/data/smc_n.tree", 2},
};

void PrintTo(const FitCase& c, std::ostream* os) { *os << c.name; }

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

// The sequences of an interleaved alignment whose first block starts every
// line with a 10-character name.
std::vector<std::string> sequences(const std::string& text) {
  const std::vector<std::string> lines = lines_of(text);
  int ntaxa = 0, nsite = 0;
  EXPECT_EQ(std::sscanf(lines.empty() ? "" : lines[0].c_str(), "%d %d", &ntaxa, &nsite), 2);
  std::vector<std::string> seqs(static_cast<std::size_t>(ntaxa));
  int k = 0;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].find_first_not_of(" \t\r") == std::string::npos) continue;
    std::string& s = seqs[static_cast<std::size_t>(k % ntaxa)];
    for (std::size_t j = k < ntaxa ? 10 : 0; j < lines[i].size(); ++j)
      if (lines[i][j] != ' ' && lines[i][j] != '\t' && lines[i][j] != '\r') s += lines[i][j];
    ++k;
  }
  return seqs;
}

// The composition of sequences [from, to), plus `pseudo` for every residue.
std::string composition(const std::vector<std::string>& seqs, std::size_t from, std::size_t to, double pseudo) {
  std::vector<double> count(20, pseudo);
  for (std::size_t t = from; t < to; ++t)
    for (char ch : seqs[t]) {
      const char* p = ch != '\0' ? std::strchr(kResidues, ch) : nullptr;
      if (p != nullptr) count[static_cast<std::size_t>(p - kResidues)] += 1.0;
    }
  double total = 0.0;
  for (double c : count) total += c;
  std::string line;
  char buf[40];
  for (int a = 0; a < 20; ++a) {
    std::snprintf(buf, sizeof buf, "%s%.17g", a > 0 ? " " : "", count[static_cast<std::size_t>(a)] / total);
    line += buf;
  }
  return line;
}

std::string paml_triangle(const std::string& table) {
  std::string out;
  for (const std::string& line : lines_of(table)) {
    if (line.empty() || line[0] == '#') continue;
    const std::size_t first = line.find_first_of(" \t");
    out += line.substr(line.find_first_not_of(" \t", first)) + "\n";
  }
  return out;
}

// The tree text without the labels after ")" (IQ-TREE would read them as names).
std::string unlabelled(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    if (text[i] == ')')
      while (i + 1 < text.size() && std::strchr(":,);", text[i + 1]) == nullptr) ++i;
  }
  return out;
}

double value_after(const std::string& text, const std::string& key) {
  const std::size_t at = text.find(key);
  return at == std::string::npos ? std::nan("") : std::strtod(text.c_str() + at + key.size(), nullptr);
}

// A split: which taxa lie on the side of the branch without taxon 0.
using Split = std::vector<bool>;

Split canonical(Split s) {
  if (s[0]) s.flip();
  return s;
}

// The branch lengths of a Newick tree whose tips are taxon numbers, by split.
std::map<Split, double> newick_splits(const std::string& text, int ntaxa) {
  std::map<Split, double> out;
  std::vector<Split> stack;
  std::size_t i = 0;
  const auto length_at = [&](std::size_t& j) {
    double b = 0.0;
    if (j < text.size() && text[j] == ':') {
      char* end = nullptr;
      b = std::strtod(text.c_str() + j + 1, &end);
      j = static_cast<std::size_t>(end - text.c_str());
    }
    return b;
  };
  while (i < text.size() && text[i] != ';') {
    const char ch = text[i];
    if (ch == '(') {
      stack.emplace_back(static_cast<std::size_t>(ntaxa), false);
      ++i;
    } else if (ch == ',') {
      ++i;
    } else if (ch == ')') {
      Split s = stack.back();
      stack.pop_back();
      ++i;
      const double b = length_at(i);
      if (!stack.empty()) {
        for (int t = 0; t < ntaxa; ++t)
          if (s[static_cast<std::size_t>(t)]) stack.back()[static_cast<std::size_t>(t)] = true;
        out[canonical(s)] += b;
      }
    } else {
      char* end = nullptr;
      const long tip = std::strtol(text.c_str() + i, &end, 10);
      i = static_cast<std::size_t>(end - text.c_str());
      const double b = length_at(i);
      Split s(static_cast<std::size_t>(ntaxa), false);
      s[static_cast<std::size_t>(tip)] = true;
      stack.back()[static_cast<std::size_t>(tip)] = true;
      out[canonical(s)] += b;
    }
  }
  return out;
}

// The branch lengths of a tree table by split (the root's two branches make
// one split, their lengths added).
std::map<Split, double> table_splits(const std::string& text, int ntaxa) {
  std::vector<Split> below(2 * static_cast<std::size_t>(ntaxa) - 1, Split(static_cast<std::size_t>(ntaxa), false));
  for (int t = 0; t < ntaxa; ++t) below[static_cast<std::size_t>(t)][static_cast<std::size_t>(t)] = true;
  std::map<Split, double> out;
  int row = 0;
  for (const std::string& line : lines_of(text)) {
    int c1 = 0, c2 = 0;
    double b1 = 0.0, b2 = 0.0;
    if (std::sscanf(line.c_str(), "%d %d %lf %lf", &c1, &c2, &b1, &b2) != 4) continue;
    Split& s = below[static_cast<std::size_t>(ntaxa + row)];
    for (int t = 0; t < ntaxa; ++t)
      s[static_cast<std::size_t>(t)] = below[static_cast<std::size_t>(c1)][static_cast<std::size_t>(t)] ||
                                       below[static_cast<std::size_t>(c2)][static_cast<std::size_t>(t)];
    out[canonical(below[static_cast<std::size_t>(c1)])] += b1;
    out[canonical(below[static_cast<std::size_t>(c2)])] += b2;
    ++row;
  }
  return out;
}

class IqtreeFit : public ::testing::TestWithParam<FitCase> {
 protected:
  void SetUp() override {
    static const std::string found = find_iqtree();
    if (found.empty())
      GTEST_SKIP() << "iqtree2 not found on PATH: install IQ-TREE 2 (Debian package iqtree) to run this cross-check";
    iqtree = found;
  }
  std::string iqtree;
};

TEST_P(IqtreeFit, FitsAtLeastAsWellAsIqtreeWithTheSameParameters) {
  const FitCase& c = GetParam();
  TempDir dir;
  const std::string aln = source_dir() + "/" + c.alignment;
  const std::vector<std::string> seqs = sequences(read_file(aln));
  const int ntaxa = static_cast<int>(seqs.size());
  ASSERT_GT(ntaxa, 3);
  const std::string all = composition(seqs, 0, seqs.size(), 0.0);
  const std::string first = composition(seqs, 0, seqs.size() / 2, 1.0);
  const std::string second = composition(seqs, seqs.size() / 2, seqs.size(), 1.0);

  std::string node_freqs;
  for (const std::string& profile : c.nclass == 1 ? std::vector<std::string>{all} : std::vector<std::string>{first, second})
    for (int v = 0; v < 2 * ntaxa - 1; ++v) node_freqs += profile + "\n";
  const std::string freqfile = dir.write("nodes.freqs", node_freqs);
  dir.write("LG.paml", paml_triangle(read_file(source_dir() + "/tests/peer/data/LG.txt")) + "\n" + all + "\n");
  dir.write("mix.nex", "#nexus\nbegin models;\nfrequency F1 = " + first + ";\nfrequency F2 = " + second + ";\nend;\n");
  dir.write("tree.nwk", unlabelled(read_file(source_dir() + "/" + c.tree)));

  const RunResult fit = run_program(LNL_LNLFIT_PATH, {"--quiet", "-i", aln, "-t", source_dir() + "/" + c.tree, "-f",
                                                      freqfile, "-c", std::to_string(c.nclass), "--table",
                                                      dir.file("fit.utreec"), "--threads", "2"});
  ASSERT_EQ(fit.status, 0) << fit.out << fit.err;
  double S = 0.0, alpha = 0.0, w0 = 1.0, w1 = 0.0;
  const std::vector<std::string> out = lines_of(fit.out);
  ASSERT_EQ(std::sscanf(out[0].c_str(), "%lf %lf", &S, &alpha), 2);
  if (c.nclass == 2) {
    ASSERT_EQ(std::sscanf(out[1].c_str(), "%lf %lf", &w0, &w1), 2);
  }

  std::vector<std::string> args = {"-s", aln, "-te", "tree.nwk", "-m",
                                   c.nclass == 1 ? "LG.paml+FU+G4" : "LG.paml+FMIX{F1,F2}+G4"};
  if (c.nclass == 2) args.insert(args.end(), {"-mdef", "mix.nex"});
  args.insert(args.end(), {"-nt", "1", "-seed", "1", "-me", "0.00001", "-redo", "-pre", "iq"});
  const RunResult iq = run_program(iqtree, args, "", dir.path());
  ASSERT_EQ(iq.status, 0) << iq.out << iq.err;
  const RunResult ckp = run_program("/bin/sh", {"-c", "gzip -dc '" + dir.file("iq.ckp.gz") + "'"});
  ASSERT_EQ(ckp.status, 0) << ckp.err;
  const double S_iq = value_after(ckp.out, "CandidateSet:\n 0:");
  const double alpha_iq = value_after(ckp.out, "gamma_shape:");
  ASSERT_TRUE(std::isfinite(S_iq) && std::isfinite(alpha_iq)) << ckp.out;
  std::printf("%s: lnlfit S %.6f alpha %.6f, iqtree2 %.6f alpha %.6f\n", c.name, S, alpha, S_iq, alpha_iq);
  EXPECT_GE(S, S_iq - 0.001);
  EXPECT_NEAR(alpha, alpha_iq, 1e-3 * alpha_iq);
  if (c.nclass == 2) {
    const double p0 = value_after(ckp.out, "prop:");
    std::printf("%s: weights lnlfit %.6f, iqtree2 %.6f\n", c.name, w0, p0);
    EXPECT_NEAR(w0, p0, 1e-3);
  }

  const std::size_t at = ckp.out.find("PhyloTree:\n newick: ");
  ASSERT_NE(at, std::string::npos);
  const std::map<Split, double> theirs = newick_splits(ckp.out.substr(at + 20), ntaxa);
  const std::map<Split, double> ours = table_splits(read_file(dir.file("fit.utreec")), ntaxa);
  ASSERT_EQ(theirs.size(), static_cast<std::size_t>(2 * ntaxa - 3));
  ASSERT_EQ(ours.size(), theirs.size());
  double worst = 0.0;
  for (const auto& [split, b] : theirs) {
    ASSERT_EQ(ours.count(split), 1u);
    const double mine = ours.at(split);
    worst = std::max(worst, std::fabs(mine - b) / std::max(b, 1e-2));
    EXPECT_NEAR(mine, b, 1e-3 * b + 1e-5);
  }
  std::printf("%s: largest branch-length difference %.2e relative\n", c.name, worst);
}

INSTANTIATE_TEST_SUITE_P(RealAlignments, IqtreeFit, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FitCase>& info) { return std::string(info.param.name); });

}  // namespace
