// The man pages as the man-page tools see them: mandoc's lint finds nothing,
// man renders each without a warning, and lexgrog finds its NAME line.
// Each check is skipped when its tool is not installed.
#include <gtest/gtest.h>

#include <string>

#include "support/test_support.hpp"

namespace {

using lnl::test::run_program;

const char* const kPages[] = {"lnlprof", "treeconv", "reroot"};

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

}  // namespace
