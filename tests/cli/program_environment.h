#pragma once
// The environment the real programs run with in end-to-end tests: the data
// directory, the fake Google server under Google's names, the scripted
// browser.

#include <filesystem>
#include <string>
#include <vector>

#include "support/fake_google.h"
#include "support/test_support.h"

namespace vu::cli {

inline std::vector<std::string> environment(const std::filesystem::path& home, const std::filesystem::path& dir,
                                            const vu::testing::FakeGoogle& google) {
  return {"VU_HOME=" + home.string(), "HOME=" + dir.string(), "VU_CONNECT_TO=" + google.connect_to(),
          "VU_CA_FILE=" + google.ca_file().string(), "VU_NOTIFY_MACOS=0", "VU_NOTIFY_DESKTOP=0",
          "BROWSER=" + vu::testing::build_dir() + "/tests/fake_browser", "PATH=/usr/bin:/bin"};
}

}  // namespace vu::cli
