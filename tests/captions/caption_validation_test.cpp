/*
 * Checks validate_caption_tracks and read_caption_bytes. It covers the shape of the track list (at
 * most ten tracks), the allowed fields, language codes, names and duplicate names within a
 * language. It also covers file rules, UTF-8 encoding, the VTT header and cue timing lines. The
 * fixture writes en.srt and en.vtt into a resolved temporary folder. message_of turns an
 * InvalidInput error into its text and returns "" on success. A successful call returns records
 * holding the resolved path, the trimmed name (or the language when no name is given) and the
 * digest of the raw bytes.
 */
#include "captions/caption_validation.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "crypto/sha256.h"
#include "errors/errors.h"
#include "captions/caption_samples.h"
#include "support/test_support.h"

namespace vu::captions {
namespace {

using text::Json;

using samples::kSrt;
using samples::kVtt;

class CaptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::canonical(tmp_.path());
    testing::write_file(dir_ / "en.srt", kSrt);
    testing::write_file(dir_ / "en.vtt", kVtt);
  }
  Json track(const std::string& file, const std::string& language, std::optional<std::string> name = {}) const {
    Json t = {{"path", (dir_ / file).string()}, {"language", language}};
    if (name) t["name"] = *name;
    return t;
  }
  std::string message_of(const Json& tracks) const {
    try {
      validate_caption_tracks(tracks);
    } catch (const errors::InvalidInput& e) {
      return e.what();
    }
    return "";
  }
  std::string message_for_content(const std::string& file, const std::string& content) {
    testing::write_file(dir_ / file, content);
    return message_of(Json::array({track(file, "en")}));
  }

  testing::TempDir tmp_;
  std::filesystem::path dir_;
};

