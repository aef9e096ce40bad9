/*
 * Checks the file identity helpers. file_signature gives a text of device, inode, size and
 * nanosecond modify and change times. fingerprint gives a SHA-256 and size and refuses a file that
 * grows while it is read. wait_stable checks its range and detects a copy still in progress.
 * User-facing failures are errors::InvalidInput, whose text message_of captures, while a path with
 * an embedded NUL raises LocalError.
 */
#include "video/file_identity.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <regex>
#include <thread>

#include "errors/errors.h"
#include "support/test_support.h"

namespace vu::video {
namespace {

using testing::TempDir;
using testing::write_file;

// Returns the InvalidInput text, or "<no error>" when f returns normally. Other exception types
// propagate and fail the test.
std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const errors::InvalidInput& e) {
    return e.what();
  }
  return "<no error>";
}

// Appends one byte, moving the size and modify time as a copy still running would. The write
// result is deliberately discarded.
void append_byte(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
  (void)!::write(fd, "x", 1);
  ::close(fd);
}

TEST(FileSignature, StableTextOfTheFiveNumbers) {
  TempDir tmp;
  write_file(tmp / "a.mp4", "12345");
  struct stat info {};
  ASSERT_EQ(::stat((tmp / "a.mp4").c_str(), &info), 0);
  const std::string sig = file_signature(tmp / "a.mp4");
  EXPECT_EQ(sig, file_signature(info));
  // The times are nanoseconds since the epoch, so they have at least ten digits; 5 is the size of
  // "12345".
  EXPECT_TRUE(std::regex_match(sig, std::regex(R"(\(\d+, \d+, 5, \d{10,}, \d{10,}\))"))) << sig;
  EXPECT_EQ(sig, "(" + std::to_string(info.st_dev) + ", " + std::to_string(info.st_ino) + ", 5, " +
                     std::to_string(info.st_mtim.tv_sec * 1000000000LL + info.st_mtim.tv_nsec) + ", " +
                     std::to_string(info.st_ctim.tv_sec * 1000000000LL + info.st_ctim.tv_nsec) + ")");
  // A mode change moves the status-change time, so the identity changes.
  ::usleep(10 * 1000);
  ::chmod((tmp / "a.mp4").c_str(), 0400);
  EXPECT_NE(file_signature(tmp / "a.mp4"), sig);
  EXPECT_EQ(message_of([&] { file_signature(tmp / "missing.mp4"); }), "上传文件无法读取");
}

TEST(Fingerprint, DigestAndSize) {
  TempDir tmp;
  write_file(tmp / "abc.mp4", "abc");
  auto fp = fingerprint(tmp / "abc.mp4");
  // The well-known SHA-256 digest of "abc".
  EXPECT_EQ(fp.sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(fp.size, 3u);

  // Several blocks, with a tail shorter than one.
  testing::make_sparse_file(tmp / "zeros.mp4", (3 << 20) + 17);
  // (3 << 20) + 17 = 3145745 bytes, so the 17-byte tail must be counted as well as the whole MiB
  // parts.
  EXPECT_EQ(fingerprint(tmp / "zeros.mp4").size, static_cast<std::uint64_t>((3 << 20) + 17));

  EXPECT_EQ(message_of([&] { fingerprint(tmp / "missing.mp4"); }), "视频文件无法读取，请检查路径和权限");
  // A directory gets the same message as a missing file.
  EXPECT_EQ(message_of([&] { fingerprint(tmp.path()); }), "视频文件无法读取，请检查路径和权限");
  // std::string("\0x", 2) appends a NUL and x, so the path cannot reach the system; both helpers
  // raise LocalError rather than InvalidInput.
  const std::string cut = (tmp / "abc.mp4").string() + std::string("\0x", 2);
  EXPECT_THROW(fingerprint(cut), errors::LocalError);
  EXPECT_THROW(file_signature(cut), errors::LocalError);
}

TEST(Fingerprint, FileGrowingWhileHashedIsRefused) {
  TempDir tmp;
  const auto path = tmp / "growing.mp4";
  // A 512 MiB sparse file, so the writer's append 20 ms in is expected to land while hashing still
  // runs.
  testing::make_sparse_file(path, 512LL << 20);
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    append_byte(path);
  });
  const std::string message = message_of([&] { fingerprint(path); });
  writer.join();
  EXPECT_EQ(message, "文件正在变化，请复制完成后重试");
}

TEST(WaitStable, RangeMissingAndChangingFiles) {
  TempDir tmp;
  write_file(tmp / "clip.mp4", "data");
  // The list holds a negative value, two values above 300 and NaN. 300.5 shows that the upper
  // bound is not rounded.
  for (double bad : {-1.0, 300.5, 301.0, std::nan("")})
    EXPECT_EQ(message_of([&] { wait_stable(tmp / "clip.mp4", bad); }), "文件稳定等待时间必须在 0–300 秒之间");
  // The range is checked before the file is looked at.
  EXPECT_EQ(message_of([&] { wait_stable(tmp / "missing.mp4", 301); }), "文件稳定等待时间必须在 0–300 秒之间");
  // With a zero wait the range passes, and the missing file is reported.
  EXPECT_EQ(message_of([&] { wait_stable(tmp / "missing.mp4", 0); }), "视频文件不存在或无法读取");
  EXPECT_NO_THROW(wait_stable(tmp / "clip.mp4", 0));

  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    append_byte(tmp / "clip.mp4");
  });
  // The 50 ms append falls inside the half-second wait, so the file is seen changing.
  const std::string message = message_of([&] { wait_stable(tmp / "clip.mp4", 0.5); });
  writer.join();
  EXPECT_EQ(message, "文件仍在复制，请完成后再次提交");
}

}  // namespace
}  // namespace vu::video
