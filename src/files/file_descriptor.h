#pragma once
// An owned POSIX file descriptor and the I/O loops every unit uses.
// Reads and writes loop until done (EINTR and short counts); failures throw
// errors::OsError. An EINTR caused by the user's Ctrl-C throws
// errors::Interrupted instead of retrying.
// Thread-safety: a `UniqueFd` is owned by one thread at a time.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vu::files {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();  // closes quietly; use close() where the result matters

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  int release() noexcept;
  // Closes and checks the result (a deferred write error shows here).
  void close();

 private:
  int fd_ = -1;
};

// Reads up to `limit` bytes (everything when limit is npos) from the current
// position.
std::string read_all(int fd, std::size_t limit = std::string::npos);
// Reads at most `size` bytes at `offset`; fewer only at end of file.
std::size_t read_at(int fd, void* buffer, std::size_t size, long long offset);
void write_all(int fd, std::string_view data);
void sync(int fd);
// fsync of a directory, so that a rename or link inside it is durable.
void sync_directory(const std::string& path);
// The same for an open directory; a file system that cannot sync folders
// (EINVAL) is no failure.
void sync_dir(int dir_fd);
// The names in an open directory (no "." or ".."), in code-point order.
std::vector<std::string> list_dir(int dir_fd);

}  // namespace vu::files
