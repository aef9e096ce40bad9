/*
 * Tests the private file helpers against a real temporary directory. private_dir creates or
 * narrows directories to 0700 and refuses links and non-directories. secure_open opens only
 * regular files the current user owns and narrows them to 0600. FileLock gives an exclusive
 * per-file lock, checked within one process and across forked processes. atomic_json and read_json
 * write and read JSON through a temporary file, and each failure case checks that no temporary is
 * left behind. Cross-process cases hand off through pipes so the parent acts only while the child
 * holds the lock, and checks that change process-wide limits run in a child.
 */
#include "files/private_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "errors/errors.h"
#include "support/test_support.h"

namespace vu::files {
namespace {

using testing::file_mode;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Returns true when any entry directly in dir has a name starting with kWriteTempPrefix. rfind
// with position 0 can only match at the start, so it works as a starts-with test. Subdirectories
// are not searched.
bool has_write_leftover(const fs::path& dir) {
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.path().filename().string().rfind(kWriteTempPrefix, 0) == 0) return true;
  return false;
}

TEST(PrivateDir, CreatesAndRepairsModes) {
  TempDir tmp;
  const fs::path nested = tmp / "a/b/home";
  // private_dir returns the path it was given and also creates the missing parents a and b, not
  // only home.
  EXPECT_EQ(private_dir(nested), nested);
  EXPECT_EQ(file_mode(nested), 0700u);

  const fs::path wide = tmp / "wide";
  fs::create_directory(wide);
  ::chmod(wide.c_str(), 0755);
  // An existing directory with wider permissions is narrowed to 0700, not refused.
  private_dir(wide);
  EXPECT_EQ(file_mode(wide), 0700u);
}

TEST(PrivateDir, RefusesSymbolicLinkAndNonDirectory) {
  TempDir tmp;
  fs::create_directory(tmp / "real");
  ::chmod((tmp / "real").c_str(), 0755);
  // The link's target is a 0755 directory, so a followed link would show up as the target's mode
  // changing to 0700.
  fs::create_directory_symlink(tmp / "real", tmp / "link");
  try {
    private_dir(tmp / "link");
    FAIL() << "symbolic link accepted";
  } catch (const errors::InvalidInput& e) {
    EXPECT_STREQ(e.what(), "数据目录不能是符号链接");
  }
  EXPECT_EQ(file_mode(tmp / "real"), 0755u);  // the link's target is left alone

  write_file(tmp / "file", "x");
  // A regular file where a directory is expected fails with a system error rather than
  // InvalidInput.
  EXPECT_THROW(private_dir(tmp / "file"), std::system_error);
}

TEST(SecureOpen, RepairsModeOfOwnRegularFile) {
  TempDir tmp;
  write_file(tmp / "token.json", "{}", 0644);
  // The default flags open an existing file, and the 0644 file is narrowed to 0600.
  UniqueFd fd = secure_open(tmp / "token.json");
  EXPECT_TRUE(fd);
  EXPECT_EQ(file_mode(tmp / "token.json"), 0600u);

  // With O_CREAT a missing file is created, and it also ends up 0600.
  UniqueFd created = secure_open(tmp / "new.lock", O_RDWR | O_CREAT);
  EXPECT_EQ(file_mode(tmp / "new.lock"), 0600u);
}

TEST(SecureOpen, RefusesLinksSpecialFilesAndForeignOwners) {
  TempDir tmp;
  write_file(tmp / "target", "secret", 0644);
  fs::create_symlink(tmp / "target", tmp / "youtube_main.json");
  // A symbolic link at the path fails with a system error here, unlike the InvalidInput that
  // private_dir raises for a linked directory.
  EXPECT_THROW(secure_open(tmp / "youtube_main.json"), std::system_error);
  EXPECT_EQ(file_mode(tmp / "target"), 0644u);  // not followed, not repaired

  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  try {
    secure_open(tmp / "fifo");  // must not hang waiting for a writer
    FAIL() << "fifo accepted";
  } catch (const errors::InvalidInput& e) {
    EXPECT_STREQ(e.what(), "敏感文件必须是当前用户拥有的普通文件");
  }
  fs::create_directory(tmp / "dir");
  // A directory is refused with the same InvalidInput type as the fifo.
  EXPECT_THROW(secure_open(tmp / "dir"), errors::InvalidInput);

  // Only root can give a file to another uid, so the foreign-owner case runs only when the test
  // runs as uid 0.
  if (::getuid() == 0) {
    write_file(tmp / "foreign", "x", 0600);
    ASSERT_EQ(::chown((tmp / "foreign").c_str(), 65534, 65534), 0);
    EXPECT_THROW(secure_open(tmp / "foreign"), errors::InvalidInput);
  }
}

TEST(FileLock, NonWaitingLockAcrossProcesses) {
  TempDir tmp;
  const fs::path lock = tmp / "worker.lock";
  // ready tells the parent that the child holds the lock, and release tells the child to drop it.
  // The second attempt therefore happens only while the lock is held.
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  // The child reports each failure as its own exit status: 3 if it cannot signal ready, 4 if the
  // release read fails, 5 if taking the lock throws. 0 means it held the lock and left its scope.
  if (holder == 0) {
    int status = 0;
    try {
      FileLock held(lock, LockWait::no_wait);
      char byte = 1;
      if (::write(ready[1], &byte, 1) != 1) status = 3;
      if (::read(release[0], &byte, 1) != 1) status = 4;
    } catch (...) {
      status = 5;
    }
    ::_exit(status);
  }
  char byte = 0;
  // Blocks until the child has taken the lock.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);

  // Another process fails at once while the holder keeps its scope.
  int second = testing::run_in_child([&] {
    try {
      FileLock attempt(lock, LockWait::no_wait);
      return 1;
    } catch (const errors::Busy& e) {
      // The child exits 0 only for Busy with the expected message. It exits 2 for another message
      // and 1 if the lock was granted.
      return std::string(e.what()) == "另一个进程正在操作，请稍后重试" ? 0 : 2;
    }
  });
  EXPECT_EQ(second, 0);

  // Lets the holder leave the scope of its FileLock before it exits.
  ASSERT_EQ(::write(release[1], &byte, 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(holder, &status, 0), holder);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);

  // Free again once the holder's scope ended; the lock file stays.
  EXPECT_NO_THROW(FileLock again(lock, LockWait::no_wait));
  // Releasing the lock does not delete the lock file, and the file keeps mode 0600.
  EXPECT_TRUE(fs::exists(lock));
  EXPECT_EQ(file_mode(lock), 0600u);
}

TEST(FileLock, SameLockTwiceInOneProcessConflicts) {
  TempDir tmp;
  FileLock outer(tmp / "worker.lock", LockWait::no_wait);
  // A second FileLock on the same path in the same process is Busy while the first one lives, so
  // locks do not nest.
  EXPECT_THROW(FileLock inner(tmp / "worker.lock", LockWait::no_wait), errors::Busy);
  // A different lock file is independent.
  EXPECT_NO_THROW(FileLock other(tmp / "storage.lock", LockWait::no_wait));
}

TEST(FileLock, WaitingLockWaitsForTheHolder) {
  TempDir tmp;
  const fs::path lock = tmp / "config.lock";
  const fs::path marker = tmp / "marker";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    // Constructed without LockWait::no_wait, this is the waiting kind of lock.
    FileLock held(lock);
    char byte = 1;
    (void)!::write(ready[1], &byte, 1);
    ::usleep(200 * 1000);
    // The marker is written only after holding the lock for 200 ms. The parent can therefore see
    // it right after its own lock returns only if that lock waited for the child to exit.
    write_file(marker, "holder was here");
    ::_exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  {
    FileLock waited(lock);  // returns only after the holder's scope ended
    EXPECT_EQ(read_file(marker), "holder was here");
  }
  ::waitpid(holder, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST(AtomicJson, WritesStoredFormPrivately) {
  TempDir tmp;
  const fs::path target = tmp / "home/config.json";
  text::Json value = {{"title", "中文标题"}, {"n", 1.5}, {"list", {1, 2}}};
  atomic_json(target, value);
  // The stored form uses ", " and ": " separators, keeps the non-ASCII text unescaped, and keeps
  // keys in the order the object was built.
  EXPECT_EQ(read_file(target), R"({"title": "中文标题", "n": 1.5, "list": [1, 2]})");
  EXPECT_EQ(file_mode(target), 0600u);
  // The missing parent home is created as a 0700 directory.
  EXPECT_EQ(file_mode(tmp / "home"), 0700u);
  EXPECT_FALSE(has_write_leftover(tmp / "home"));
  // Reading the file back gives a value equal to the one written.
  EXPECT_EQ(read_json(target), value);

  // An empty array is stored as [] and replaces the previous object entirely.
  atomic_json(target, text::Json::array());
  EXPECT_EQ(read_file(target), "[]");
}

TEST(AtomicJson, RefusesSymbolicLinkTarget) {
  TempDir tmp;
  write_file(tmp / "elsewhere.json", "old", 0644);
  fs::create_symlink(tmp / "elsewhere.json", tmp / "notify.json");
  try {
    // The target path is a symbolic link, so the write must not go through it.
    atomic_json(tmp / "notify.json", {{"a", 1}});
    FAIL() << "symbolic link followed";
  } catch (const errors::InvalidInput& e) {
    EXPECT_STREQ(e.what(), "敏感文件不能是符号链接");
  }
  // The file the link points at keeps its old content, and no temporary file is left next to the
  // link.
  EXPECT_EQ(read_file(tmp / "elsewhere.json"), "old");
  EXPECT_FALSE(has_write_leftover(tmp.path()));
}

TEST(AtomicJson, FailuresKeepOldContentAndRemoveTemporary) {
  TempDir tmp;
  const fs::path target = tmp / "templates.json";
  write_file(target, "{\"old\": true}", 0600);

  // A value that cannot be written (not UTF-8) fails mid-write.
  EXPECT_THROW(atomic_json(target, text::Json("\xff")), errors::LocalError);
  // After the failed encoding, the target still holds its old content and no temporary file
  // remains.
  EXPECT_EQ(read_file(target), "{\"old\": true}");
  EXPECT_FALSE(has_write_leftover(tmp.path()));

  // A real write failure: the file-size limit makes write(2) fail with EFBIG.
  int status = testing::run_in_child([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    // A 16-byte file-size limit lets the 4096-character value start writing but makes write(2)
    // fail. SIGXFSZ is ignored first so the process gets EFBIG instead of being killed. Both
    // settings apply only inside the child.
    rlimit limit{16, 16};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    try {
      atomic_json(target, text::Json(std::string(4096, 'x')));
      return 1;
    } catch (const std::system_error& e) {
      // The child exits 0 only if the system_error carries EFBIG.
      return e.code().value() == EFBIG ? 0 : 2;
    }
  });
  EXPECT_EQ(status, 0);
  // The write failed in the child, yet the parent still reads the old content and finds no
  // temporary file.
  EXPECT_EQ(read_file(target), "{\"old\": true}");
  EXPECT_FALSE(has_write_leftover(tmp.path()));

  // A rename failure: the target is a directory.
  fs::create_directory(tmp / "storage-settings.json");
  // Renaming a file onto an existing directory fails with a system error, and the temporary file
  // is still removed.
  EXPECT_THROW(atomic_json(tmp / "storage-settings.json", {{"a", 1}}), std::system_error);
  EXPECT_FALSE(has_write_leftover(tmp.path()));
}

TEST(ReadJson, MissingInvalidAndModeRepair) {
  TempDir tmp;
  try {
    read_json(tmp / "missing.json");
    FAIL();
  } catch (const std::system_error& e) {
    // A missing file surfaces as a system_error with ENOENT, not as a decode error.
    EXPECT_EQ(e.code().value(), ENOENT);
  }
  write_file(tmp / "bad.json", "{not json", 0644);
  EXPECT_THROW(read_json(tmp / "bad.json"), text::JsonDecodeError);
  // The 0644 file is narrowed to 0600 even though its content then fails to parse.
  EXPECT_EQ(file_mode(tmp / "bad.json"), 0600u);
}

}  // namespace
}  // namespace vu::files
