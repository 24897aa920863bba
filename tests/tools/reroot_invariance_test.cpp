// Under a stationary, reversible model the likelihood does not depend on
// where the root sits: lnlprof gives the same log-likelihood for every
// rerooting of a tree.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "support/test_support.hpp"
#include "tree_test_util.hpp"

namespace lnl {
namespace {

using namespace lnl::test;

const char kAminoAcids[] = "ARNDCQEGHILKMFPSTWYV";

// A small alignment: each site has a preferred residue that most taxa show,
// with the odd gap and X.
std::string random_alignment(std::mt19937_64& rng, const GenTree& t, int nsite) {
  std::uniform_int_distribution<int> aa(0, 19);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<std::string> rows(t.ntips);
  for (int s = 0; s < nsite; ++s) {
    const char preferred = kAminoAcids[aa(rng)];
    for (auto& row : rows) {
      const double x = u(rng);
      row += x < 0.6 ? preferred : x < 0.95 ? kAminoAcids[aa(rng)] : (x < 0.98 ? '-' : 'X');
    }
  }
  std::string text = std::to_string(t.ntips) + " " + std::to_string(nsite) + "\n";
  for (int i = 0; i < t.ntips; ++i) text += (t.names[i] + "          ").substr(0, 10) + " " + rows[i] + "\n";
  return text;
}

// The same frequency vector (summing to 1) at every node.
std::string stationary_freqs(int ntaxa) {
  std::string one;
  char buffer[40];
  for (int a = 0; a < 20; ++a) {
    std::snprintf(buffer, sizeof buffer, "%.17g ", (a + 1) / 210.0);
    one += buffer;
  }
  std::string text;
  for (int v = 0; v < 2 * ntaxa - 1; ++v) text += one + "\n";
  return text;
}

double lnl_of(const TempDir& dir, const std::string& seq, const std::string& freq, const std::string& table) {
  const std::string table_path = dir.write("tree.utreec", table);
  const RunResult r = run_program(lnlprof_path(), {"-n", "-i", seq, "-u", table_path, "-f", freq, "-c", "1"});
  EXPECT_EQ(r.status, 0) << r.out;
  return std::strtod(r.out.c_str(), nullptr);
}

TEST(RerootInvariance, LikelihoodIsTheSameForEveryRoot) {
  std::mt19937_64 rng(4242);
  // Lengths on a grid of 0.002, so that halves and sums print exactly with
  // reroot's six decimals: every rerooted table is exactly the same tree.
  GenOptions opt;
  opt.grid = 0.002;
  opt.max_steps = 250;
  opt.no_length = 0;
  struct Shape {
    int ntaxa;
    double multifurcation;
  };
  for (const Shape shape : {Shape{5, 0.0}, Shape{12, 0.4}, Shape{30, 0.15}}) {
    opt.multifurcation = shape.multifurcation;
    const GenTree t = random_tree(rng, shape.ntaxa, opt);
    TempDir dir;
    const std::string seq_text = random_alignment(rng, t, 150);
    const std::string seq = dir.write("aln.phy", seq_text);
    const std::string freq = dir.write("freq", stationary_freqs(t.ntips));
    const std::string tree = dir.write("tree.tre", newick(t));

    const RunResult conv = run_program(treeconv_path(), {tree, dir.file("start.utreec"), "0"}, seq_text);
    ASSERT_EQ(conv.status, 0) << conv.out;
    const std::string start = read_file(dir.file("start.utreec"));
    const double reference = lnl_of(dir, seq, freq, start);
    ASSERT_TRUE(std::isfinite(reference) && reference < 0) << reference;

    for (int node = 0; node <= 2 * t.ntips - 3; ++node) {
      const RunResult moved = run_program(reroot_path(), {std::to_string(node), std::to_string(t.ntips)}, start);
      ASSERT_EQ(moved.status, 0) << moved.out;
      const double value = lnl_of(dir, seq, freq, moved.out);
      EXPECT_NEAR(value, reference, 1e-9 * std::fabs(reference)) << t.ntips << " taxa, node " << node;
    }
  }
}

}  // namespace
}  // namespace lnl
