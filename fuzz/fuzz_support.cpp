/*
 * Shared helpers for the fuzz targets: a clock fixed at kNow, an environment whose only variable
 * is HOME, and a scratch folder made on the first scratch_dir() call and removed when static
 * objects are destroyed. write_scratch builds every path through scratch_dir(), so the first write
 * creates the folder.
 */
#include "fuzz_support.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

namespace vu::fuzz {

namespace {

struct Scratch {
  std::filesystem::path dir;
  Scratch() {
    // mkdtemp rewrites the six X's in place, so the buffer handed to it must be writable.
    std::string pattern = (std::filesystem::temp_directory_path() / "uplinker-fuzz-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot create the fuzz scratch folder");
    dir = pattern;
  }
  ~Scratch() {
    // The error_code overload keeps the destructor from throwing at exit.
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

// Before any target runs, in the libFuzzer programs and in the test suite's
// replay alike.
const bool kHomeSet = ::setenv("HOME", kFuzzHome, 1) == 0;

class FixedClock final : public platform::Clock {
 public:
  double now() const override { return kNow; }
};

}  // namespace

const platform::Clock& fixed_clock() {
  static const FixedClock clock;
  return clock;
}

const platform::Environment& fuzz_environment() {
  static const platform::MapEnvironment environment{{"HOME", kFuzzHome}};
  (void)kHomeSet;
  return environment;
}

const std::filesystem::path& scratch_dir() {
  static const Scratch scratch;
  return scratch.dir;
}

std::filesystem::path write_scratch(const std::string& name, std::string_view bytes) {
  const auto path = scratch_dir() / name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing first makes a failed flush show in the stream state checked next.
  out.close();
  if (!out) throw std::runtime_error("cannot write a fuzz scratch file");
  return path;
}

}  // namespace vu::fuzz
