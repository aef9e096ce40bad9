// Every fuzz target over its seed corpus (fuzz/corpus/<target>/) and over
// every input that once broke it (tests/fuzz/regressions/<target>/): a
// property broken aborts, an exception other than the system's own refusals
// fails the case.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "fuzz_targets.h"

namespace vu::fuzz {
// Names the target in test listings instead of its bytes.
void PrintTo(const Target& target, std::ostream* out) { *out << target.name; }
}  // namespace vu::fuzz

namespace {

namespace fs = std::filesystem;

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class FuzzReplay : public ::testing::TestWithParam<vu::fuzz::Target> {};

TEST_P(FuzzReplay, SeedsAndRegressionInputsKeepEveryProperty) {
  const auto& target = GetParam();
  const fs::path source = UPLINKER_SOURCE_DIR;
  int seeds = 0;
  for (const fs::path& folder : {source / "fuzz/corpus" / target.name, source / "tests/fuzz/regressions" / target.name}) {
    if (!fs::is_directory(folder)) continue;
    for (const auto& entry : fs::directory_iterator(folder)) {
      const std::string bytes = read_bytes(entry.path());
      SCOPED_TRACE(entry.path().string());
      EXPECT_EQ(target.run(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), 0);
      if (folder.parent_path().filename() == "corpus") ++seeds;
    }
  }
  EXPECT_GE(seeds, 3) << "each target keeps a small seed corpus";
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplay, ::testing::ValuesIn(vu::fuzz::targets().begin(), vu::fuzz::targets().end()),
                         [](const ::testing::TestParamInfo<vu::fuzz::Target>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
