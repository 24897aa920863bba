// The README's tutorial and the examples of docs/formats.md, run as written.
// Every ```console block of a document is part of its session: a line
// "$ command" is a command (a here-document continues it up to its end
// marker), the lines up to the next command are what it prints on standard
// output and standard error.  The commands run one after another in one
// shell, in a scratch directory laid out like the top of the source tree
// (build/ holds the built programs, examples/ the bundled data), and each
// must end with status 0 and print exactly what the document shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace {

using lnl::test::read_file;
using lnl::test::run_program;
using lnl::test::source_dir;
using lnl::test::TempDir;

struct Step {
  std::string command;
  std::string output;
};

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    if (end == std::string::npos) {
      lines.push_back(text.substr(at));
      break;
    }
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// The contents of every fenced block that opens with "```<info>".
std::vector<std::vector<std::string>> fenced_blocks(const std::string& text, const std::string& info) {
  std::vector<std::vector<std::string>> blocks;
  bool inside = false;
  for (const std::string& line : split_lines(text)) {
    if (!inside && line == "```" + info) {
      inside = true;
      blocks.emplace_back();
    } else if (inside && line == "```") {
      inside = false;
    } else if (inside) {
      blocks.back().push_back(line);
    }
  }
  return blocks;
}

// The end marker of a here-document opened as <<'WORD' on this line, or "".
std::string heredoc_marker(const std::string& line) {
  const std::size_t at = line.find("<<'");
  if (at == std::string::npos) return "";
  const std::size_t end = line.find('\'', at + 3);
  return end == std::string::npos ? "" : line.substr(at + 3, end - at - 3);
}

std::vector<Step> tutorial_steps(const std::string& readme) {
  std::vector<Step> steps;
  for (const auto& block : fenced_blocks(readme, "console")) {
    for (std::size_t i = 0; i < block.size(); ++i) {
      const std::string& line = block[i];
      if (line.rfind("$ ", 0) == 0) {
        Step step{line.substr(2), ""};
        const std::string marker = heredoc_marker(line);
        if (!marker.empty()) {
          do {
            ++i;
            step.command += "\n" + (i < block.size() ? block[i] : std::string());
          } while (i < block.size() && block[i] != marker);
        }
        steps.push_back(step);
      } else if (!steps.empty()) {
        steps.back().output += line + "\n";
      }
    }
  }
  return steps;
}

bool have_python3() { return run_program("/bin/sh", {"-c", "command -v python3 > /dev/null"}).status == 0; }

// Runs the console session of `document` (relative to the source tree).
// With `programs_on_path`, the built programs are on PATH from the start (the
// README puts them there itself).
void check_session(const std::string& document, std::size_t min_steps, bool programs_on_path) {
  std::vector<Step> steps = tutorial_steps(read_file(source_dir() + "/" + document));
  ASSERT_GE(steps.size(), min_steps) << document << " has lost its examples";
  // lnlfit is built only when its packages are found: without it the session
  // ends before its first use.
  if (!LNL_HAVE_LNLFIT) {
    const auto first = std::find_if(steps.begin(), steps.end(),
                                    [](const Step& s) { return s.command.find("lnlfit") != std::string::npos; });
    steps.erase(first, steps.end());
  }
  if (!have_python3()) GTEST_SKIP() << "the examples need python3";

  TempDir top;
  TempDir capture;
  namespace fs = std::filesystem;
  const fs::path build = fs::path(lnl::test::lnlprof_path()).parent_path();
  fs::create_directory_symlink(build, top.file("build"));
  fs::create_directory_symlink(source_dir() + "/examples", top.file("examples"));

  std::string script;
  if (programs_on_path) script += "PATH='" + build.string() + "':\"$PATH\"; export PATH\n";
  for (std::size_t k = 0; k < steps.size(); ++k) {
    const std::string n = std::to_string(k);
    script += "{ " + steps[k].command + "\n} > '" + capture.file("out." + n) + "' 2>&1\n";
    script += "echo $? > '" + capture.file("status." + n) + "'\n";
  }
  const auto run = run_program("/bin/sh", {"-c", script}, "", top.path());
  ASSERT_EQ(run.status, 0) << run.out << run.err;

  for (std::size_t k = 0; k < steps.size(); ++k) {
    const std::string n = std::to_string(k);
    SCOPED_TRACE(document + ": $ " + steps[k].command);
    ASSERT_TRUE(lnl::test::file_exists(capture.file("status." + n))) << "the shell stopped before this command";
    EXPECT_EQ(read_file(capture.file("status." + n)), "0\n");
    EXPECT_EQ(read_file(capture.file("out." + n)), steps[k].output);
  }
}

TEST(ReadmeTutorial, EveryCommandPrintsWhatTheReadmeShows) { check_session("README.md", 20, false); }

TEST(FormatsExamples, EveryCommandPrintsWhatTheDocumentShows) { check_session("docs/formats.md", 8, true); }

}  // namespace
