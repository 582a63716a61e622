// Replays the fuzz targets' seed corpus and every input that once crashed a
// target or showed a divergence (fuzz/regressions/<target>/), on every build
// and target, without clang or libFuzzer. A target reports a fault by
// throwing EFuzzFinding; here it becomes a failure naming the input file.
//
// The targets' bodies are compiled into this test directly, so the replay
// needs no build rule of its own.
#include "fuzz/FuzzTargets.cpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace quill::fuzz {
namespace {

namespace fs = std::filesystem;

// fuzz/ beside tests/, found from this file's own path.
fs::path FuzzFolder() { return fs::path(__FILE__).parent_path().parent_path().parent_path() / "fuzz"; }

std::vector<std::uint8_t> ReadFile(const fs::path& APath) {
  std::ifstream in(APath, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The seeds of a target (the formula targets share theirs) and its regressions.
std::vector<fs::path> Inputs(const std::string& ATarget) {
  const std::string seeds = ATarget == "differential" ? "formula" : ATarget;
  std::vector<fs::path> inputs;
  for (const fs::path& folder : {FuzzFolder() / "corpus" / seeds, FuzzFolder() / "regressions" / ATarget})
    if (fs::is_directory(folder))
      for (const fs::directory_entry& entry : fs::directory_iterator(folder))
        if (entry.is_regular_file()) inputs.push_back(entry.path());
  std::sort(inputs.begin(), inputs.end());
  return inputs;
}

class CorpusReplay : public ::testing::TestWithParam<TFuzzTarget> {};

TEST_P(CorpusReplay, EveryInputPasses) {
  const TFuzzTarget& target = GetParam();
  const std::vector<fs::path> inputs = Inputs(target.Name);
  ASSERT_FALSE(inputs.empty()) << "no inputs for " << target.Name << " under " << FuzzFolder();
  for (const fs::path& input : inputs) {
    std::vector<std::uint8_t> data = ReadFile(input);
    try {
      target.Run(data.data(), data.size());
    } catch (const EFuzzFinding& finding) {
      ADD_FAILURE() << input.lexically_relative(FuzzFolder()) << ": " << finding.what();
    } catch (const std::exception& error) {
      ADD_FAILURE() << input.lexically_relative(FuzzFolder()) << ": unexpected " << error.what();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, CorpusReplay, ::testing::ValuesIn(FuzzTargets),
                         [](const ::testing::TestParamInfo<TFuzzTarget>& AInfo) { return std::string(AInfo.param.Name); });

}  // namespace
}  // namespace quill::fuzz
