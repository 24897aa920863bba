// The real-data path of the README tutorial against IQ-TREE 2: the HIV-1 Gag
// FASTA file converted by alnconv, its IQ-TREE tree renamed through the name
// map, one flat class written by lnlfreqs, evaluated by lnlprof; and IQ-TREE
// on the original files with that vector as LG+FMIX{name} from a -mdef file,
// the command of docs/formats.md.  Skipped when iqtree2 is not on PATH.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/test_support.hpp"

namespace {

using lnl::test::read_file;
using lnl::test::run_program;
using lnl::test::RunResult;
using lnl::test::TempDir;

std::string example(const std::string& name) { return lnl::test::source_dir() + "/examples/" + name; }

// The number after `key` in IQ-TREE's checkpoint (NaN when absent).
double checkpoint_value(const std::string& ckp, const std::string& key) {
  const std::size_t at = ckp.find(key);
  return at == std::string::npos ? std::nan("") : std::strtod(ckp.c_str() + at + key.size(), nullptr);
}

TEST(FmixPeer, GagThroughThePreparationProgramsMatchesIqtree) {
  std::string iqtree = run_program("/bin/sh", {"-c", "command -v iqtree2"}).out;
  while (!iqtree.empty() && (iqtree.back() == '\n' || iqtree.back() == '\r')) iqtree.pop_back();
  if (iqtree.empty() || iqtree[0] != '/')
    GTEST_SKIP() << "iqtree2 not found on PATH: install IQ-TREE 2 (Debian package iqtree) to run this cross-check";
  TempDir dir;
  const auto ok = [](const RunResult& r) {
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return r.status == 0;
  };
  ASSERT_TRUE(ok(run_program(LNL_ALNCONV_PATH, {example("hiv1_gag.fasta"), "-o", "gag.phy", "-m", "gag.map"}, "",
                             dir.path())));
  ASSERT_TRUE(ok(run_program(LNL_ALNCONV_PATH, {"--tree", example("hiv1_gag.nwk"), "-m", "gag.map", "-o", "gag.tree"},
                             "", dir.path())));
  ASSERT_TRUE(ok(run_program(LNL_LNLFREQS_PATH, {"-i", "gag.phy", "-t", "gag.tree", "-o", "flat.freqs"}, "", dir.path())));
  const RunResult lp = run_program(lnl::test::lnlprof_path(),
                                   {"-n", "-i", "gag.phy", "-t", "gag.tree", "-f", "flat.freqs", "-c", "1", "-a", "0.3456"},
                                   "", dir.path());
  ASSERT_TRUE(ok(lp));
  const double ours = std::strtod(lp.out.c_str(), nullptr);

  // IQ-TREE refuses "!": it becomes X, missing data for both programs.
  std::string fasta = read_file(example("hiv1_gag.fasta"));
  bool in_name = false;
  for (char& c : fasta) {
    if (c == '>') in_name = true;
    if (c == '\n') in_name = false;
    if (!in_name && c == '!') c = 'X';
  }
  dir.write("gag_x.fasta", fasta);
  const std::string freqs = read_file(dir.file("flat.freqs"));
  dir.write("gagf.nex", "#nexus\nbegin models;\n  frequency gagf = " + freqs.substr(0, freqs.find('\n')) + ";\nend;\n");
  ASSERT_TRUE(ok(run_program(iqtree, {"-s", "gag_x.fasta", "-te", example("hiv1_gag.nwk"), "-blfix", "-mdef",
                                         "gagf.nex", "-m", "LG+FMIX{gagf}+G4{0.3456}", "-nt", "1", "-seed", "1",
                                         "-redo", "-pre", "cross"},
                             "", dir.path())));
  const RunResult ckp = run_program("/bin/sh", {"-c", "gzip -dc cross.ckp.gz"}, "", dir.path());
  ASSERT_TRUE(ok(ckp));
  const double peer = checkpoint_value(ckp.out, "CandidateSet:\n 0:");
  ASSERT_TRUE(std::isfinite(peer)) << ckp.out;
  std::printf("HIV-1 Gag, LG+FMIX{flat}+G4{0.3456}: lnlprof %.10f iqtree2 %.10f\n", ours, peer);
  // The frequencies went through ten printed decimals, read by both programs.
  EXPECT_LE(std::fabs(ours - peer) / std::fabs(peer), 1e-9);
}

}  // namespace
