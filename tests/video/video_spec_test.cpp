/*
 * Checks VideoSpec::validated, which turns raw Json fields into normalised metadata or raises
 * InvalidInput with one message per rule. The fixture writes a video, a cover and an SRT file into
 * a canonical temporary directory. A fake clock fixed at kNow decides what counts as a future
 * publish time. One table test applies a single change to a minimal valid spec and compares the
 * message. The other tests check key order, canonical paths, file hashes, defaults and MIME types
 * in the metadata.
 */
#include "video/video_spec.h"

#include <gtest/gtest.h>

#include <functional>

#include "crypto/sha256.h"
#include "errors/errors.h"
#include "support/test_support.h"

namespace vu::video {
namespace {

using text::Json;

// 2026-12-16T12:00:00Z
constexpr double kNow = 1797422400;

class VideoSpecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // canonical resolves any symlink in the temporary path, so expected paths compare equal to the
    // canonical paths validated returns.
    dir_ = std::filesystem::canonical(tmp_.path());
    testing::write_file(dir_ / "clip.mp4", "video bytes");
    testing::write_file(dir_ / "cover.png", "png bytes");
    testing::write_file(dir_ / "zh.srt", "1\n00:00:01,000 --> 00:00:02,000\n你好\n");
  }

  // Only path is set; every other field keeps its default, and the cases expecting "" rely on this
  // spec being accepted.
  VideoSpec valid() const {
    VideoSpec spec;
    spec.path = (dir_ / "clip.mp4").string();
    return spec;
  }

  // Returns "" when validated accepts the spec and the InvalidInput text otherwise; the metadata
  // is discarded.
  std::string message_of(const VideoSpec& spec) const {
    try {
      spec.validated(clock_);
    } catch (const errors::InvalidInput& e) {
      return e.what();
    }
    return "";
  }

  testing::TempDir tmp_;
  std::filesystem::path dir_;
  // Fixed at kNow so the publish_at cases one second before and exactly at it are deterministic.
  testing::FakeClock clock_{kNow};
};

