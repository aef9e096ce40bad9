// Compares `stage_video` with `cp` followed by `sync -f` of the copy, on the
// same page-cached file, median of five runs each.
//
//   stage_bench [size_in_MiB (default 1024)] [directory (default /tmp)]

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "store/staging.h"
#include "video/file_identity.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void make_file(const std::string& path, long long mib) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) std::exit(1);
  std::vector<unsigned long long> block((1 << 20) / sizeof(unsigned long long));
  std::mt19937_64 random(7);
  for (long long i = 0; i < mib; ++i) {
    for (auto& word : block) word = random();
    if (::write(fd, block.data(), 1 << 20) != 1 << 20) std::exit(1);
  }
  ::close(fd);
}

void run(std::vector<const char*> argv) {
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv.data()), environ) != 0) std::exit(1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  const long long mib = argc > 1 ? std::atoll(argv[1]) : 1024;
  const fs::path dir = fs::path(argc > 2 ? argv[2] : "/tmp") / "uplinker-stage-bench";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string source = (dir / "source.mp4").string();
  make_file(source, mib);
  vu::video::fingerprint(source);  // warm the page cache

  std::vector<double> ours, reference;
  for (int i = 0; i < 5; ++i) {
    fs::remove_all(dir / "staging");
    auto start = std::chrono::steady_clock::now();
    vu::store::stage_video(source, dir / "staging");
    ours.push_back(seconds_since(start));

    fs::remove(dir / "copy.mp4");
    const std::string copy = (dir / "copy.mp4").string();
    start = std::chrono::steady_clock::now();
    run({"cp", source.c_str(), copy.c_str()});
    run({"sync", "-f", copy.c_str()});
    reference.push_back(seconds_since(start));
  }
  fs::remove_all(dir);

  const double a = median(ours), b = median(reference);
  std::printf("file: %lld MiB, page-cached\n", mib);
  std::printf("stage_video       median %.3f s\n", a);
  std::printf("cp + sync -f      median %.3f s\n", b);
  std::printf("ratio stage/cp+sync: %.3f\n", a / b);
  return 0;
}
