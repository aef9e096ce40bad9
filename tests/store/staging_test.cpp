/*
 * Tests stage_video, which copies a source video into a staging directory, names the copy by the
 * SHA-256 hex of its content, and returns the digest and size. The results are checked on the file
 * system itself: directory listings, file modes, inode numbers and file contents. Refusals are
 * compared by message text through message_of. The tests cover a normal copy and re-staging of the
 * same content, each kind of refusal with what it leaves behind, and a source that grows while a
 * second thread appends to it during the copy.
 */
#include "store/staging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "crypto/sha256.h"
#include "errors/errors.h"
#include "store/store_fixture.h"
#include "support/test_support.h"

namespace vu::store {
namespace {

namespace fs = std::filesystem;

// Sorted so that comparisons against a fixed vector do not depend on directory iteration order;
// any leftover temporary file would show up as an extra name.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

using testing_support::message_of;

TEST(StageVideo, CopiesUnderContentNameReadOnly) {
  testing::TempDir tmp;
  testing::write_file(tmp / "clip.mp4", "video content");
  const std::string digest = crypto::sha256_hex("video content");
  auto staged = stage_video(tmp / "clip.mp4", tmp / "staging");
  EXPECT_EQ(staged.sha256, digest);
  // "video content" is 13 bytes.
  EXPECT_EQ(staged.size, 13u);
  EXPECT_EQ(names_in(tmp / "staging"), std::vector<std::string>{digest});
  EXPECT_EQ(testing::read_file(tmp / "staging" / digest), "video content");
  // The staged copy is owner read-only and the staging directory it created is owner-only.
  EXPECT_EQ(testing::file_mode(tmp / "staging" / digest), 0400u);
  EXPECT_EQ(testing::file_mode(tmp / "staging"), 0700u);

  // The same content again keeps the existing file and leaves no temporary.
  testing::write_file(tmp / "copy.mov", "video content");
  // The inode is taken before re-staging; the same inode afterwards shows the existing file was
  // kept rather than replaced.
  struct stat first {};
  ::stat((tmp / "staging" / digest).c_str(), &first);
  EXPECT_EQ(stage_video(tmp / "copy.mov", tmp / "staging").sha256, digest);
  struct stat second {};
  ::stat((tmp / "staging" / digest).c_str(), &second);
  EXPECT_EQ(first.st_ino, second.st_ino);
  EXPECT_EQ(names_in(tmp / "staging"), std::vector<std::string>{digest});

  // Several blocks.
  testing::make_sparse_file(tmp / "big.mp4", (5 << 20) + 3);
  // The sparse source is 5 MiB plus 3 bytes (5,242,883), so the copy spans several blocks and ends
  // in a partial one.
  EXPECT_EQ(stage_video(tmp / "big.mp4", tmp / "staging").size, static_cast<std::uint64_t>((5 << 20) + 3));
}

TEST(StageVideo, RefusalsLeaveOnlyWhatWasThere) {
  testing::TempDir tmp;
  testing::write_file(tmp / "clip.mp4", "abc");
  const std::string digest = crypto::sha256_hex("abc");
  // Anything other than a regular file at the content name is refused.
  fs::create_directories(tmp / "staging" / digest);  // a directory squats on the content name
  EXPECT_EQ(message_of([&] { stage_video(tmp / "clip.mp4", tmp / "staging"); }),
            "暂存目录内存在非法文件，请检查数据目录");
  fs::remove(tmp / "staging" / digest);
  testing::write_file(tmp / "target", "other");
  // A symlink at the content name is refused too, and its target is not written through.
  fs::create_symlink(tmp / "target", tmp / "staging" / digest);
  EXPECT_EQ(message_of([&] { stage_video(tmp / "clip.mp4", tmp / "staging"); }),
            "暂存目录内存在非法文件，请检查数据目录");
  EXPECT_EQ(testing::read_file(tmp / "target"), "other");
  EXPECT_EQ(names_in(tmp / "staging"), std::vector<std::string>{digest});
  fs::remove(tmp / "staging" / digest);

  // 500 MiB with 1.4 GiB free: refused before anything is written.
  testing::make_sparse_file(tmp / "large.mp4", 500LL << 20);
  // The injected probe reports free space in place of the real disk.
  auto little_room = [](const fs::path&) -> std::uint64_t { return 1400ULL << 20; };
  EXPECT_EQ(message_of([&] { stage_video(tmp / "large.mp4", tmp / "staging", little_room); }),
            "磁盘空间不足：需容纳视频副本并至少保留1 GiB；请先清理暂存或使用监控目录移动方式");
  // Room reported as 500 MiB plus kStagingReserve is accepted for the small clip.
  auto enough = [](const fs::path&) -> std::uint64_t { return (500ULL << 20) + kStagingReserve; };
  EXPECT_NO_THROW(stage_video(tmp / "clip.mp4", tmp / "staging", enough));
  // A probe that throws is turned into the refusal message instead of propagating the
  // system_error.
  auto broken = [](const fs::path&) -> std::uint64_t { throw std::system_error(EIO, std::generic_category()); };
  EXPECT_EQ(message_of([&] { stage_video(tmp / "clip.mp4", tmp / "staging", broken); }), "无法检查磁盘剩余空间");
  // A nonexistent source gives the same message as a failing probe.
  EXPECT_EQ(message_of([&] { stage_video(tmp / "missing.mp4", tmp / "staging"); }), "无法检查磁盘剩余空间");

  testing::write_file(tmp / "empty.mp4", "");
  // An empty source is refused with the incomplete-copy message.
  EXPECT_EQ(message_of([&] { stage_video(tmp / "empty.mp4", tmp / "staging"); }), "未能创建完整视频暂存副本");

  // A source that fails while being read: the OS error propagates.
  fs::create_directory(tmp / "folder.mp4");
  // A directory is opened as the source, so reading fails and the raw system_error escapes
  // untranslated.
  EXPECT_THROW(stage_video(tmp / "folder.mp4", tmp / "staging"), std::system_error);
  EXPECT_EQ(names_in(tmp / "staging"), std::vector<std::string>{digest});  // no ".stage-" left
}

TEST(StageVideo, SourceChangingDuringCopyIsRefused) {
  testing::TempDir tmp;
  testing::make_sparse_file(tmp / "growing.mp4", 512LL << 20);
  // After 20 ms the writer appends one byte to the 512 MiB source, while the copy is still
  // running.
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    int fd = ::open((tmp / "growing.mp4").c_str(), O_WRONLY | O_APPEND);
    (void)!::write(fd, "x", 1);
    ::close(fd);
  });
  const auto message = message_of([&] { stage_video(tmp / "growing.mp4", tmp / "staging"); });
  writer.join();
  EXPECT_EQ(message, "文件在暂存期间变化，请复制完成后再提交");
  // The staging directory exists but holds nothing, not even a partial copy.
  EXPECT_TRUE(names_in(tmp / "staging").empty());
}

}  // namespace
}  // namespace vu::store
