/*
 * Checks how spec_from_args turns enqueue command-line arguments and an optional JSON metadata
 * file into a video spec, and how parse_not_before reads a time. The fixture writes the metadata
 * file into a/b under a canonical temporary folder, so tests can compare rebased paths and
 * resolved links against a known absolute folder. message_of turns an InvalidInput throw into its
 * message, and an empty string means the call succeeded. The tests cover which metadata shapes are
 * refused and with which message, which source wins for each field, and which paths are rebased.
 */
#include "cli/enqueue_input.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "errors/errors.h"
#include "support/test_support.h"

namespace vu::cli {
namespace {

using text::Json;

class SpecFromArgsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Canonicalising here makes the expected paths comparable with the resolved folder that
    // spec_from_args uses. If the temporary path passed through a link, the two would otherwise
    // differ.
    dir_ = std::filesystem::canonical(tmp_.path());
    std::filesystem::create_directories(dir_ / "a/b");
  }
  // Each call overwrites the same meta.json, so each loop case sees only its own content. Only
  // file, made_for_kids and metadata are set, so the file's values can show through for every
  // other field.
  EnqueueArgs args_with(const std::string& metadata_text) {
    testing::write_file(dir_ / "a/b/meta.json", metadata_text);
    EnqueueArgs args;
    args.file = "clip.mp4";
    args.made_for_kids = "no";
    args.metadata = (dir_ / "a/b/meta.json").string();
    return args;
  }
  // Any exception other than InvalidInput propagates and fails the test, so an empty result always
  // means a normal return.
  static std::string message_of(const EnqueueArgs& args) {
    try {
      spec_from_args(args);
    } catch (const errors::InvalidInput& e) {
      return e.what();
    }
    return "";
  }

  testing::TempDir tmp_;
  std::filesystem::path dir_;
};

// These cases are rejected with the unknown-field message: a top-level array or string, a path
// key, a default_language key, and an extra label next to a valid title. Truncated JSON, an
// invalid UTF-8 byte and 300-deep nesting give the unreadable message instead. The last case lists
// every accepted key, nulls included, and must succeed.
TEST_F(SpecFromArgsTest, MetadataFileShape) {
  const std::string unknown = "元数据存在未知字段；请参阅 README 支持的 JSON 字段";
  const std::string unreadable = "无法读取有效的 UTF-8 JSON 元数据文件";
  const std::pair<std::string, std::string> cases[] = {
      {R"(["title"])", unknown},
      {R"("text")", unknown},
      {R"({"path": "x.mp4"})", unknown},
      {R"({"default_language": "en"})", unknown},
      {R"({"title": "ok", "label": 1})", unknown},
      {R"({"title": )", unreadable},
      {"{\"title\": \"\xff\"}", unreadable},
      {std::string(300, '[') + std::string(300, ']'), unreadable},
      {R"({"title": "t", "description": "d", "tags": ["x"], "category_id": 10, "thumbnail": null,
          "playlist_id": "PL", "publish_at": null, "made_for_kids": true, "contains_synthetic_media": true,
          "captions": []})",
       ""},
  };
  // The content is streamed into the failure output, so a failing case names itself.
  for (const auto& [content, message] : cases) EXPECT_EQ(message_of(args_with(content)), message) << content;

  // A path that does not exist and a path that is a directory both count as unreadable rather than
  // raising a separate error.
  EnqueueArgs missing;
  missing.file = "clip.mp4";
  missing.metadata = (dir_ / "nope.json").string();
  EXPECT_EQ(message_of(missing), unreadable);
  missing.metadata = dir_.string();  // a directory
  EXPECT_EQ(message_of(missing), unreadable);
}

