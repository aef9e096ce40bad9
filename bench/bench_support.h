/*
 * Provides the shared helpers for the benchmark programs: `seconds_since` gives elapsed
 * steady-clock time in seconds, `median` gives the middle of a set of samples, and
 * `make_random_file` writes whole MiB blocks of seeded pseudo-random bytes so that runs can be
 * repeated on the same data.
 */
#pragma once
// Small helpers shared by the benchmarks.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace vu::bench {

inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  // The vector is taken by value, so sorting leaves the caller's samples untouched; for an even
  // count this returns the upper middle value, e.g. index 2 of 4, and it must not be given an
  // empty vector.
  return values[values.size() / 2];
}

// A file of `mib` MiB of pseudo-random bytes (incompressible, not sparse).
inline void make_random_file(const std::string& path, long long mib, unsigned seed) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) std::exit(1);
  // The block is 2^20 bytes as 131,072 eight-byte words, so the file ends up exactly `mib` × 2^20
  // bytes; any short write ends the program with status 1.
  std::vector<unsigned long long> block((1 << 20) / sizeof(unsigned long long));
  std::mt19937_64 random(seed);
  for (long long i = 0; i < mib; ++i) {
    for (auto& word : block) word = random();
    if (::write(fd, block.data(), 1 << 20) != 1 << 20) std::exit(1);
  }
  ::close(fd);
}

}  // namespace vu::bench
