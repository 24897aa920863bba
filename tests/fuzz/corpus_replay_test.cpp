// Replays the fuzz corpus (fuzz/corpus/<target>/) through the fuzz targets,
// built here without libFuzzer: every input must end with a result that
// passes the target's checks or with an lnl::Error that passes check_error.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "fuzz/targets.hpp"
#include "support/test_support.hpp"

namespace lnl::fuzz {
namespace {

class CorpusReplay : public ::testing::TestWithParam<Target> {};

TEST_P(CorpusReplay, EveryInputEndsWithAResultOrAMessage) {
  const std::filesystem::path dir = std::filesystem::path(LNL_FUZZ_CORPUS_DIR) / GetParam().name;
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    if (entry.is_regular_file()) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty()) << "no corpus in " << dir;
  for (const auto& file : files) {
    const std::string input = test::read_file(file.string());
    try {
      GetParam().run(input);
    } catch (const Finding& f) {
      ADD_FAILURE() << file.filename().string() << ": " << f.what();
    } catch (const std::exception& e) {
      ADD_FAILURE() << file.filename().string() << ": exception escaped: " << e.what();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, CorpusReplay, ::testing::ValuesIn(kTargets),
                         [](const ::testing::TestParamInfo<Target>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lnl::fuzz
