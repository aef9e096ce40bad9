// Compares `stage_video` with `cp` followed by `sync -f` of the copy, on the
// same page-cached file, median of five runs each.
//
//   stage_bench [size_in_MiB (default 1024)] [directory (default /tmp)]

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "store/staging.h"
#include "video/file_identity.h"

#include "bench/bench_support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// Starts the program named by argv[0] through a PATH lookup, with the caller's environment, and
// waits for it; a failure to start, a signal or a non-zero exit ends the benchmark with status 1.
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
  vu::bench::make_random_file(source, mib, 7);
  vu::video::fingerprint(source);  // warm the page cache

  std::vector<double> ours, reference;
  for (int i = 0; i < 5; ++i) {
    // Each round removes the staging directory, so every stage_video call starts without one.
    fs::remove_all(dir / "staging");
    auto start = std::chrono::steady_clock::now();
    vu::store::stage_video(source, dir / "staging");
    ours.push_back(vu::bench::seconds_since(start));

    // The old copy is deleted so that cp creates a new file each round.
    fs::remove(dir / "copy.mp4");
    const std::string copy = (dir / "copy.mp4").string();
    start = std::chrono::steady_clock::now();
    run({"cp", source.c_str(), copy.c_str()});
    // The reference time covers both the copy and flushing the copy's filesystem with `sync -f`,
    // so it counts writeback that cp alone would leave pending.
    run({"sync", "-f", copy.c_str()});
    reference.push_back(vu::bench::seconds_since(start));
  }
  fs::remove_all(dir);

  const double a = vu::bench::median(ours), b = vu::bench::median(reference);
  std::printf("file: %lld MiB, page-cached\n", mib);
  std::printf("stage_video       median %.3f s\n", a);
  std::printf("cp + sync -f      median %.3f s\n", b);
  // A ratio below 1 means stage_video was faster than cp followed by sync.
  std::printf("ratio stage/cp+sync: %.3f\n", a / b);
  return 0;
}
