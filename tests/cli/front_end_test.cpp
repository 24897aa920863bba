// lnlprof's front end end to end: the same bytes on one CPU (everything read
// in order on one thread) and on all of them (the alignment read, coded and
// compressed on several threads while the numeric files are read), with the
// numeric files read in one go or, past text in them, through fscanf.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/progress.hpp"
#include "fuzz/resource_support.hpp"
#include "support/test_support.hpp"

namespace {

using lnl::test::read_file;
using lnl::test::run_program;
using lnl::test::RunResult;
using lnl::test::TempDir;
using lnl::test::caterpillar_table;
using lnl::test::uniform_freqs;

RunResult run_on(const std::string& cpus, const std::vector<std::string>& args, const std::string& cwd) {
  if (cpus.empty()) return run_program(lnl::test::lnlprof_path(), args, "", cwd);
  std::vector<std::string> all{"-c", cpus, lnl::test::lnlprof_path()};
  all.insert(all.end(), args.begin(), args.end());
  return run_program("/usr/bin/taskset", all, "", cwd);
}

TEST(FrontEnd, OneCpuAndEveryCpuGiveTheSameBytes) {
  if (::access("/usr/bin/taskset", X_OK) != 0) GTEST_SKIP() << "no taskset";
  TempDir dir;
  // 30 taxa, 3000 sites in three blocks, with gaps and unknown characters
  // in most cells (a warning) and a column of gaps.
  const int ntaxa = 30;
  std::string seq = "30 3000\n";
  unsigned state = 7;
  for (int b = 0; b < 3; ++b)
    for (int t = 0; t < ntaxa; ++t) {
      if (b == 0) {
        char name[16];
        std::snprintf(name, sizeof name, "taxon%05d", t);
        seq += name;
      }
      for (int s = 0; s < 1000; ++s) {
        state = state * 1103515245u + 12345u;
        seq += b == 2 && s == 999 ? '-' : "ARNDCQ--??xx*."[(state >> 16) % 14];
      }
      seq += "\n";
    }
  const std::string aln = dir.write("a.phy", seq);
  const std::string table = dir.write("a.utreec", caterpillar_table(ntaxa) + "1 2 3\n");  // extra numbers: a warning
  std::string freqs = uniform_freqs(20LL * 2 * (2 * ntaxa - 1)) + "0.5 0.5\n";            // extra numbers: a warning
  freqs.replace(freqs.rfind("0.05 "), 5, "0.06 ");  // class 1's root vector sums to 1.01: a warning
  const std::string freq = dir.write("a.freqs", freqs);
  const std::string weights = dir.write("a.weights", "1 3 4\n");
  const std::string bad_weights = dir.write("bad.weights", "1\n");
  const std::string short_table = dir.write("short.utreec", "0 1 0.1 0.1\n");
  const std::string short_freqs = dir.write("short.freqs", uniform_freqs(20LL * 10));
  const std::string bad_aln = dir.write("bad.phy", seq.substr(0, seq.rfind('\n', seq.size() / 2) + 1));
  // Text after the numbers: read through fscanf rather than in one go, with
  // the same numbers and warnings.
  const std::string worded_freq = dir.write("worded.freqs", freqs + "end of the vectors\n");
  const std::string worded_table = dir.write("worded.utreec", caterpillar_table(ntaxa) + "1 2 3 x\n");

  const std::vector<std::vector<std::string>> runs = {
      {"-n", "-i", aln, "-u", table, "-f", freq, "-w", weights, "-c", "2"},
      {"-n", "-i", aln, "-u", table, "-f", freq, "-w", bad_weights, "-c", "2"},
      {"-n", "-i", aln, "-u", short_table, "-f", freq, "-c", "2"},
      {"-n", "-i", aln, "-u", table, "-f", short_freqs, "-c", "2"},
      {"-n", "-i", bad_aln, "-u", table, "-f", short_freqs, "-w", bad_weights, "-c", "2"},
      {"-n", "-i", aln, "-u", worded_table, "-f", worded_freq, "-w", weights, "-c", "2"},
  };
  std::vector<RunResult> one;
  for (const auto& args : runs) {
    one.push_back(run_on("0", args, dir.path()));
    const RunResult every = run_on("", args, dir.path());
    EXPECT_EQ(every.status, one.back().status) << args[2] << " " << args[4] << " " << args[6];
    EXPECT_EQ(every.out, one.back().out);
    EXPECT_EQ(every.err, one.back().err);
  }
  // What the runs say, in its order.
  EXPECT_EQ(one[0].status, 0) << one[0].out;
  const std::string& err = one[0].err;
  const std::size_t missing = err.find("seqfile:"), freqfile = err.find("freqfile holds"),
                    root = err.find("root vector of class 1"), utreecfile = err.find("utreecfile holds"),
                    gaps = err.find("only gaps");
  ASSERT_NE(missing, std::string::npos) << err;
  ASSERT_NE(gaps, std::string::npos) << err;
  ASSERT_NE(freqfile, std::string::npos) << err;
  ASSERT_NE(root, std::string::npos) << err;
  ASSERT_NE(utreecfile, std::string::npos) << err;
  EXPECT_LT(missing, freqfile);
  EXPECT_LT(freqfile, root);
  EXPECT_LT(root, utreecfile);
  EXPECT_EQ(one[1].out, "Need 2 entries in weightfile\n");
  EXPECT_EQ(one[2].out, "utreecfile does not have enough entries ntaxa=30\n");
  EXPECT_EQ(one[3].out, "freqfile does not have enough entries nclass=2\n");
  EXPECT_EQ(one[4].out, "seqfile: EOF before entire sequence read");
  EXPECT_EQ(one[4].err, "");
  EXPECT_EQ(one[5].status, 0);
  EXPECT_EQ(one[5].out, one[0].out);
  EXPECT_EQ(one[5].err, one[0].err);
}

TEST(ProgressLine, WhenItIsShownAndWhatItSays) {
  struct Case {
    bool terminal;
    double elapsed, done;
    bool shown;
  };
  const Case cases[] = {
      {false, 100.0, 0.1, false},  // never without a terminal
      {true, 0.9, 0.01, false},    // not in the first second
      {true, 1.0, 0.25, false},    // an evaluation of 4 s
      {true, 1.0, 0.2, true},      // one of 5 s
      {true, 3.0, 0.0, true},      // nothing done yet after 3 s
      {true, 2.0, 1.0, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(lnl::progress_wanted(c.terminal, c.elapsed, c.done), c.shown) << c.terminal << " " << c.elapsed << " " << c.done;
  EXPECT_EQ(lnl::progress_text("lnlprof", 2, 10, 0.25, 4.0),
            "lnlprof: class 2 of 10 done (25%), 4.0 s elapsed, about 12.0 s left");
  EXPECT_EQ(lnl::progress_text("lnlprof", 0, 1, 0.0, 1.5), "lnlprof: class 0 of 1 done (0%), 1.5 s elapsed");
  EXPECT_EQ(lnl::progress_text("lnlprof", 1, 1, 1.0, 9.25), "lnlprof: class 1 of 1 done (100%), 9.2 s elapsed");
}

// A long evaluation writes its line on a terminal, rewritten in place and
// ended by finish(); without a terminal it writes nothing.
TEST(ProgressLine, WrittenOnATerminalOnly) {
  std::FILE* terminal = std::tmpfile();
  std::FILE* other = std::tmpfile();
  ASSERT_NE(terminal, nullptr);
  ASSERT_NE(other, nullptr);
  {
    lnl::Progress shown(terminal, "lnlprof", true), silent(other, "lnlprof", false);
    shown.start(10, 2);
    silent.start(10, 2);
    shown.add(1);
    silent.add(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(1600));
    shown.class_done();
    shown.finish();
    silent.finish();
  }
  auto contents = [](std::FILE* f) {
    std::string text;
    std::rewind(f);
    for (int c; (c = std::fgetc(f)) != EOF;) text.push_back(static_cast<char>(c));
    std::fclose(f);
    return text;
  };
  const std::string text = contents(terminal);
  EXPECT_EQ(text.rfind("\rlnlprof: class 0 of 2 done (10%), 1.", 0), 0u) << text;
  EXPECT_NE(text.find("\rlnlprof: class 1 of 2 done (10%), 1."), std::string::npos) << text;
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(contents(other), "");
}

}  // namespace
