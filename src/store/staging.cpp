#include "store/staging.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <memory>

#include "crypto/sha256.h"
#include "errors/errors.h"
#include "files/file_descriptor.h"
#include "files/paths.h"
#include "files/private_files.h"
#include "platform/interrupt.h"

namespace vu::store {

namespace {

using errors::InvalidInput;

constexpr std::size_t kBlock = 1 << 20;

long long nanoseconds(const struct timespec& t) {
  return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

bool same_file_state(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && nanoseconds(a.st_mtim) == nanoseconds(b.st_mtim) && a.st_ino == b.st_ino &&
         a.st_dev == b.st_dev;
}

class TempRemover {
 public:
  explicit TempRemover(std::string path) : path_(std::move(path)) {}
  ~TempRemover() { ::unlink(path_.c_str()); }

 private:
  std::string path_;
};

}  // namespace

std::uint64_t free_space(const std::filesystem::path& directory) {
  struct statvfs info {};
  if (::statvfs(directory.c_str(), &info) != 0) errors::throw_errno("statvfs");
  return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

StagedContent stage_video(const std::filesystem::path& source, const std::filesystem::path& directory,
                          const FreeSpaceProbe& probe) {
  files::refuse_nul(source.native());
  files::private_dir(directory);

  std::uint64_t size = 0, available = 0;
  try {
    struct stat info {};
    if (::stat(source.c_str(), &info) != 0) errors::throw_errno("stat");
    size = static_cast<std::uint64_t>(info.st_size);
    available = probe(directory);
  } catch (const std::system_error&) {
    throw InvalidInput("无法检查磁盘剩余空间");
  }
  if (available < size + kStagingReserve)
    throw InvalidInput("磁盘空间不足：需容纳视频副本并至少保留1 GiB；请先清理暂存或使用监控目录移动方式");

  std::string temp_name = (directory / (std::string(kStageTempPrefix) + "XXXXXX")).string();
  int temp_fd = ::mkostemp(temp_name.data(), O_CLOEXEC);
  if (temp_fd < 0) errors::throw_errno("mkostemp");
  files::UniqueFd copy(temp_fd);
  TempRemover remover(temp_name);
  // Cleanup removes a stale ".stage-" file only when it can take this lock.
  while (::flock(copy.get(), LOCK_EX) != 0) {
    if (errno != EINTR) errors::throw_errno("flock");
    platform::check_interrupt();
  }

  int source_fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (source_fd < 0) errors::throw_errno("open source");
  files::UniqueFd input(source_fd);
  struct stat before {}, after {}, current {};
  if (::fstat(input.get(), &before) != 0) errors::throw_errno("fstat");
  ::posix_fadvise(input.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

  crypto::Sha256 hash;
  std::unique_ptr<char[]> buffer(new char[kBlock]);
  std::uint64_t copied = 0;
  while (true) {
    platform::check_interrupt();
    std::size_t n = files::read_at(input.get(), buffer.get(), kBlock, static_cast<long long>(copied));
    if (n == 0) break;
    hash.update(buffer.get(), n);
    files::write_all(copy.get(), std::string_view(buffer.get(), n));
    copied += n;
  }

  if (::fstat(input.get(), &after) != 0) errors::throw_errno("fstat");
  if (::stat(source.c_str(), &current) != 0 || !same_file_state(before, after) || !same_file_state(before, current))
    throw InvalidInput("文件在暂存期间变化，请复制完成后再提交");
  if (copied != static_cast<std::uint64_t>(before.st_size) || copied == 0)
    throw InvalidInput("未能创建完整视频暂存副本");

  if (::fchmod(copy.get(), 0400) != 0) errors::throw_errno("fchmod");
  files::sync(copy.get());
  copy.close();

  const std::string digest = hash.hex_digest();
  const auto content_name = directory / digest;
  if (::link(temp_name.c_str(), content_name.c_str()) != 0) {
    if (errno != EEXIST) errors::throw_errno("link");
    struct stat existing {};
    if (::lstat(content_name.c_str(), &existing) != 0 || !S_ISREG(existing.st_mode))
      throw InvalidInput("暂存目录内存在非法文件，请检查数据目录");
    // The same content is already staged; the new copy goes.
  }
  files::sync_directory(directory.string());
  return {digest, copied};
}

}  // namespace vu::store