TEST_F(VideoSpecTest, EveryRuleWithItsMessage) {
  struct Case {
    const char* name;
    // Receives the fixture directory too, so a case can create the file it points at.
    std::function<void(VideoSpec&, const std::filesystem::path&)> change;
    const char* message;  // "" when the input is accepted
  };
  // Holds 447 characters. The budget cases differ only by "a" versus "ab", putting them on either
  // side of the tag budget, and a tag containing a space is charged two more than its length.
  const std::string tags_449(447, 'x');
  // Each case changes one field, except "title checked first", where two type rules fail and
  // title's message wins. Title counts code points, so 100 three-byte 标 pass, while description
  // counts bytes, so 1700 × 3 = 5100 bytes of 中 fail. A real 22.0 is refused as a category but
  // fullwidth ２２ passes. A blank playlist_id fails but an empty one passes. publish_at must be
  // strictly after the clock. An empty thumbnail gets the size message. zh.txt is never written,
  // yet its message is about file type.
  const Case cases[] = {
      {"title number", [](auto& s, auto&) { s.title = 5; }, "title 必须是字符串或 null"},
      {"publish_at bool", [](auto& s, auto&) { s.publish_at = true; }, "publish_at 必须是字符串或 null"},
      {"playlist list", [](auto& s, auto&) { s.playlist_id = Json::array(); }, "playlist_id 必须是字符串或 null"},
      {"language number", [](auto& s, auto&) { s.default_language = 1; }, "default_language 必须是字符串或 null"},
      {"audio language", [](auto& s, auto&) { s.default_audio_language = false; },
       "default_audio_language 必须是字符串或 null"},
      {"title checked first", [](auto& s, auto&) { s.title = 5, s.default_language = 1; },
       "title 必须是字符串或 null"},
      {"description null", [](auto& s, auto&) { s.description = nullptr; }, "description 必须是字符串"},
      {"kids as number", [](auto& s, auto&) { s.made_for_kids = 1; }, "made_for_kids 必须是真正的 JSON 布尔值 true/false"},
      {"kids as text", [](auto& s, auto&) { s.made_for_kids = "true"; },
       "made_for_kids 必须是真正的 JSON 布尔值 true/false"},
      {"synthetic as text", [](auto& s, auto&) { s.contains_synthetic_media = "no"; },
       "contains_synthetic_media 必须是真正的 JSON 布尔值 true/false"},
      {"path number", [](auto& s, auto&) { s.path = 3; }, "path 必须是文件路径"},
      {"thumbnail number", [](auto& s, auto&) { s.thumbnail = 3; }, "thumbnail 必须是文件路径"},
      {"missing video", [](auto& s, auto& d) { s.path = (d / "none.mp4").string(); },
       "请选择非空、受支持的视频文件：mp4/mov/mkv/webm/avi/m4v"},
      {"empty mp4", [](auto& s, auto& d) { testing::write_file(d / "empty.mp4", ""), s.path = (d / "empty.mp4").string(); },
       "请选择非空、受支持的视频文件：mp4/mov/mkv/webm/avi/m4v"},
      {"mp3", [](auto& s, auto& d) { testing::write_file(d / "song.MP3", "x"), s.path = (d / "song.MP3").string(); },
       "请选择非空、受支持的视频文件：mp4/mov/mkv/webm/avi/m4v"},
      {"directory", [](auto& s, auto& d) { std::filesystem::create_directory(d / "dir.mp4"), s.path = (d / "dir.mp4").string(); },
       "请选择非空、受支持的视频文件：mp4/mov/mkv/webm/avi/m4v"},
      {"upper MOV", [](auto& s, auto& d) { testing::write_file(d / "a.MOV", "x"), s.path = (d / "a.MOV").string(); }, ""},
      {"256 GiB exactly", [](auto& s, auto& d) { testing::make_sparse_file(d / "big.mkv", kMaxVideoBytes), s.path = (d / "big.mkv").string(); }, ""},
      {"256 GiB + 1", [](auto& s, auto& d) { testing::make_sparse_file(d / "big.mkv", kMaxVideoBytes + 1), s.path = (d / "big.mkv").string(); },
       "视频大于 256 GiB"},
      {"title 100", [](auto& s, auto&) { s.title = std::string(100, 'a'); }, ""},
      {"title 100 CJK", [](auto& s, auto&) { std::string t; for (int i = 0; i < 100; ++i) t += "标"; s.title = t; }, ""},
      {"title 101", [](auto& s, auto&) { s.title = std::string(101, 'a'); }, "标题需为 1–100 字符且不能包含 < >"},
      {"title blank", [](auto& s, auto&) { s.title = " \u3000 "; }, "标题需为 1–100 字符且不能包含 < >"},
      {"title empty", [](auto& s, auto&) { s.title = ""; }, "标题需为 1–100 字符且不能包含 < >"},
      {"title <", [](auto& s, auto&) { s.title = "a<b"; }, "标题需为 1–100 字符且不能包含 < >"},
      {"description 5000 bytes", [](auto& s, auto&) { s.description = std::string(5000, 'd'); }, ""},
      {"description 5100 bytes", [](auto& s, auto&) { std::string t; for (int i = 0; i < 1700; ++i) t += "中"; s.description = t; },
       "描述超过 5000 UTF-8 字节或包含 < >"},
      {"description >", [](auto& s, auto&) { s.description = "x>y"; }, "描述超过 5000 UTF-8 字节或包含 < >"},
      {"tags budget 450", [&](auto& s, auto&) { s.tags = Json::array({tags_449, "a"}); }, ""},
      {"tags budget 451", [&](auto& s, auto&) { s.tags = Json::array({tags_449, "ab"}); },
       "标签需为非空字符串列表，总长度上限 450（预留任务识别标签）"},
      {"tags space costs two", [&](auto& s, auto&) { s.tags = Json::array({std::string(446, 'x') + " y"}); },
       "标签需为非空字符串列表，总长度上限 450（预留任务识别标签）"},
      {"tags empty text", [](auto& s, auto&) { s.tags = Json::array({"ok", ""}); },
       "标签需为非空字符串列表，总长度上限 450（预留任务识别标签）"},
      {"tags number", [](auto& s, auto&) { s.tags = Json::array({"ok", 3}); },
       "标签需为非空字符串列表，总长度上限 450（预留任务识别标签）"},
      {"tags text", [](auto& s, auto&) { s.tags = "a,b"; }, "标签需为非空字符串列表，总长度上限 450（预留任务识别标签）"},
      {"category letters", [](auto& s, auto&) { s.category_id = "22a"; }, "category_id 必须是 YouTube 分类数字 ID"},
      {"category empty", [](auto& s, auto&) { s.category_id = ""; }, "category_id 必须是 YouTube 分类数字 ID"},
      {"category real", [](auto& s, auto&) { s.category_id = 22.0; }, "category_id 必须是 YouTube 分类数字 ID"},
      {"category fullwidth", [](auto& s, auto&) { s.category_id = "２２"; }, ""},
      {"playlist blank", [](auto& s, auto&) { s.playlist_id = "  "; }, "播放列表 ID 不能为空"},
      {"playlist empty", [](auto& s, auto&) { s.playlist_id = ""; }, ""},
      {"publish no zone", [](auto& s, auto&) { s.publish_at = "2030-05-01T10:00:00"; },
       "publish_at 必须是含时区的未来 ISO 8601 时间"},
      {"publish past", [](auto& s, auto&) { s.publish_at = "2026-12-16T11:59:59Z"; },
       "publish_at 必须是含时区的未来 ISO 8601 时间"},
      {"publish now", [](auto& s, auto&) { s.publish_at = "2026-12-16T12:00:00Z"; },
       "publish_at 必须是含时区的未来 ISO 8601 时间"},
      {"publish junk", [](auto& s, auto&) { s.publish_at = "soon"; }, "publish_at 必须是含时区的未来 ISO 8601 时间"},
      {"thumbnail gif", [](auto& s, auto& d) { testing::write_file(d / "a.gif", "x"), s.thumbnail = (d / "a.gif").string(); },
       "封面必须是 JPEG 或 PNG 文件"},
      {"thumbnail missing", [](auto& s, auto& d) { s.thumbnail = (d / "none.jpg").string(); }, "封面必须是 JPEG 或 PNG 文件"},
      {"thumbnail 2 MiB", [](auto& s, auto& d) { testing::make_sparse_file(d / "c.JPEG", kMaxThumbnailBytes), s.thumbnail = (d / "c.JPEG").string(); }, ""},
      {"thumbnail 2 MiB + 1", [](auto& s, auto& d) { testing::make_sparse_file(d / "c.jpg", kMaxThumbnailBytes + 1), s.thumbnail = (d / "c.jpg").string(); },
       "本版封面限制为 2 MiB 以内"},
      {"thumbnail empty file", [](auto& s, auto& d) { testing::write_file(d / "e.png", ""), s.thumbnail = (d / "e.png").string(); },
       "本版封面限制为 2 MiB 以内"},
      {"captions not a list", [](auto& s, auto&) { s.captions = Json::object(); }, "captions 必须是最多 10 个字幕轨道的列表"},
      {"caption bad file", [](auto& s, auto& d) { s.captions = Json::array({{{"path", (d / "zh.txt").string()}, {"language", "zh"}}}); },
       "字幕仅支持 SRT 或 VTT 文件"},
  };
  // Each case starts from a fresh valid() spec, so changes do not build up, although files written
  // by earlier cases stay in dir_.
  for (const auto& c : cases) {
    // Names the case in any failure inside this iteration.
    SCOPED_TRACE(c.name);
    VideoSpec spec = valid();
    c.change(spec, dir_);
    EXPECT_EQ(message_of(spec), c.message);
  }
}

