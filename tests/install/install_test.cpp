// `cmake --install` of this build tree into a temporary prefix: the files a
// user gets, the installed programs on the bundled example, and a project
// outside the source tree built against the installed CMake package.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace {

using lnl::test::file_exists;
using lnl::test::read_file;
using lnl::test::run_program;
using lnl::test::source_dir;
using lnl::test::TempDir;

std::string describe(const lnl::test::RunResult& r) {
  return "status " + std::to_string(r.status) + "\nstdout:\n" + r.out + "\nstderr:\n" + r.err;
}

// Installs the build tree under `prefix`.
void install_into(const std::string& prefix) {
  const auto r = run_program(LNL_CMAKE_COMMAND, {"--install", LNL_BINARY_DIR, "--prefix", prefix});
  ASSERT_EQ(r.status, 0) << describe(r);
}

TEST(Install, PutsProgramsManPagesDocsLibrariesAndPackageUnderThePrefix) {
  TempDir tmp;
  const std::string prefix = tmp.file("prefix");
  ASSERT_NO_FATAL_FAILURE(install_into(prefix));

  const std::string bin = prefix + "/" LNL_INSTALL_BINDIR "/";
  const std::string man = prefix + "/" LNL_INSTALL_MANDIR "/man1/";
  const std::string doc = prefix + "/" LNL_INSTALL_DOCDIR "/";
  const std::string lib = prefix + "/" LNL_INSTALL_LIBDIR "/";
  const std::string inc = prefix + "/" LNL_INSTALL_INCLUDEDIR "/";
  const std::string pkg = prefix + "/" LNL_INSTALL_CMAKEDIR "/";
  for (const std::string& f : {
           bin + "lnlprof", bin + "treeconv", bin + "reroot",                             //
           man + "lnlprof.1", man + "treeconv.1", man + "reroot.1",                       //
           doc + "README.md", doc + "formats.md", doc + "examples/luxc.phy",              //
           doc + "examples/hiv1_gag.fasta", doc + "examples/hiv1_gag.nwk",                  //
           lib + "liblnl_likelihood.a", lib + "liblnl_engine_fast.a", lib + "liblnl_engine.a",
           lib + "liblnl_models.a", lib + "liblnl_formats.a", lib + "liblnl_support.a",   //
           inc + "likelihood/mixture.hpp", inc + "likelihood/mixture_fast.hpp",           //
           inc + "models/exchangeability.hpp", inc + "support/error.hpp",                 //
           inc + "formats/alignment.hpp", inc + "formats/utreec.hpp",                     //
           pkg + "lnlprofConfig.cmake", pkg + "lnlprofConfigVersion.cmake", pkg + "lnlprofTargets.cmake"})
    EXPECT_TRUE(file_exists(f)) << f;
  for (const char* page : {"lnlprof.1", "treeconv.1", "reroot.1"})
    EXPECT_EQ(read_file(man + page), read_file(source_dir() + "/man/" + page)) << page;
#ifdef LNL_PREP_PROGRAMS
  // The preparation programs, built when CLI11 is installed.
  for (const char* program : {"alnconv", "lnlnodes", "lnlfreqs", "lnlsites"}) {
    EXPECT_TRUE(file_exists(bin + program)) << program;
    EXPECT_EQ(read_file(man + program + ".1"), read_file(source_dir() + "/man/" + program + ".1")) << program;
  }
#endif
  if (LNL_HAVE_LNLFIT) {
    EXPECT_TRUE(file_exists(bin + "lnlfit"));
    EXPECT_EQ(read_file(man + "lnlfit.1"), read_file(source_dir() + "/man/lnlfit.1"));
  }
  if (LNL_HAVE_MPI) {
    EXPECT_TRUE(file_exists(bin + "lnlprof-mpi"));
    EXPECT_EQ(read_file(man + "lnlprof-mpi.1"), read_file(source_dir() + "/man/lnlprof-mpi.1"));
  }

  // The installed program on the installed copy of the example.
  const auto r = run_program(bin + "lnlprof",
                             {"-n", "-i", "examples/luxc.phy", "-t", "examples/luxc.tree", "-f", "examples/luxc.freqs",
                              "-w", "examples/luxc.weights", "-c", "2", "-a", "2.236"},
                             "", doc);
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(r.out, read_file(source_dir() + "/examples/luxc.expected"));
}

