// Compares `fingerprint` with `openssl dgst -sha256` on the same page-cached
// file, median of five runs each.
//
//   fingerprint_bench [size_in_MiB (default 1024)] [directory (default /tmp)]

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "video/file_identity.h"

extern char** environ;

namespace {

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
  std::mt19937_64 random(42);
  for (long long i = 0; i < mib; ++i) {
    for (auto& word : block) word = random();
    if (::write(fd, block.data(), 1 << 20) != 1 << 20) std::exit(1);
  }
  ::close(fd);
}

double time_openssl(const std::string& path) {
  const char* argv[] = {"openssl", "dgst", "-sha256", path.c_str(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, "openssl", &actions, nullptr, const_cast<char**>(argv), environ) != 0) std::exit(1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  double elapsed = seconds_since(start);
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::exit(1);
  return elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  const long long mib = argc > 1 ? std::atoll(argv[1]) : 1024;
  const std::string dir = argc > 2 ? argv[2] : "/tmp";
  const std::string path = dir + "/uplinker-fingerprint-bench.mp4";
  make_file(path, mib);
  vu::video::fingerprint(path);  // warm the page cache

  std::vector<double> ours, reference;
  for (int run = 0; run < 5; ++run) {
    auto start = std::chrono::steady_clock::now();
    auto fp = vu::video::fingerprint(path);
    ours.push_back(seconds_since(start));
    if (fp.size != static_cast<std::uint64_t>(mib) << 20) return 1;
    reference.push_back(time_openssl(path));
  }
  ::unlink(path.c_str());

  const double a = median(ours), b = median(reference);
  std::printf("file: %lld MiB, page-cached\n", mib);
  std::printf("fingerprint          median %.3f s  (%.2f GiB/s)\n", a, mib / 1024.0 / a);
  std::printf("openssl dgst -sha256 median %.3f s  (%.2f GiB/s)\n", b, mib / 1024.0 / b);
  std::printf("ratio fingerprint/openssl: %.3f\n", a / b);
  return 0;
}