TEST_F(CaptionTest, ListAndTrackRules) {
  Json eleven = Json::array();
  for (int i = 0; i < 11; ++i) eleven.push_back(track("en.srt", "en", "n" + std::to_string(i)));
  Json ten = eleven;
  ten.erase(ten.size() - 1);
  Json with_label = track("en.srt", "en");
  with_label["label"] = "x";
  Json null_name = track("en.srt", "en");
  null_name["name"] = nullptr;
  struct Case {
    const char* what;
    Json tracks;
    const char* message;
  };
  // Languages pass with letter runs such as "english" or "zh-Hant-TW-x1", and fail for a single
  // letter, nine letters, an underscore, a trailing "-" or a newline. Names are trimmed of spaces
  // and then must hold 1–100 characters, so 100 padded characters pass while a tab or null fails.
  // Duplicates compare language without case and names after trimming. en and en-US stay distinct.
  // The extension is checked before the file exists.
  const Case cases[] = {
      {"empty list", Json::array(), ""},
      {"not a list", Json::object(), "captions 必须是最多 10 个字幕轨道的列表"},
      {"eleven", eleven, "captions 必须是最多 10 个字幕轨道的列表"},
      {"ten", ten, ""},
      {"element text", Json::array({"en.srt"}), "字幕轨道仅支持 path、language、name 字段"},
      {"extra key", Json::array({with_label}), "字幕轨道仅支持 path、language、name 字段"},
      {"no path", Json::array({{{"language", "en"}}}), "字幕路径不能为空"},
      {"blank path", Json::array({{{"path", " \t"}, {"language", "en"}}}), "字幕路径不能为空"},
      {"path number", Json::array({{{"path", 1}, {"language", "en"}}}), "字幕路径不能为空"},
      {"lang z", Json::array({track("en.srt", "z")}), "字幕 language 必须是有效语言代码，例如 zh-Hans 或 en-US"},
      {"lang zh_CN", Json::array({track("en.srt", "zh_CN")}), "字幕 language 必须是有效语言代码，例如 zh-Hans 或 en-US"},
      {"lang zh-", Json::array({track("en.srt", "zh-")}), "字幕 language 必须是有效语言代码，例如 zh-Hans 或 en-US"},
      {"lang newline", Json::array({track("en.srt", "en\n")}), "字幕 language 必须是有效语言代码，例如 zh-Hans 或 en-US"},
      {"lang 9 letters", Json::array({track("en.srt", "abcdefghi")}), "字幕 language 必须是有效语言代码，例如 zh-Hans 或 en-US"},
      {"lang english", Json::array({track("en.srt", "english")}), ""},
      {"lang yue-HK", Json::array({track("en.srt", "yue-HK")}), ""},
      {"lang subtags", Json::array({track("en.srt", "zh-Hant-TW-x1")}), ""},
      {"name tab", Json::array({track("en.srt", "en", "English\t")}), "字幕 name 必须为 1–100 个字符"},
      {"name blank", Json::array({track("en.srt", "en", "   ")}), "字幕 name 必须为 1–100 个字符"},
      {"name 101", Json::array({track("en.srt", "en", std::string(101, 'n'))}), "字幕 name 必须为 1–100 个字符"},
      {"name 100 padded", Json::array({track("en.srt", "en", "  " + std::string(100, 'n') + "  ")}), ""},
      {"name null", Json::array({null_name}), "字幕 name 必须为 1–100 个字符"},
      {"duplicate en/EN", Json::array({track("en.srt", "en", "English"), track("en.vtt", "EN", " English")}),
       "同一语言的字幕轨道名称不能重复"},
      {"en and en-US", Json::array({track("en.srt", "en", "English"), track("en.vtt", "en-US", "English")}), ""},
      {"txt file", Json::array({track("missing.txt", "en")}), "字幕仅支持 SRT 或 VTT 文件"},
      {"missing file", Json::array({track("missing.srt", "en")}),
       "字幕必须是非空普通文件，且不能为符号链接或超过 100 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(message_of(c.tracks), c.message);
  }
}

TEST_F(CaptionTest, RecordsResolvedPathTrimmedNameAndRawDigest) {
  // The BOM and CRLF line ends are accepted, and the digest covers these raw bytes unchanged.
  const std::string raw = "\xEF\xBB\xBF" "1\r\n00:00:01,000 --> 00:00:02,000\r\nHi\r\n";
  testing::write_file(dir_ / "Movie.SRT", raw);
  std::filesystem::create_directory(dir_ / "real");
  testing::write_file(dir_ / "real/movie.Vtt", kVtt);
  std::filesystem::create_directory_symlink(dir_ / "real", dir_ / "linked");

  auto records = validate_caption_tracks(Json::array(
      {track("Movie.SRT", "en-US"), track("linked/movie.Vtt", "zh-Hans", "  English  ")}));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0], (CaptionTrack{(dir_ / "Movie.SRT").string(), "en-US", "en-US", crypto::sha256_hex(raw)}));
  EXPECT_EQ(records[1], (CaptionTrack{(dir_ / "real/movie.Vtt").string(), "zh-Hans", "English", crypto::sha256_hex(kVtt)}));
  // Stored text keeps the field order path, language, name, sha256.
  EXPECT_EQ(text::to_stored_text(records[0].to_json()),
            R"({"path": ")" + (dir_ / "Movie.SRT").string() + R"(", "language": "en-US", "name": "en-US", "sha256": ")" +
                crypto::sha256_hex(raw) + R"("})");
}