TEST_F(VideoSpecTest, NormalisedMetadataInOrder) {
  // The symlinked directory and the ./ segment show validated resolving the video, thumbnail and
  // caption paths back to dir_.
  std::filesystem::create_directory_symlink(dir_, dir_ / "linked");
  VideoSpec spec;
  spec.path = (dir_ / "linked/./clip.mp4").string();
  // The integer 22 is accepted and stored as the text "22", unlike the real 22.0 refused in the
  // table.
  spec.category_id = 22;
  spec.tags = Json::array({"a b", "c"});
  spec.thumbnail = (dir_ / "linked/cover.png").string();
  // An offset time is stored in UTC with a Z suffix, so 10:00 at +02:00 becomes 08:00Z.
  spec.publish_at = "2030-05-01T10:00:00+02:00";
  spec.playlist_id = "PL1";
  spec.made_for_kids = true;
  spec.captions = Json::array({{{"path", (dir_ / "linked/zh.srt").string()}, {"language", "zh-Hans"}}});
  const Json meta = spec.validated(clock_);

  // Keys are set in the order validated is expected to emit them, with captions first, because the
  // stored texts are compared below.
  Json expected = Json::object();
  // A caption without a name takes its language as name and gains the SHA-256 of its file's bytes.
  expected["captions"] = Json::array({{{"path", (dir_ / "zh.srt").string()},
                                      {"language", "zh-Hans"},
                                      {"name", "zh-Hans"},
                                      {"sha256", crypto::sha256_hex("1\n00:00:01,000 --> 00:00:02,000\n你好\n")}}});
  expected["path"] = (dir_ / "clip.mp4").string();
  expected["default_language"] = "zh";
  expected["default_audio_language"] = "zh";
  // With no title given, the file stem is used.
  expected["title"] = "clip";
  expected["description"] = "";
  expected["tags"] = Json::array({"a b", "c"});
  expected["category_id"] = "22";
  expected["thumbnail"] = (dir_ / "cover.png").string();
  expected["thumbnail_sha256"] = crypto::sha256_hex("png bytes");
  expected["playlist_id"] = "PL1";
  expected["publish_at"] = "2030-05-01T08:00:00Z";
  expected["made_for_kids"] = true;
  expected["contains_synthetic_media"] = false;
  expected["mime"] = "video/mp4";
  // Comparing stored text rather than Json values also checks key order.
  EXPECT_EQ(text::to_stored_text(meta), text::to_stored_text(expected));
}

