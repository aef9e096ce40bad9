/*
 * Formats a file's status as identity text and checks that a file's content stays the same across
 * a hash or a wait. `file_signature` formats device, inode, size and both status times.
 * `fingerprint` and `wait_stable` each read the status before and after their work and compare the
 * two with `same_content_identity`. Read failures become errors::InvalidInput carrying the user's
 * message.
 */
#include "video/file_identity.h"

#include <fcntl.h>
#include <unistd.h>

#include <memory>

#include "crypto/sha256.h"
#include "errors/errors.h"
#include "files/file_descriptor.h"
#include "files/paths.h"
#include "platform/interrupt.h"

namespace vu::video {

namespace {

using errors::InvalidInput;

// Size of one hash read: 1 << 20 = 1,048,576 bytes, so a 3 MiB file takes three reads plus a final
// read that returns zero.
constexpr std::size_t kBlock = 1 << 20;

// Compares only size, modification time and inode; the device and change time in the signature
// text are not consulted here.
bool same_content_identity(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && nanoseconds(a.st_mtim) == nanoseconds(b.st_mtim) && a.st_ino == b.st_ino;
}

}  // namespace

// Seconds scaled to nanoseconds plus the fraction, e.g. {tv_sec 2, tv_nsec 500} gives 2000000500.
long long nanoseconds(const struct timespec& t) { return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec; }

std::string file_signature(const struct stat& info) {
  return "(" + std::to_string(static_cast<unsigned long long>(info.st_dev)) + ", " +
         std::to_string(static_cast<unsigned long long>(info.st_ino)) + ", " +
         std::to_string(static_cast<long long>(info.st_size)) + ", " + std::to_string(nanoseconds(info.st_mtim)) +
         ", " + std::to_string(nanoseconds(info.st_ctim)) + ")";
}

std::string file_signature(const std::filesystem::path& path) {
  files::refuse_nul(path.native());
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) throw InvalidInput("上传文件无法读取");
  return file_signature(info);
}

Fingerprint fingerprint(const std::filesystem::path& path) {
  files::refuse_nul(path.native());
  struct stat before {}, after {};
  crypto::Sha256 hash;
  try {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) errors::throw_errno("open");
    files::UniqueFd file(fd);
    if (::stat(path.c_str(), &before) != 0) errors::throw_errno("stat");
    ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    std::unique_ptr<char[]> buffer(new char[kBlock]);
    long long offset = 0;
    while (true) {
      platform::check_interrupt();
      std::size_t n = files::read_at(file.get(), buffer.get(), kBlock, offset);
      // A zero-byte read marks the end, and the offset advances by the bytes actually read, so a
      // short read continues from the right place.
      if (n == 0) break;
      hash.update(buffer.get(), n);
      offset += static_cast<long long>(n);
    }
    if (::stat(path.c_str(), &after) != 0) errors::throw_errno("stat");
  } catch (const std::system_error&) {
    throw InvalidInput("视频文件无法读取，请检查路径和权限");
  }
  if (!same_content_identity(before, after)) throw InvalidInput("文件正在变化，请复制完成后重试");
  return Fingerprint{hash.hex_digest(), static_cast<std::uint64_t>(after.st_size)};
}

void wait_stable(const std::filesystem::path& path, double seconds) {
  // The range test is negated so that NaN, which fails both comparisons, is refused as well.
  if (!(seconds >= 0 && seconds <= 300)) throw InvalidInput("文件稳定等待时间必须在 0–300 秒之间");
  files::refuse_nul(path.native());
  struct stat before {}, after {};
  if (::stat(path.c_str(), &before) != 0) throw InvalidInput("视频文件不存在或无法读取");
  platform::interruptible_sleep(seconds);
  if (::stat(path.c_str(), &after) != 0) throw InvalidInput("视频文件不存在或无法读取");
  if (!same_content_identity(before, after)) throw InvalidInput("文件仍在复制，请完成后再次提交");
}

}  // namespace vu::video