TEST_F(CaptionTest, EncodingHeaderAndCueRules) {
  struct Case {
    const char* file;
    std::string content;
    const char* message;
  };
  // A VTT file must open with "WEBVTT", optionally after a BOM, followed by a line end, space or
  // tab; a lone CR line end works. An SRT file needs no header, only one cue. Hours are optional
  // but need two or more digits when present, and seconds stop at 59. The arrow needs whitespace
  // on both sides, and any whitespace counts, including a newline or Unicode spaces. Text after
  // the end time must follow whitespace.
  const Case cases[] = {
      {"a.srt", "\xFF\xFE" "1\0\n\0", "字幕必须使用 UTF-8 编码"},                                   // UTF-16
      {"b.srt", "00:00:01,000 --> 00:00:02,000\n\xC4\xE3\xBA\xC3\n", "字幕必须使用 UTF-8 编码"},   // GBK
      {"c.vtt", kSrt, "VTT 字幕缺少 WEBVTT 文件头"},
      {"d.vtt", "\n" + kVtt, "VTT 字幕缺少 WEBVTT 文件头"},
      {"e.vtt", "WEBVTTX\n00:01.000 --> 00:02.000\n", "VTT 字幕缺少 WEBVTT 文件头"},
      {"f.vtt", "WEBVTT title\n00:01.000 --> 00:02.000\n", ""},
      {"g.vtt", "WEBVTT\tmore\n00:01.000 --> 00:02.000\n", ""},
      {"h.vtt", "\xEF\xBB\xBFWEBVTT\r\n\r\n00:01.000 --> 00:02.000\r\n", ""},
      {"i.vtt", "WEBVTT\r00:01.000 --> 00:02.000", ""},
      {"j.srt", "WEBVTT\n\n00:01.000 --> 00:02.000\n", ""},
      {"k.srt", "0:00:01.000 --> 0:00:02.000\n", "字幕缺少有效的时间轴提示"},
      {"l.srt", "00:01.000 --> 00:02.000 line:0\n", ""},
      {"m.srt", " 00:01.000 --> 00:02.000\n", "字幕缺少有效的时间轴提示"},
      {"n.srt", "00:60.000 --> 01:00.000\n", "字幕缺少有效的时间轴提示"},
      {"o.srt", "00:01:02.50 --> 00:01:03.500\n", "字幕缺少有效的时间轴提示"},
      {"p.srt", "123:59:59.999 --> 124:00:00.000\n", ""},
      {"q.srt", "00:01.000\n-->\n00:02.000\n", ""},  // arrow on its own line
      {"r.srt", "00:01.000 --> 00:02.000x\n", "字幕缺少有效的时间轴提示"},
      {"s.srt", "00:01.000-->00:02.000\n", "字幕缺少有效的时间轴提示"},
      {"t.srt", "00:01.000 --> 00:02.000\tA:1", ""},
      {"u.srt", "\xd9\xa0\xd9\xa0:\xd9\xa0\xd9\xa1.\xd9\xa0\xd9\xa0\xd9\xa0 --> 00:02.000", "字幕缺少有效的时间轴提示"},
      {"v.srt", "0\xd9\xa0:0\xd9\xa1.\xd9\xa0\xd9\xa0\xd9\xa0 --> 00:02,000", ""},  // other-script digits
      {"w.srt", "cue\n00:00:01,000\u3000-->\u00a000:00:02,000\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(message_for_content(c.file, c.content), c.message);
  }
}

TEST_F(CaptionTest, FileRulesOfReadCaptionBytes) {
  const std::string not_regular = "字幕必须是非空普通文件，且不能为符号链接或超过 100 MiB";
  // An empty file, a symlinked file, a directory and a file over the size limit all give this same
  // message.
  EXPECT_EQ(message_for_content("empty.srt", ""), not_regular);

  std::filesystem::create_symlink(dir_ / "en.srt", dir_ / "link.srt");
  EXPECT_EQ(message_of(Json::array({track("link.srt", "en")})), not_regular);
  std::filesystem::create_directory(dir_ / "dir.srt");
  EXPECT_EQ(message_of(Json::array({track("dir.srt", "en")})), not_regular);

  // Exactly the limit passes the size rule; one byte more does not.
  testing::write_file(dir_ / "max.srt", kSrt);
  std::filesystem::resize_file(dir_ / "max.srt", kMaxCaptionBytes);
  EXPECT_EQ(message_of(Json::array({track("max.srt", "en")})), "");
  std::filesystem::resize_file(dir_ / "max.srt", kMaxCaptionBytes + 1);
  EXPECT_EQ(message_of(Json::array({track("max.srt", "en")})), not_regular);

  // A file that may not be read, or lies in a folder that may not be
  // searched: as root the check runs with an unprivileged identity.
  testing::write_file(dir_ / "locked.srt", kSrt, 0000);
  const Json locked = Json::array({track("locked.srt", "en")});
  // The identity change happens in a child process so the test process keeps its own. The child
  // returns 3 if the change fails, 1 on a wrong message and 0 on the expected one.
  int status = testing::run_in_child([&] {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 3;
    return message_of(locked) == "字幕文件不存在或无法读取" ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
  // On success the file's bytes are returned unchanged.
  EXPECT_EQ(read_caption_bytes((dir_ / "en.srt").string()), kSrt);

  // A NUL would cut the path short and name another file.
  const std::string cut = (dir_ / "en.srt").string() + std::string("\0.srt", 5);
  // This path is refused with LocalError, not InvalidInput, so message_of would not catch it.
  EXPECT_THROW(validate_caption_tracks(Json::array({{{"path", cut}, {"language", "en"}}})), errors::LocalError);
}

}  // namespace
}  // namespace vu::captions
