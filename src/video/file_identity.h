#pragma once
// How the system recognises that a file changed under it.
//
// `file_signature` is the identity text stored in a task's `snapshot_sig`
// and compared for equality with a fresh one, so its format is fixed:
// "(device, inode, size, mtime_ns, ctime_ns)".
// Errors: errors::InvalidInput with the user's message; an interrupt during
// a wait or a hash throws errors::Interrupted.
// Thread-safety: pure functions (they read files).

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace vu::video {

// A status time in nanoseconds.
long long nanoseconds(const struct timespec& time);

// Reads the status following symbolic links; a failure gives "上传文件无法读取".
std::string file_signature(const std::filesystem::path& path);
std::string file_signature(const struct stat& info);

struct Fingerprint {
  std::string sha256;  // 64 lowercase hexadecimal digits
  std::uint64_t size = 0;
};

// SHA-256 of the whole file read in 1 MiB blocks, with the path's status
// read before and after: a change of size, modification time or inode gives
// "文件正在变化，请复制完成后重试"; a file that cannot be read gives
// "视频文件无法读取，请检查路径和权限".
Fingerprint fingerprint(const std::filesystem::path& path);

// Reads the path's status, sleeps `seconds` (0 to 300), reads it again; a
// change of size, modification time or inode gives "文件仍在复制，请完成后再次提交".
void wait_stable(const std::filesystem::path& path, double seconds = 5);

}  // namespace vu::video
