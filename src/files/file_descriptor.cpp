#include "files/file_descriptor.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "errors/errors.h"
#include "platform/interrupt.h"

namespace vu::files {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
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
  int fd = release();
  // POSIX leaves the descriptor state unspecified after EINTR; on Linux it is
  // closed, so the call is never repeated.
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) errors::throw_errno("close");
}

std::string read_all(int fd, std::size_t limit) {
  std::string out;
  char buffer[1 << 16];
  while (out.size() < limit) {
    std::size_t want = std::min(sizeof buffer, limit - out.size());
    ssize_t n = ::read(fd, buffer, want);
    if (n < 0) {
      if (errno == EINTR) {
        platform::check_interrupt();
        continue;
      }
      errors::throw_errno("read");
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

std::size_t read_at(int fd, void* buffer, std::size_t size, long long offset) {
  std::size_t done = 0;
  auto* bytes = static_cast<char*>(buffer);
  while (done < size) {
    ssize_t n = ::pread(fd, bytes + done, size - done, static_cast<off_t>(offset + static_cast<long long>(done)));
    if (n < 0) {
      if (errno == EINTR) {
        platform::check_interrupt();
        continue;
      }
      errors::throw_errno("pread");
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) {
        platform::check_interrupt();
        continue;
      }
      errors::throw_errno("write");
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void sync(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) errors::throw_errno("fsync");
  }
}

void sync_directory(const std::string& path) {
  int fd;
  while ((fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) < 0) {
    if (errno != EINTR) errors::throw_errno("open directory");
  }
  UniqueFd dir(fd);
  sync(dir.get());
  dir.close();
}

}  // namespace vu::files
