#pragma once
// What the targets share: the input as text, a fixed clock and environment,
// and a private scratch folder for inputs that arrive as files (removed
// when the process ends).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/environment.h"

namespace vu::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// "Now" for every target: 2027-01-15T08:00:00Z.
inline constexpr double kNow = 1800000000;
const platform::Clock& fixed_clock();
// HOME points nowhere, so no "~" path reaches the person's own files: both
// in this environment and in the process's own (set when the targets load,
// for the code that reads the process environment).
const platform::Environment& fuzz_environment();
inline constexpr const char* kFuzzHome = "/nonexistent-fuzz-home";

const std::filesystem::path& scratch_dir();
// Replaces `name` in the scratch folder with exactly `bytes`.
std::filesystem::path write_scratch(const std::string& name, std::string_view bytes);

}  // namespace vu::fuzz
