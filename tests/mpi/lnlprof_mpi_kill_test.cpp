// A rank of lnlprof-mpi killed in the middle of its evaluation: mpirun ends
// with a non-zero status within a bounded time instead of hanging, and
// nothing is printed or written.
#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "mpi/mpi_launch.hpp"
#include "support/test_support.hpp"

namespace lnl {
namespace {

using Clock = std::chrono::steady_clock;

// How long mpirun may take to end the job after a rank died.
constexpr auto kDeadline = std::chrono::seconds(60);

// The process of the given rank whose command line mentions `marker`, and
// the CPU time it has used in seconds; pid -1 when there is none yet.
struct Rank {
  pid_t pid = -1;
  double cpu = 0.0;
};

Rank find_rank(int rank, const std::string& marker) {
  const std::string want = "OMPI_COMM_WORLD_RANK=" + std::to_string(rank);
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline, environ, stat;
    try {
      cmdline = test::read_file(entry.path() / "cmdline");
      environ = test::read_file(entry.path() / "environ");
      stat = test::read_file(entry.path() / "stat");
    } catch (...) {
      continue;
    }
    if (cmdline.find(marker) == std::string::npos || cmdline.find("lnlprof-mpi") == std::string::npos) continue;
    bool found = false;
    for (std::size_t p = 0; p < environ.size();) {
      const std::size_t end = environ.find('\0', p);
      if (environ.compare(p, (end == std::string::npos ? environ.size() : end) - p, want) == 0) found = true;
      if (end == std::string::npos) break;
      p = end + 1;
    }
    if (!found) continue;
    // Fields 14 and 15 of /proc/<pid>/stat, after the parenthesised name.
    const std::size_t close = stat.rfind(')');
    unsigned long utime = 0, stime = 0;
    if (close == std::string::npos ||
        std::sscanf(stat.c_str() + close + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime,
                    &stime) != 2)
      continue;
    return {static_cast<pid_t>(std::stoi(name)), static_cast<double>(utime + stime) / ::sysconf(_SC_CLK_TCK)};
  }
  return {};
}

class LnlprofMpiKilledRank : public ::testing::TestWithParam<int> {};

TEST_P(LnlprofMpiKilledRank, EndsTheRunWithAFailure) {
  const int victim = GetParam();
  test::TempDir dir;
  const std::string prefix = dir.file("w");
  // About 10 s of work on each of 2 single-thread ranks.
  const test::RunResult g = test::run_program(test::workload_generator_path(),
                                              {"-n", "500", "-l", "3000", "-c", "60", "-s", "3", prefix});
  ASSERT_EQ(g.status, 0) << g.out << g.err;
  const std::string site = dir.file("sites.lnl");
  const std::vector<std::string> args = {"-n",          "-i", prefix + ".phy",     "-u", prefix + ".utreec",
                                         "-f",          prefix + ".freqs",         "-w", prefix + ".weights",
                                         "-c",          "60",                      "-l", site};
  std::vector<std::string> storage = test::mpirun_args(2, 1, args);
  storage.insert(storage.begin(), test::mpirun_path());
  std::vector<char*> argv;
  for (std::string& a : storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  const std::string out_path = dir.file("stdout");
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setpgid(0, 0);
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(dir.file("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0) _exit(126);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execv(argv[0], argv.data());
    _exit(127);
  }
  ::setpgid(pid, pid);

  // Kill the victim once it has computed for a second: in its evaluation.
  const auto start = Clock::now();
  bool killed = false;
  int wstatus = 0;
  bool ended = false;
  while (Clock::now() - start < kDeadline) {
    if (::waitpid(pid, &wstatus, WNOHANG) == pid) {
      ended = true;
      break;
    }
    const Rank r = find_rank(victim, dir.path());
    if (r.pid > 0 && r.cpu >= 1.0) {
      ::kill(r.pid, SIGKILL);
      killed = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(killed) << "rank " << victim << " never ran for a second";
  const auto kill_time = Clock::now();
  while (!ended && Clock::now() - kill_time < kDeadline) {
    if (::waitpid(pid, &wstatus, WNOHANG) == pid) ended = true;
    else std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!ended) {
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, &wstatus, 0);
  }
  ASSERT_TRUE(ended) << "mpirun still running " << std::chrono::duration_cast<std::chrono::seconds>(kDeadline).count()
                     << " s after rank " << victim << " was killed";
  EXPECT_TRUE(!WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0);
  EXPECT_EQ(test::read_file(out_path), "");
  if (test::file_exists(site)) {
    EXPECT_EQ(test::read_file(site), "");  // nothing written into it
  }
  // No rank is left behind.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(find_rank(1 - victim, dir.path()).pid, -1);
}

INSTANTIATE_TEST_SUITE_P(Ranks, LnlprofMpiKilledRank, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "Rank" + std::to_string(info.param);
                         });

}  // namespace
}  // namespace lnl