TEST_F(VideoSpecTest, DefaultsTitleAndMediaTypes) {
  // A stem of 150 characters is cut to its first 100, the title limit.
  const std::string long_stem(150, 'n');
  testing::write_file(dir_ / (long_stem + ".webm"), "x");
  VideoSpec spec;
  spec.path = (dir_ / (long_stem + ".webm")).string();
  // default_language stays null and an empty playlist_id stays "", but an empty publish_at becomes
  // null.
  spec.default_language = nullptr;
  spec.playlist_id = "";
  spec.publish_at = "";
  const Json meta = spec.validated(clock_);
  EXPECT_EQ(meta["title"], std::string(100, 'n'));
  EXPECT_EQ(meta["mime"], "video/webm");
  EXPECT_EQ(meta["default_language"], nullptr);
  EXPECT_EQ(meta["playlist_id"], "");
  EXPECT_EQ(meta["publish_at"], nullptr);
  EXPECT_EQ(meta["thumbnail"], nullptr);
  EXPECT_EQ(meta["thumbnail_sha256"], nullptr);
  EXPECT_EQ(meta["captions"], Json::array());

  // The type follows the extension case-insensitively, as a.MOV shows.
  const std::pair<const char*, const char*> types[] = {{"a.m4v", "video/x-m4v"}, {"a.MOV", "video/quicktime"},
                                                        {"a.mkv", "video/x-matroska"}, {"a.avi", "video/x-msvideo"}};
  for (const auto& [name, type] : types) {
    testing::write_file(dir_ / name, "x");
    VideoSpec other;
    other.path = (dir_ / name).string();
    EXPECT_EQ(other.validated(clock_)["mime"], type) << name;
  }

  // A title is stored untrimmed.
  VideoSpec titled = valid();
  titled.title = "  spaced  ";
  // Blank titles are refused, yet the spacing of an accepted title is kept as given.
  EXPECT_EQ(titled.validated(clock_)["title"], "  spaced  ");
}

}  // namespace
}  // namespace vu::video