// Scalars given on the command line replace the file's values, and a tags list replaces the file's
// list whole. Fields unset on the command line keep the file's values, and fields set in neither
// place keep the VideoSpec defaults.
TEST_F(SpecFromArgsTest, CommandLineWins) {
  auto args = args_with(R"({"title": "file", "tags": ["f1", "f2"], "made_for_kids": true,
                            "contains_synthetic_media": true, "category_id": 10, "playlist_id": "PLf"})");
  args.title = "cli";
  args.tags = std::vector<std::string>{"c1"};
  args.made_for_kids = "no";
  auto spec = spec_from_args(args);
  EXPECT_EQ(spec.path, "clip.mp4");
  EXPECT_EQ(spec.title, "cli");
  EXPECT_EQ(spec.tags, Json::array({"c1"}));  // replaced, not merged
  EXPECT_EQ(spec.made_for_kids, false);       // always from the command line
  EXPECT_EQ(spec.contains_synthetic_media, true);  // the file's value stands
  EXPECT_EQ(spec.category_id, 10);
  EXPECT_EQ(spec.playlist_id, "PLf");
  EXPECT_EQ(spec.description, "");  // VideoSpec default

  // In this second pass every remaining field is set on the command line. category_id comes
  // through as the string "22", not converted to match the file's number 10.
  args.synthetic_media = "no";
  args.category_id = "22";
  args.playlist_id = "PLc";
  args.publish_at = "2030-01-01T00:00:00Z";
  args.description = "d";
  spec = spec_from_args(args);
  EXPECT_EQ(spec.contains_synthetic_media, false);
  EXPECT_EQ(spec.category_id, "22");
  EXPECT_EQ(spec.playlist_id, "PLc");
  EXPECT_EQ(spec.publish_at, "2030-01-01T00:00:00Z");
  EXPECT_EQ(spec.description, "d");

  // With no metadata file, made_for_kids "yes" becomes true, title stays null and default_language
  // stays "zh".
  EnqueueArgs bare;
  bare.file = "clip.mp4";
  bare.made_for_kids = "yes";
  spec = spec_from_args(bare);
  EXPECT_EQ(spec.made_for_kids, true);
  EXPECT_EQ(spec.title, nullptr);
  EXPECT_EQ(spec.default_language, "zh");
}

// Relative thumbnail and caption paths from the file are joined onto the metadata file's folder.
// Absolute paths, captions that are not objects, empty paths and captions without a path pass
// through untouched.
TEST_F(SpecFromArgsTest, RelativePathsComeFromTheMetadataFolder) {
  auto args = args_with(R"({"thumbnail": "cover.jpg", "captions": [
      {"path": "subs/zh.srt", "language": "zh"}, {"path": "/abs/../en.srt", "language": "en"},
      "not an object", {"path": "", "language": "fr"}, {"language": "de"}]})");
  auto spec = spec_from_args(args);
  const auto folder = dir_ / "a/b";
  EXPECT_EQ(spec.thumbnail, (folder / "cover.jpg").string());
  EXPECT_EQ(spec.captions[0]["path"], (folder / "subs/zh.srt").string());
  EXPECT_EQ(spec.captions[1]["path"], "/abs/../en.srt");  // absolute paths are left exactly as written
  EXPECT_EQ(spec.captions[2], "not an object");
  EXPECT_EQ(spec.captions[3]["path"], "");
  EXPECT_FALSE(spec.captions[4].contains("path"));

  // A relative --thumbnail stays relative (the working directory applies later).
  args.thumbnail = "cover.jpg";
  EXPECT_EQ(spec_from_args(args).thumbnail, "cover.jpg");

  // The folder is that of the metadata file with links resolved.
  std::filesystem::create_directory_symlink(folder, dir_ / "link");
  // Clearing the command-line thumbnail lets the file's relative cover.jpg apply again. The
  // expected folder is the real a/b, not dir_/link.
  args.thumbnail.reset();
  args.metadata = (dir_ / "link/meta.json").string();
  EXPECT_EQ(spec_from_args(args).thumbnail, (folder / "cover.jpg").string());

  // "~" is expanded before the relative test.
  args = args_with(R"({"thumbnail": "~/cover.jpg"})");
  // The expected result depends on this process's HOME. The ASSERT stops the test before a string
  // would be built from a null pointer.
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  EXPECT_EQ(spec_from_args(args).thumbnail, std::string(home) + "/cover.jpg");

  // Without a metadata file nothing is rebased.
  EnqueueArgs bare;
  bare.file = "clip.mp4";
  bare.made_for_kids = "no";
  bare.thumbnail = "cover.jpg";
  EXPECT_EQ(spec_from_args(bare).thumbnail, "cover.jpg");
}

// The two zoned inputs name instants half a second apart, since 10:00 at +02:00 equals 08:00 at Z;
// that half second is the only difference between the expected values. No value gives 0. A time or
// a date without a zone raises InvalidInput, while text that is not a timestamp at all raises
// LocalError.
TEST(NotBefore, ZoneRequiredAndLocalErrorForJunk) {
  EXPECT_EQ(parse_not_before(std::nullopt), 0);
  EXPECT_EQ(parse_not_before("2030-01-01T10:00:00+02:00"), 1893484800);
  EXPECT_EQ(parse_not_before("2030-01-01T08:00:00.5Z"), 1893484800.5);
  try {
    parse_not_before("2030-01-01T10:00");
    FAIL();
  } catch (const errors::InvalidInput& e) {
    EXPECT_STREQ(e.what(), "not-before 必须包含时区");
  }
  EXPECT_THROW(parse_not_before("2030-01-01"), errors::InvalidInput);
  EXPECT_THROW(parse_not_before("tomorrow"), errors::LocalError);
}

}  // namespace
}  // namespace vu::cli
