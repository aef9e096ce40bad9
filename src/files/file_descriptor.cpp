/*
 * Owns POSIX descriptors through UniqueFd and wraps read, pread, write and fsync in loops that
 * absorb EINTR and short counts. Any other errno becomes errors::OsError. The read and write loops
 * go through transfer, which calls platform::check_interrupt between retries so a pending Ctrl-C
 * can end a blocked call. list_dir and sync_directory open descriptors of their own and release
 * them before they return.
 */
#include "files/file_descriptor.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "errors/errors.h"
#include "platform/interrupt.h"

namespace vu::files {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without the self-check, self-assignment would close the descriptor and then store the same,
  // now closed, number back.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

int UniqueFd::release() noexcept {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::close() {
  // Releasing first leaves the object empty even when close throws, so the destructor never closes
  // this number a second time.
  int fd = release();
  // POSIX leaves the descriptor state unspecified after EINTR; on Linux it is
  // closed, so the call is never repeated.
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) errors::throw_errno("close");
}

namespace {

// Runs one read or write system call until it is not interrupted by a
// signal; Ctrl-C ends the wait with errors::Interrupted.
template <typename Call>
std::size_t transfer(const char* what, Call call) {
  while (true) {
    ssize_t n = call();
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) errors::throw_errno(what);
    // A plain EINTR loops and retries the call. A pending interrupt throws from here instead of
    // retrying.
    platform::check_interrupt();
  }
}

}  // namespace

std::string read_all(int fd, std::size_t limit) {
  std::string out;
  char buffer[1 << 16];
  while (out.size() < limit) {
    // Each read asks for at most 64 KiB and never more than remains under the limit. For limit
    // 100000 the first call asks for 65536 and the second for 34464.
    std::size_t want = std::min(sizeof buffer, limit - out.size());
    std::size_t n = transfer("read", [&] { return ::read(fd, buffer, want); });
    // A zero count is end of file, so the result can be shorter than the limit.
    if (n == 0) break;
    out.append(buffer, n);
  }
  return out;
}

std::size_t read_at(int fd, void* buffer, std::size_t size, long long offset) {
  std::size_t done = 0;
  auto* bytes = static_cast<char*>(buffer);
  while (done < size) {
    std::size_t n = transfer("pread", [&] {
      // The offset advances by the bytes already read, so a short pread resumes where it stopped.
      // pread leaves the descriptor's file position unchanged.
      return ::pread(fd, bytes + done, size - done, static_cast<off_t>(offset + static_cast<long long>(done)));
    });
    if (n == 0) break;
    done += n;
  }
  return done;
}

// Each partial count is cut from the front of data, so the next write sends only the bytes not yet
// written.
void write_all(int fd, std::string_view data) {
  while (!data.empty()) data.remove_prefix(transfer("write", [&] { return ::write(fd, data.data(), data.size()); }));
}

void sync(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) errors::throw_errno("fsync");
  }
}

void sync_dir(int dir_fd) {
  while (::fsync(dir_fd) != 0) {
    if (errno == EINVAL) return;
    if (errno != EINTR) errors::throw_errno("fsync directory");
  }
}

std::vector<std::string> list_dir(int dir_fd) {
  // readdir consumes its descriptor: it gets a copy.
  const int copy = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) errors::throw_errno("dup directory");
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    ::close(copy);
    errors::throw_errno("fdopendir");
  }
  ::rewinddir(dir);
  std::vector<std::string> names;
  // readdir returns null both at the end and on error. Clearing errno first is the only way to
  // tell the two apart afterwards.
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  // Saved before closedir, which may change errno.
  const int error = errno;
  ::closedir(dir);
  if (error != 0) throw errors::OsError(error, "readdir");
  // std::string compares bytes, so the order is the same whatever order the file system returns
  // entries in.
  std::sort(names.begin(), names.end());
  return names;
}

void sync_directory(const std::string& path) {
  int fd;
  while ((fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) < 0) {
    if (errno != EINTR) errors::throw_errno("open directory");
  }
  UniqueFd dir(fd);
  sync(dir.get());
  // An explicit close reports a failure that the destructor would swallow.
  dir.close();
}

}  // namespace vu::files