// The consumer's problem as lnlprof input files (tests/install/consumer/main.cpp
// builds the same arrays).
void write_consumer_problem(const TempDir& dir) {
  dir.write("aln.phy", "3 6\nalpha     ARNDCQ\nbeta      ARNDCE\ngamma     AKNDGQ\n");
  dir.write("tree.utreec", "0 1 0.1 0.2\n2 3 0.3 0.05\n");
  dir.write("weights", "1 3\n");
  std::string freqs;
  for (int c = 0; c < 2; ++c)
    for (int v = 0; v < 5; ++v) {
      for (int a = 0; a < 20; ++a) {
        if (v == 4)
          freqs += c == 0 ? "0.05" : (a % 2 == 0 ? "0.02" : "0.08");
        else
          freqs += std::to_string(1 + (a + 3 * v + 7 * c) % 5);
        freqs += a < 19 ? " " : "\n";
      }
    }
  dir.write("freqs", freqs);
}

TEST(Install, ProjectBuiltAgainstThePackageComputesTheProgramsNumbers) {
  TempDir tmp;
  const std::string prefix = tmp.file("prefix");
  ASSERT_NO_FATAL_FAILURE(install_into(prefix));

  const std::string build = tmp.file("consumer-build");
  auto r = run_program(LNL_CMAKE_COMMAND, {"-S", source_dir() + "/tests/install/consumer", "-B", build,
                                           "-DCMAKE_PREFIX_PATH=" + prefix, "-DCMAKE_CXX_COMPILER=" LNL_CXX_COMPILER,
                                           "-DCMAKE_BUILD_TYPE=" LNL_BUILD_TYPE});
  ASSERT_EQ(r.status, 0) << describe(r);
  r = run_program(LNL_CMAKE_COMMAND, {"--build", build});
  ASSERT_EQ(r.status, 0) << describe(r);
  const auto consumer = run_program(build + "/consumer", {});
  ASSERT_EQ(consumer.status, 0) << describe(consumer);

  std::istringstream lines(consumer.out);
  std::string tag, s, tag0, s0, tage, se, same;
  lines >> tag >> s >> tag0 >> s0 >> tage >> se >> same;
  ASSERT_EQ(tag, "S") << consumer.out;
  ASSERT_EQ(tag0, "S0") << consumer.out;
  ASSERT_EQ(tage, "E") << consumer.out;
  // The installed evaluator gives evaluate_mixture's bits, before and after
  // a change of one branch length.
  EXPECT_EQ(se, s);
  EXPECT_EQ(same, "same");

  // The installed lnlprof on the same problem prints the same number.
  write_consumer_problem(tmp);
  const auto run = run_program(prefix + "/" LNL_INSTALL_BINDIR "/lnlprof",
                               {"-n", "-i", "aln.phy", "-u", "tree.utreec", "-f", "freqs", "-w", "weights", "-c", "2",
                                "-a", "0.5"},
                               "", tmp.path());
  ASSERT_EQ(run.status, 0) << describe(run);
  EXPECT_EQ(run.out.substr(0, run.out.find(' ')), s);

  // With branches of length 0 a constant site of state x has the likelihood
  // sum_c w_c root_c[x]: 0.25 * 0.05 + 0.75 * 0.02 for A and N, 0.25 * 0.05 +
  // 0.75 * 0.08 for D; N appears twice.
  const double expected = 3 * std::log(0.0275) + std::log(0.0725);
  EXPECT_NEAR(std::strtod(s0.c_str(), nullptr), expected, 1e-12 * std::fabs(expected)) << s0;
}

}  // namespace
