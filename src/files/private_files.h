#pragma once
// The private-file primitives: the only way the system creates its data
// directory, opens sensitive files, takes inter-process locks and rewrites
// JSON files.
//
// Guarantees: nothing in the data directory is readable by other users
// (directories 0700, files 0600); no symbolic link planted in place of a
// sensitive file or of a private directory is followed; a JSON file is
// either wholly old or wholly new after a crash; processes that share the
// data directory exclude each other through flock(2) locks.
//
// Errors: errors::InvalidInput with the user's message for the refusals
// named below; errors::OsError (std::system_error) for operating-system
// failures; text::JsonDecodeError for unreadable JSON.
// Thread-safety: the functions hold no state; a FileLock belongs to the
// thread that made it.

#include <filesystem>

#include "files/file_descriptor.h"
#include "text/json_text.h"

namespace vu::files {

namespace fs = std::filesystem;

// Makes `path` (and missing parents) a directory with mode 0700; an existing
// directory is repaired to 0700. A symbolic link at `path` itself (also when
// written "link/" or "link/.") is refused with "数据目录不能是符号链接".
// Returns `path`.
const fs::path& private_dir(const fs::path& path);

// Opens `path` without following a symbolic link in its last component,
// creating it with mode 0600 when `flags` include O_CREAT. A file that is not
// a regular file owned by the current user is refused with
// "敏感文件必须是当前用户拥有的普通文件"; otherwise its mode is set to 0600.
// A symbolic link there fails with the operating system's error.
UniqueFd secure_open(const fs::path& path, int flags = 0);

// True when `path` itself (its last component) is a symbolic link.
bool is_link(const fs::path& path);

enum class LockWait { wait, no_wait };

// An exclusive flock(2) lock on a lock file, held for the object's lifetime.
// The lock belongs to the open file, so taking the same lock file twice in
// one process conflicts exactly as two processes do: a holder must never
// take its own lock again. With LockWait::no_wait a lock held elsewhere
// fails at once with errors::Busy "另一个进程正在操作，请稍后重试". Waiting has no time
// limit (an interrupt ends it with errors::Interrupted). The lock file stays.
class FileLock {
 public:
  explicit FileLock(const fs::path& path, LockWait wait = LockWait::wait);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  UniqueFd fd_;
};

// The parsed JSON of a file opened through secure_open. A missing file
// throws OsError(ENOENT), which callers use to fall back to defaults.
text::Json read_json(const fs::path& path);

// Replaces the file at `path` with `value` in the stored one-line JSON form,
// mode 0600, through a locked ".write-" temporary file, fsync of the file
// and of the directory, and an atomic rename. A symbolic link at `path` is
// refused with "敏感文件不能是符号链接". On failure the old content stays and
// the temporary file is removed.
void atomic_json(const fs::path& path, const text::Json& value);

// Prefix of the temporary files of atomic_json; cleanup recognises leftovers
// by it.
inline constexpr const char* kWriteTempPrefix = ".write-";

}  // namespace vu::files
