/*
 * Creates and checks the system's private files and directories. private_dir builds the directory
 * chain and forces mode 0700 on the last directory. secure_open refuses a final symbolic link and
 * a file that is not regular or not owned by the caller, and sets mode 0600. FileLock takes an
 * flock on a file opened that way. atomic_json writes a locked temporary file in the target's
 * directory and renames it over the target. FileLock and atomic_json call private_dir on the
 * parent first, so both the lock file and the JSON target sit in a 0700 directory.
 */
#include "files/private_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "errors/errors.h"
#include "files/paths.h"
#include "platform/interrupt.h"

namespace vu::files {

namespace {

void make_directory(const fs::path& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) == 0) return;
  int error = errno;
  struct stat info {};
  // An existing path is accepted only when it is a directory. A plain file there still throws with
  // EEXIST.
  if (error == EEXIST && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return;
  throw errors::OsError(error, "mkdir");
}

void make_parents(const fs::path& path) {
  fs::path parent = path.parent_path();
  // Recursion stops once the parent is empty or equals the path itself, as at "/".
  if (parent.empty() || parent == path) return;
  struct stat info {};
  // The first existing ancestor ends the recursion. Missing parents are created top-down with 0777
  // less the umask; only the final directory gets 0700.
  if (::stat(parent.c_str(), &info) == 0) return;
  make_parents(parent);
  make_directory(parent, 0777);
}

// Removes the temporary file unless it was renamed into place.
class TempFileGuard {
 public:
  explicit TempFileGuard(std::string path) : path_(std::move(path)) {}
  ~TempFileGuard() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  // Called only after rename succeeded. Clearing the path makes the destructor skip the unlink.
  void committed() { path_.clear(); }

 private:
  std::string path_;
};

}  // namespace

bool is_link(const fs::path& path) {
  struct stat info {};
  // lstat does not follow the link. A missing path, or any lstat failure, counts as not a link.
  return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

const fs::path& private_dir(const fs::path& path) {
  refuse_nul(path.native());
  // "link/" and "link/." name the link's target, so a trailing separator
  // or dot would let a link pass the test below and every call after it.
  std::string bare = path.native();
  while (true) {
    // "data/./" becomes "data/." and then "data". A bare "/" is kept as it is.
    if (bare.size() > 1 && bare.back() == '/') bare.pop_back();
    else if (bare.size() > 2 && bare.ends_with("/.")) bare.resize(bare.size() - 2);
    else break;
  }
  if (is_link(bare)) throw errors::InvalidInput("数据目录不能是符号链接");
  make_parents(bare);
  make_directory(bare, 0700);
  // If a link replaced the directory after the is_link check, O_NOFOLLOW makes this open fail with
  // ELOOP.
  int fd = ::open(bare.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) throw errors::InvalidInput("数据目录不能是符号链接");
    errors::throw_errno("open directory");
  }
  UniqueFd dir(fd);
  // Runs on every call, so an existing directory with looser bits is narrowed to 0700.
  if (::fchmod(dir.get(), 0700) != 0) errors::throw_errno("chmod directory");
  // Returns the argument as given, not the trimmed text. The descriptor closes when dir goes out
  // of scope.
  return path;
}

UniqueFd secure_open(const fs::path& path, int flags) {
  refuse_nul(path.native());
  // O_NONBLOCK keeps a planted FIFO from hanging the open; it is cleared
  // again once the file is known to be a regular file.
  const bool caller_nonblock = (flags & O_NONBLOCK) != 0;
  int fd;
  // O_NOFOLLOW refuses a link in the last component. Mode 0600 applies only when O_CREAT actually
  // creates the file.
  while ((fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600)) < 0) {
    if (errno != EINTR) errors::throw_errno("open");
    platform::check_interrupt();
  }
  UniqueFd file(fd);
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) errors::throw_errno("fstat");
  // The check uses fstat on the opened descriptor, so it tests the very file that will be read or
  // written.
  if (!S_ISREG(info.st_mode) || info.st_uid != ::getuid())
    throw errors::InvalidInput("敏感文件必须是当前用户拥有的普通文件");
  if (!caller_nonblock) {
    int status = ::fcntl(file.get(), F_GETFL);
    if (status < 0 || ::fcntl(file.get(), F_SETFL, status & ~O_NONBLOCK) != 0) errors::throw_errno("fcntl");
  }
  // Masking with 07777 includes the setuid, setgid and sticky bits, so any extra bit also triggers
  // the chmod.
  if ((info.st_mode & 07777) != 0600 && ::fchmod(file.get(), 0600) != 0) errors::throw_errno("fchmod");
  return file;
}

FileLock::FileLock(const fs::path& path, LockWait wait) {
  // A bare file name locks in the working directory, which is then made private too.
  private_dir(path.parent_path().empty() ? fs::path(".") : path.parent_path());
  fd_ = secure_open(path, O_RDWR | O_CREAT);
  const int operation = LOCK_EX | (wait == LockWait::no_wait ? LOCK_NB : 0);
  while (::flock(fd_.get(), operation) != 0) {
    // Only the no_wait mode can see EWOULDBLOCK, since without LOCK_NB the call blocks instead.
    if (errno == EWOULDBLOCK && wait == LockWait::no_wait) throw errors::Busy("另一个进程正在操作，请稍后重试");
    if (errno != EINTR) errors::throw_errno("flock");
    platform::check_interrupt();
  }
}

FileLock::~FileLock() {
  // If the constructor throws, this body does not run; closing the member fd_ then releases any
  // lock.
  if (fd_) ::flock(fd_.get(), LOCK_UN);
}

text::Json read_json(const fs::path& path) {
  UniqueFd file = secure_open(path, O_RDONLY);
  // The whole file is read into memory with no size limit.
  const std::string content = read_all(file.get());
  return text::parse_json(content);
}

void atomic_json(const fs::path& path, const text::Json& value) {
  refuse_nul(path.native());
  const fs::path parent = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  private_dir(parent);
  if (is_link(path)) throw errors::InvalidInput("敏感文件不能是符号链接");

  // mkostemp rewrites the trailing X characters in place, so temp_name then holds the real name
  // that the guard and rename use.
  std::string temp_name = (parent / (std::string(kWriteTempPrefix) + "XXXXXX")).string();
  int fd = ::mkostemp(temp_name.data(), O_CLOEXEC);
  if (fd < 0) errors::throw_errno("mkostemp");
  UniqueFd temp(fd);
  // Declared after temp, so on an exception the file is unlinked before the descriptor closes.
  TempFileGuard guard(temp_name);

  // Cleanup removes a stale ".write-" file only when it can take this lock,
  // so a file being written is never removed under its writer.
  while (::flock(temp.get(), LOCK_EX) != 0) {
    if (errno != EINTR) errors::throw_errno("flock");
    platform::check_interrupt();
  }
  if (::fchmod(temp.get(), 0600) != 0) errors::throw_errno("fchmod");
  write_all(temp.get(), text::to_stored_text(value));
  // The data is flushed before the rename, so after a crash the target name never points at
  // unwritten content. close then surfaces any deferred write error.
  sync(temp.get());
  temp.close();

  // The temporary file is in the target's directory, so rename replaces the target in one step on
  // one file system.
  if (::rename(temp_name.c_str(), path.c_str()) != 0) errors::throw_errno("rename");
  guard.committed();
  // This makes the rename itself durable. If it throws, the new content is already in place.
  sync_directory(parent.string());
}

}  // namespace vu::files
