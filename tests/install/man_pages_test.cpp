// The man pages as the man-page tools see them: mandoc's lint finds nothing,
// man renders each without a warning, and lexgrog finds its NAME line (each
// check is skipped when its tool is not installed); and the examples of every
// page print what the page shows.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace {

using lnl::test::read_file;
using lnl::test::run_program;
using lnl::test::TempDir;

// The pages of the preparation programs are checked when those are built,
// lnlfit's when lnlfit is (it needs NLopt and CLI11), the MPI programs' in an
// MPI build.
std::vector<const char*> pages() {
  std::vector<const char*> p = {"lnlprof", "treeconv", "reroot"};
  if (LNL_PREP_PROGRAMS) p.insert(p.end(), {"alnconv", "lnlnodes", "lnlfreqs", "lnlsites"});
  if (LNL_HAVE_LNLFIT) p.push_back("lnlfit");
  if (LNL_HAVE_MPI) p.push_back("lnlprof-mpi");
  if (LNL_HAVE_MPI && LNL_HAVE_LNLFIT) p.push_back("lnlfit-mpi");
  return p;
}
const std::vector<const char*> kPages = pages();

std::string page_path(const std::string& name) { return lnl::test::source_dir() + "/man/" + name + ".1"; }

TEST(ManPages, MandocLintFindsNothing) {
  if (std::string(LNL_MANDOC).empty()) GTEST_SKIP() << "mandoc is not installed";
  for (const char* name : kPages) {
    const auto r = run_program(LNL_MANDOC, {"-T", "lint", "-W", "all", page_path(name)});
    EXPECT_EQ(r.status, 0) << name << "\n" << r.out << r.err;
    EXPECT_EQ(r.out + r.err, "") << name;
  }
}

TEST(ManPages, ManRendersEveryPageWithoutWarnings) {
  if (std::string(LNL_MAN).empty()) GTEST_SKIP() << "man is not installed";
  for (const char* name : kPages) {
    const auto r = run_program(LNL_MAN, {"--warnings", "-E", "UTF-8", "-l", page_path(name)});
    EXPECT_EQ(r.status, 0) << name << "\n" << r.err;
    EXPECT_EQ(r.err, "") << name;
    EXPECT_NE(r.out.find("SYNOPSIS"), std::string::npos) << name;
    EXPECT_NE(r.out.find("EXIT STATUS"), std::string::npos) << name;
  }
}

TEST(ManPages, LexgrogFindsTheNameLine) {
  if (std::string(LNL_LEXGROG).empty()) GTEST_SKIP() << "lexgrog is not installed";
  for (const char* name : kPages) {
    const auto r = run_program(LNL_LEXGROG, {page_path(name)});
    EXPECT_EQ(r.status, 0) << name << "\n" << r.out << r.err;
    EXPECT_NE(r.out.find(std::string(name) + " - "), std::string::npos) << r.out;
  }
}

// A line of an example as the reader sees it, or "\x01" for an escape that
// this decoder does not know.
std::string unescape(const std::string& line) {
  static const std::vector<std::pair<std::string, std::string>> kEscapes = {
      {"\\(dq", "\""}, {"\\(aq", "'"}, {"\\e", "\\"}, {"\\-", "-"}, {"\\&", ""}};
  std::string out;
  for (std::size_t i = 0; i < line.size();) {
    if (line[i] != '\\') {
      out += line[i++];
      continue;
    }
    bool known = false;
    for (const auto& [escape, text] : kEscapes) {
      if (line.compare(i, escape.size(), escape) == 0) {
        out += text;
        i += escape.size();
        known = true;
        break;
      }
    }
    if (!known) return "\x01";
  }
  return out;
}

struct Example {
  std::string command;
  std::string output;  // every line without trailing blanks, which roff cannot show
};

// The commands of the .EX/.EE blocks of a page: "$ command" lines, continued
// on the next line after a trailing "\\" or "|", then the lines they print.
std::vector<Example> examples_of(const std::string& page, std::string& problem) {
  std::vector<Example> examples;
  bool inside = false;
  bool continued = false;
  std::size_t at = 0;
  while (at < page.size()) {
    std::size_t end = page.find('\n', at);
    if (end == std::string::npos) end = page.size();
    const std::string raw = page.substr(at, end - at);
    at = end + 1;
    if (raw == ".EX") {
      inside = true;
    } else if (raw == ".EE") {
      inside = false;
    } else if (inside) {
      const std::string line = unescape(raw);
      if (line == "\x01") problem += "unknown escape in: " + raw + "\n";
      const bool command = continued || line.rfind("$ ", 0) == 0;
      if (continued) {
        examples.back().command += "\n" + line;
      } else if (command) {
        examples.push_back({line.substr(2), ""});
      } else if (!examples.empty()) {
        examples.back().output += line + "\n";
      } else {
        problem += "output before any command: " + raw + "\n";
      }
      continued = command && !line.empty() && (line.back() == '\\' || line.back() == '|');
    }
  }
  return examples;
}

std::string without_trailing_blanks(const std::string& text) {
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    line.erase(line.find_last_not_of(' ') + 1);
    out += line + (end < text.size() ? "\n" : "");
    at = end + 1;
  }
  return out;
}

TEST(ManPages, ExamplesPrintWhatThePagesShow) {
  namespace fs = std::filesystem;
  const fs::path build = fs::path(lnl::test::lnlprof_path()).parent_path();
  for (const char* name : kPages) {
    SCOPED_TRACE(name);
    std::string problem;
    const std::vector<Example> examples = examples_of(read_file(page_path(name)), problem);
    EXPECT_EQ(problem, "");
    ASSERT_GE(examples.size(), 2u);

    // Each page's examples run in one shell, next to the bundled data.
    TempDir dir;
    TempDir capture;
    for (const char* data : {"luxc.phy", "luxc.tree", "luxc.freqs", "luxc.weights", "hiv1_gag.fasta", "hiv1_gag.nwk"})
      fs::copy_file(lnl::test::source_dir() + "/examples/" + data, dir.file(data));
    std::string script = "PATH='" + build.string() + "':\"$PATH\"; export PATH\n";
    if (std::string(name).ends_with("-mpi")) {
      // mpirun as root and on fewer cores than ranks; under the sanitizers,
      // no leak check (OpenMPI does not free all its memory).
      script += "OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1 OMPI_MCA_rmaps_base_oversubscribe=1\n";
      script += "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1\n";
      script += "export OMPI_ALLOW_RUN_AS_ROOT OMPI_ALLOW_RUN_AS_ROOT_CONFIRM OMPI_MCA_rmaps_base_oversubscribe ASAN_OPTIONS\n";
    }
    for (std::size_t k = 0; k < examples.size(); ++k) {
      script += "{ " + examples[k].command + "\n} > '" + capture.file(std::to_string(k)) + "' 2>&1\n";
      script += "echo $? >> '" + capture.file("status") + "'\n";
    }
    const auto run = run_program("/bin/sh", {"-c", script}, "", dir.path());
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    std::string all_zero;
    for (std::size_t k = 0; k < examples.size(); ++k) all_zero += "0\n";
    EXPECT_EQ(read_file(capture.file("status")), all_zero);
    for (std::size_t k = 0; k < examples.size(); ++k) {
      SCOPED_TRACE("$ " + examples[k].command);
      EXPECT_EQ(without_trailing_blanks(read_file(capture.file(std::to_string(k)))), examples[k].output);
    }
  }
}

}  // namespace
