// Running lnlprof-mpi under mpirun in the tests, beside lnlprof: every rank
// pinned with taskset to CPUs of its own (taken round-robin from this
// process's affinity mask, shared when there are too few), --oversubscribe so
// that 4 ranks start on any machine, and --allow-run-as-root when the tests
// run as root.  Plus the tests' inputs.
#pragma once

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "likelihood/mixture_fixture.hpp"
#include "support/test_support.hpp"

namespace lnl::test {

inline std::string mpirun_path() { return LNL_MPIEXEC; }
inline std::string lnlprof_mpi_path() { return LNL_LNLPROF_MPI_PATH; }
#ifdef LNL_LNLFIT_PATH
inline std::string lnlfit_path() { return LNL_LNLFIT_PATH; }
inline std::string lnlfit_mpi_path() { return LNL_LNLFIT_MPI_PATH; }
#endif
inline std::string workload_generator_path() { return LNL_WORKLOAD_GENERATOR; }
inline std::string taskset_path() { return "/usr/bin/taskset"; }

inline std::vector<int> usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &set)) cpus.push_back(c);
  }
  if (cpus.empty()) cpus.push_back(0);
  return cpus;
}

// The arguments of mpirun that start `ranks` ranks of `program` (lnlprof-mpi
// by default) with `args`, each rank on `threads` CPUs.
inline std::vector<std::string> mpirun_args(int ranks, int threads, const std::vector<std::string>& args,
                                            const std::string& program = lnlprof_mpi_path()) {
  const std::vector<int> cpus = usable_cpus();
  std::vector<std::string> a;
  if (::geteuid() == 0) a.push_back("--allow-run-as-root");
  a.insert(a.end(), {"--oversubscribe", "--bind-to", "none"});
  std::size_t next = 0;
  for (int r = 0; r < ranks; ++r) {
    std::string list;
    for (int t = 0; t < threads; ++t) {
      if (!list.empty()) list += ",";
      list += std::to_string(cpus[next++ % cpus.size()]);
    }
    if (r > 0) a.push_back(":");
    a.insert(a.end(), {"-np", "1", taskset_path(), "-c", list, program});
    a.insert(a.end(), args.begin(), args.end());
  }
  return a;
}

struct Printed {
  int status = 0;
  std::string out, site;
};

inline Printed collect(const RunResult& r, const std::string& site_path) {
  Printed p;
  p.status = r.status;
  p.out = r.out;
  if (!site_path.empty() && file_exists(site_path)) p.site = read_file(site_path);
  return p;
}

// Runs the program and collects its site file (removed first, so that
// every run shows what it wrote itself).
inline Printed run_serial(const std::vector<std::string>& args, const std::string& site_path,
                          const std::string& program = lnlprof_path()) {
  if (!site_path.empty()) std::remove(site_path.c_str());
  return collect(run_program(program, args), site_path);
}

inline Printed run_mpi(int ranks, int threads, const std::vector<std::string>& args, const std::string& site_path,
                       const std::string& program = lnlprof_mpi_path()) {
  if (!site_path.empty()) std::remove(site_path.c_str());
  return collect(run_program(mpirun_path(), mpirun_args(ranks, threads, args, program)), site_path);
}

inline std::string numbers(const std::vector<double>& values, int per_line) {
  std::string text;
  for (std::size_t i = 0; i < values.size(); ++i) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g%c", values[i], (i + 1) % per_line == 0 ? '\n' : ' ');
    text += buf;
  }
  return text;
}

// The problem as lnlprof input files in `dir`; returns the arguments.
inline std::vector<std::string> write_inputs(const TempDir& dir, const Problem& p) {
  static const char kLetters[] = "ARNDCQEGHILKMFPSTWYV";
  std::string phy = std::to_string(p.ntaxa) + " " + std::to_string(p.npatt) + "\n";
  for (int t = 0; t < p.ntaxa; ++t) {
    char name[16];
    std::snprintf(name, sizeof name, "taxon%-5d", t);
    phy += name;
    for (int i = 0; i < p.npatt; ++i) {
      const int x = p.patterns[t * p.npatt + i];
      phy += x < 20 ? kLetters[x] : x == 22 ? 'X' : x == 23 ? '?' : '-';
    }
    phy += "\n";
  }
  std::string tree;
  for (int r = 0; r < p.ntaxa - 1; ++r) {
    char row[96];
    std::snprintf(row, sizeof row, "%d %d %.17g %.17g\n", static_cast<int>(p.tree[4 * r]),
                  static_cast<int>(p.tree[4 * r + 1]), p.tree[4 * r + 2], p.tree[4 * r + 3]);
    tree += row;
  }
  return {"-n",
          "-i", dir.write("seq.phy", phy),
          "-u", dir.write("tree.utreec", tree),
          "-f", dir.write("freqs", numbers(p.freqs, 20)),
          "-w", dir.write("weights", numbers(p.weights, 1)),
          "-c", std::to_string(p.nclass),
          "-a", "0.83"};
}

inline std::vector<std::string> example_args(bool evaluate) {
  const std::string ex = source_dir() + "/examples/";
  std::vector<std::string> a = {"-i", ex + "luxc.phy", "-t", ex + "luxc.tree", "-f", ex + "luxc.freqs",
                                "-w", ex + "luxc.weights", "-c", "2", "-a", "2.236"};
  if (evaluate) a.insert(a.begin(), "-n");
  return a;
}

// A generated workload in `dir` (generate_workload's files); returns the
// arguments.
inline std::vector<std::string> workload_args(const TempDir& dir, int ntaxa, int nsite, int nclass) {
  const std::string prefix = dir.file("w");
  const RunResult g = run_program(workload_generator_path(),
                                              {"-n", std::to_string(ntaxa), "-l", std::to_string(nsite), "-c",
                                               std::to_string(nclass), "-a", "0.7", "-s", "7", prefix});
  EXPECT_EQ(g.status, 0) << g.out << g.err;
  return {"-n", "-i", prefix + ".phy", "-u", prefix + ".utreec", "-f", prefix + ".freqs",
          "-w", prefix + ".weights", "-c", std::to_string(nclass), "-a", "0.7"};
}

// For 1 to 4 ranks and 1 or 2 threads per rank: lnlprof-mpi with `arguments`
// and "-l site" prints, writes and ends as lnlprof does.
inline void expect_layouts_match_lnlprof(const std::vector<std::string>& arguments, const std::string& site) {
  std::vector<std::string> args = arguments;
  args.insert(args.end(), {"-l", site});
  const Printed want = run_serial(args, site);
  ASSERT_EQ(want.status, 0) << want.out;
  ASSERT_TRUE(file_exists(site));
  for (int ranks = 1; ranks <= 4; ++ranks) {
    for (int threads = 1; threads <= 2; ++threads) {
      const Printed got = run_mpi(ranks, threads, args, site);
      EXPECT_EQ(got.status, want.status) << ranks << " x " << threads << ": " << got.out;
      EXPECT_EQ(got.out, want.out) << ranks << " x " << threads;
      EXPECT_EQ(got.site, want.site) << ranks << " x " << threads;
    }
  }
}

}  // namespace lnl::test
