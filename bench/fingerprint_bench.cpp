// Compares `fingerprint` with `openssl dgst -sha256` on the same page-cached
// file, median of five runs each.
//
//   fingerprint_bench [size_in_MiB (default 1024)] [directory (default /tmp)]

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "video/file_identity.h"

#include "bench/bench_support.h"

extern char** environ;

namespace {

// Runs `openssl dgst -sha256` on the file with its standard output sent to /dev/null, so the
// printed digest stays out of the benchmark's output; the time covers process start-up as well as
// hashing.
double time_openssl(const std::string& path) {
  const char* argv[] = {"openssl", "dgst", "-sha256", path.c_str(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  // posix_spawnp looks openssl up on PATH; if it can't be started, the whole benchmark exits with
  // status 1.
  if (posix_spawnp(&pid, "openssl", &actions, nullptr, const_cast<char**>(argv), environ) != 0) std::exit(1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  double elapsed = vu::bench::seconds_since(start);
  posix_spawn_file_actions_destroy(&actions);
  // A signal or a non-zero exit from openssl also aborts the benchmark, so a failed reference run
  // never yields a time.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::exit(1);
  return elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  const long long mib = argc > 1 ? std::atoll(argv[1]) : 1024;
  const std::string dir = argc > 2 ? argv[2] : "/tmp";
  const std::string path = dir + "/uplinker-fingerprint-bench.mp4";
  vu::bench::make_random_file(path, mib, 42);
  vu::video::fingerprint(path);  // warm the page cache

  std::vector<double> ours, reference;
  // Each round times fingerprint and then openssl back to back, so both see the file in the same
  // cache state.
  for (int run = 0; run < 5; ++run) {
    auto start = std::chrono::steady_clock::now();
    auto fp = vu::video::fingerprint(path);
    ours.push_back(vu::bench::seconds_since(start));
    // Guards against timing a short read: a 1024 MiB file must report 1,073,741,824 bytes, or the
    // program exits with 1.
    if (fp.size != static_cast<std::uint64_t>(mib) << 20) return 1;
    reference.push_back(time_openssl(path));
  }
  ::unlink(path.c_str());

  // A ratio below 1 means fingerprint was faster than openssl.
  const double a = vu::bench::median(ours), b = vu::bench::median(reference);
  std::printf("file: %lld MiB, page-cached\n", mib);
  // Throughput is MiB / 1024 / seconds, e.g. 1024 MiB in 0.5 s prints 2.00 GiB/s.
  std::printf("fingerprint          median %.3f s  (%.2f GiB/s)\n", a, mib / 1024.0 / a);
  std::printf("openssl dgst -sha256 median %.3f s  (%.2f GiB/s)\n", b, mib / 1024.0 / b);
  std::printf("ratio fingerprint/openssl: %.3f\n", a / b);
  return 0;
}
