// The README's first command evaluates the bundled example; its output is
// kept in examples/luxc.expected and must be reproduced byte for byte.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace {

using lnl::test::read_file;
using lnl::test::source_dir;

// The arguments of the README's first command after "build/lnlprof".
std::vector<std::string> readme_example_args() {
  const std::string readme = read_file(source_dir() + "/README.md");
  const std::string marker = "build/lnlprof ";
  const std::size_t at = readme.find(marker);
  if (at == std::string::npos) return {};
  const std::size_t end = readme.find('\n', at);
  std::istringstream words(readme.substr(at + marker.size(), end - at - marker.size()));
  std::vector<std::string> args;
  for (std::string w; words >> w;) args.push_back(w);
  return args;
}

TEST(Example, ReadmeCommandReproducesTheExpectedOutput) {
  const std::vector<std::string> args = readme_example_args();
  ASSERT_FALSE(args.empty()) << "README.md has no build/lnlprof command";
  const auto r = lnl::test::run_program(lnl::test::lnlprof_path(), args, "", source_dir());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, read_file(source_dir() + "/examples/luxc.expected"));
}

}  // namespace
