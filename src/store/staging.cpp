#include "store/staging.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "crypto/sha256.h"
#include "errors/errors.h"
#include "files/file_descriptor.h"
#include "files/paths.h"
#include "files/private_files.h"
#include "platform/interrupt.h"
#include "video/file_identity.h"

namespace vu::store {

namespace {

using errors::InvalidInput;

constexpr std::size_t kBlock = 1 << 20;

bool same_file_state(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && video::nanoseconds(a.st_mtim) == video::nanoseconds(b.st_mtim) &&
         a.st_ino == b.st_ino && a.st_dev == b.st_dev;
}

class TempRemover {
 public:
  explicit TempRemover(std::string path) : path_(std::move(path)) {}
  ~TempRemover() { ::unlink(path_.c_str()); }

 private:
  std::string path_;
};

// Hashes the blocks of a copy on a second thread while the copying thread
// writes them, so that the digest costs no extra time on a two-core machine.
// The copier fills `kSlots` buffers in turn; a buffer is reused only after the
// hasher has consumed it. All state below is guarded by `mutex_`.
class OverlappedHash {
 public:
  static constexpr std::size_t kSlots = 4;

  OverlappedHash() : thread_([this] { run(); }) {
    for (auto& slot : slots_) slot.reset(new char[kBlock]);
  }
  ~OverlappedHash() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  // The buffer for the next block, once the hasher is done with it.
  char* next_buffer() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return hashed_ + kSlots > produced_ || failure_; });
    if (failure_) std::rethrow_exception(failure_);
    return slots_[produced_ % kSlots].get();
  }
  // Hands the buffer of next_buffer() over with `size` bytes in it.
  void publish(std::size_t size) {
    {
      std::lock_guard lock(mutex_);
      sizes_[produced_ % kSlots] = size;
      ++produced_;
    }
    changed_.notify_all();
  }
  std::string digest() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return hashed_ == produced_ || failure_; });
    if (failure_) std::rethrow_exception(failure_);
    return hash_.hex_digest();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    while (true) {
      changed_.wait(lock, [&] { return stopping_ || hashed_ < produced_; });
      if (hashed_ == produced_) return;  // stopping, nothing left
      const std::size_t slot = hashed_ % kSlots;
      lock.unlock();
      std::exception_ptr failure;
      try {
        hash_.update(slots_[slot].get(), sizes_[slot]);
      } catch (...) {
        failure = std::current_exception();
      }
      lock.lock();
      if (failure) failure_ = failure;
      ++hashed_;
      changed_.notify_all();
      if (failure_) return;
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::unique_ptr<char[]> slots_[kSlots];
  std::size_t sizes_[kSlots] = {};
  std::uint64_t produced_ = 0;  // blocks handed over
  std::uint64_t hashed_ = 0;    // blocks consumed by the hasher
  bool stopping_ = false;
  std::exception_ptr failure_;
  crypto::Sha256 hash_;  // used only by the hasher thread until digest()
  std::thread thread_;   // last: starts after everything above exists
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

  OverlappedHash hash;
  std::uint64_t copied = 0;
  while (true) {
    platform::check_interrupt();
    char* buffer = hash.next_buffer();
    std::size_t n = files::read_at(input.get(), buffer, kBlock, static_cast<long long>(copied));
    if (n == 0) break;
    hash.publish(n);
    files::write_all(copy.get(), std::string_view(buffer, n));
#ifdef __linux__
    // Start writing this block to disk now, so that the fsync below does not
    // wait for the whole file while the hash was the slower part.
    ::sync_file_range(copy.get(), static_cast<off_t>(copied), static_cast<off_t>(n), SYNC_FILE_RANGE_WRITE);
#endif
    copied += n;
  }
  const std::string digest = hash.digest();

  if (::fstat(input.get(), &after) != 0) errors::throw_errno("fstat");
  if (::stat(source.c_str(), &current) != 0 || !same_file_state(before, after) || !same_file_state(before, current))
    throw InvalidInput("文件在暂存期间变化，请复制完成后再提交");
  if (copied != static_cast<std::uint64_t>(before.st_size) || copied == 0)
    throw InvalidInput("未能创建完整视频暂存副本");

  if (::fchmod(copy.get(), 0400) != 0) errors::throw_errno("fchmod");
  files::sync(copy.get());
  copy.close();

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
