/*
 * Checks the caption batch preview, which pairs caption files with queued tasks by file name and
 * returns one row per task plus a list of unmatched files. The fixture keeps tasks in an in-memory
 * map and serves them through a TaskLookup that records every id it is asked for. It writes
 * caption files into a temporary caps folder and flattens each result into one-line summaries, so
 * table cases can state a whole result at once. The cases cover name pairing, the status verdict
 * of each pair, folder listing with home expansion, and input checks that must refuse before any
 * task is read.
 */
#include "captions/caption_batch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "crypto/sha256.h"
#include "errors/errors.h"
#include "captions/caption_samples.h"
#include "support/test_support.h"

namespace vu::captions {
namespace {

namespace fs = std::filesystem;
using text::Json;

using samples::kSrt;
using samples::kVtt;
// Reason text for a task with can_take_captions false when a same-named file exists;
// StatusOfEachPair compares it verbatim.
const std::string kUploading = "当前任务正在上传、已取消或需要核对，不能添加字幕";

class CaptionBatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::canonical(tmp_.path());
    fs::create_directory(dir_ / "caps");
  }

  // A task queued from /videos/<video>.
  PreviewTask& add_task(const std::string& id, const std::string& video) {
    PreviewTask task;
    task.id = id;
    task.title = "title of " + id;
    task.account = "channel-" + id;
    task.path = "/videos/" + video;
    return tasks_[id] = task;
  }

  std::string caption(const std::string& name, const std::string& content = "") {
    const fs::path path = dir_ / "caps" / name;
    const bool vtt = path.extension() == ".vtt";
    // Empty content selects the minimal sample by extension: ".vtt" gets kVtt and any other
    // extension gets kSrt. An empty file therefore cannot be written through this helper.
    testing::write_file(path, content.empty() ? (vtt ? kVtt : kSrt) : content);
    return path.string();
  }

  TaskLookup lookup() {
    return [this](const std::string& id) {
      looked_up_.push_back(id);
      auto it = tasks_.find(id);
      if (it == tasks_.end()) throw errors::InvalidInput("任务不存在");
      return it->second;
    };
  }

  Json run(const std::vector<std::string>& ids, const std::vector<std::string>& paths) {
    // No folder is given, and the language is left to preview's default; every result in this file
    // shows "zh" for files whose name has no language part.
    return preview(lookup(), ids, paths, std::nullopt);
  }

  // Rows as "task language file status" and the unmatched file names, so a
  // table can state a whole result in one line.
  static std::vector<std::string> summary(const Json& result) {
    std::vector<std::string> out;
    // A missing row has an empty path, so its file name is empty and the line holds two spaces,
    // for example "s zh  missing".
    for (const auto& row : result["rows"])
      out.push_back(row["task_id"].get<std::string>() + " " + row["language"].get<std::string>() + " " +
                    fs::path(row["path"].get<std::string>()).filename().string() + " " +
                    row["status"].get<std::string>());
    for (const auto& item : result["unmatched"])
      out.push_back("unmatched " + fs::path(item["path"].get<std::string>()).filename().string());
    return out;
  }

  testing::TempDir tmp_;
  fs::path dir_;
  std::map<std::string, PreviewTask> tasks_;
  std::vector<std::string> looked_up_;
};

TEST_F(CaptionBatchTest, PairsFilesWithVideosByName) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> tasks;  // id, video file name
    std::vector<std::string> files;
    std::vector<std::string> expected;
  };
  // Each case gives tasks as id and video name, the caption files to write, and the expected
  // summary. ZH and zh are the same language, so both files are ambiguous, while each row keeps
  // the language as written. NFC and NFD spellings of é pair with each other. A stem that names
  // another given video belongs to that video before it is read as a language. One stem shared by
  // two tasks makes both rows ambiguous.
  const Case cases[] = {
      {"default and explicit language", {{"a", "trip.mp4"}}, {"trip.srt", "trip.en.srt"},
       {"a zh trip.srt ready", "a en trip.en.srt ready"}},
      {"two files for one language", {{"a", "trip.mp4"}}, {"trip.srt", "trip.zh.srt"},
       {"a zh trip.srt ambiguous", "a zh trip.zh.srt ambiguous"}},
      {"language compared without case, kept as written", {{"a", "trip.mp4"}}, {"trip.ZH.srt", "trip.srt"},
       {"a ZH trip.ZH.srt ambiguous", "a zh trip.srt ambiguous"}},
      {"vtt and upper-case extension", {{"a", "trip.mp4"}}, {"trip.en-US.vtt", "trip.fr.SRT"},
       {"a en-US trip.en-US.vtt ready", "a fr trip.fr.SRT ready"}},
      {"decomposed video, composed caption", {{"a", "Cafe\u0301.mov"}}, {"Caf\u00e9.srt"},
       {"a zh Caf\u00e9.srt ready"}},
      {"composed video, decomposed caption", {{"a", "Caf\u00e9.mov"}}, {"Cafe\u0301.en.srt"},
       {"a en Cafe\u0301.en.srt ready"}},
      {"a file named after another given video is that video's", {{"s", "show.mp4"}, {"e", "show.en.mp4"}},
       {"show.en.srt"}, {"s zh  missing", "e zh show.en.srt ready"}},
      {"without the longer video it is the shorter one's English", {{"s", "show.mp4"}}, {"show.en.srt"},
       {"s en show.en.srt ready"}},
      {"not a language code", {{"a", "trip.mp4"}}, {"trip.eng_US.srt"},
       {"a zh  missing", "unmatched trip.eng_US.srt"}},
      {"other extensions and other names stay unmatched", {{"a", "trip.mp4"}},
       {"trip.txt", "trip.srt", "trips.srt", "other.srt"},
       {"a zh trip.srt ready", "unmatched trip.txt", "unmatched trips.srt", "unmatched other.srt"}},
      {"same video for two channels", {{"a", "trip.mp4"}, {"b", "trip.mov"}}, {"trip.srt"},
       {"a zh trip.srt ambiguous", "b zh trip.srt ambiguous"}},
      {"rows follow the given task order", {{"b", "two.mp4"}, {"a", "one.mp4"}}, {"one.srt", "two.srt"},
       {"b zh two.srt ready", "a zh one.srt ready"}},
  };
  // Every case starts from an empty task map and a recreated caps folder, so tasks and files from
  // earlier cases cannot change the pairing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tasks_.clear();
    fs::remove_all(dir_ / "caps");
    fs::create_directory(dir_ / "caps");
    std::vector<std::string> ids, paths;
    for (const auto& [id, video] : c.tasks) {
      add_task(id, video);
      ids.push_back(id);
    }
    for (const auto& file : c.files) paths.push_back(caption(file));
    EXPECT_EQ(summary(run(ids, paths)), c.expected);
  }
}

// An empty title falls back to the video file name. A task without a file gets an empty path and
// selected false. A file matching no video goes to "unmatched" together with its reason.
TEST_F(CaptionBatchTest, RowsCarryTheTaskAndTheVerdict) {
  add_task("a", "trip.mp4").title = "";
  add_task("b", "walk.mp4");
  const std::string srt = caption("trip.srt");
  const std::string stray = caption("stray.srt");
  const Json result = run({"a", "b"}, {srt, stray});
  const Json expected = {
      {"rows",
       {{{"task_id", "a"},
         {"title", "trip.mp4"},
         {"account", "channel-a"},
         {"filename", "trip.mp4"},
         {"path", srt},
         {"language", "zh"},
         {"name", "zh"},
         {"status", "ready"},
         {"reason", "文件名唯一匹配"},
         {"selected", true}},
        {{"task_id", "b"},
         {"title", "title of b"},
         {"account", "channel-b"},
         {"filename", "walk.mp4"},
         {"path", ""},
         {"language", "zh"},
         {"name", "zh"},
         {"status", "missing"},
         {"reason", "没有同名字幕，可手动选择"},
         {"selected", false}}}},
      {"unmatched", {{{"path", stray}, {"reason", "没有对应的视频文件名"}}}}};
  // The text form compares key order too.
  EXPECT_EQ(result.dump(), expected.dump());
}

TEST_F(CaptionBatchTest, StatusOfEachPair) {
  // The digest of kSrt equals that of the trip.srt written with empty content, so an existing
  // track carrying it counts as the same track.
  const std::string sha = crypto::sha256_hex(kSrt);
  struct Case {
    const char* what;
    bool can_take;
    Json existing;
    std::string content;  // of trip.srt; empty for a valid one
    bool with_file;
    const char* status;
    std::string reason;
  };
  // A blocked task is reported even when its file is broken, and without a file it gets a
  // different reason. A duplicate needs the same digest and name, with language compared without
  // case. The same language and name with another digest is invalid. Another name with the same
  // digest is ready.
  const Case cases[] = {
      {"valid", true, Json::array(), "", true, "ready", "文件名唯一匹配"},
      {"task cannot take captions", false, Json::array(), "", true, "blocked", kUploading},
      {"blocked even when the file is broken", false, Json::array(), "\xff\xfe", true, "blocked", kUploading},
      {"blocked task without a file", false, Json::array(), "", false, "blocked", "当前任务不可添加字幕"},
      {"invalid UTF-8", true, Json::array(), "1\n00:00:01,000 --> 00:00:02,000\n\xff\n", true, "invalid",
       "字幕必须使用 UTF-8 编码"},
      {"no cue", true, Json::array(), "hello\n", true, "invalid", "字幕缺少有效的时间轴提示"},
      {"same track already attached", true,
       Json::array({{{"path", "/old/trip.srt"}, {"language", "ZH"}, {"name", "zh"}, {"sha256", sha}}}), "", true,
       "duplicate", "此字幕已经加入"},
      {"same language and name, other content", true,
       Json::array({{{"path", "/old/trip.srt"}, {"language", "zh"}, {"name", "zh"}, {"sha256", std::string(64, '0')}}}),
       "", true, "invalid", "已有同语言同名称字幕，请更换名称"},
      {"same language, other name", true,
       Json::array({{{"path", "/old/trip.srt"}, {"language", "zh"}, {"name", "中文"}, {"sha256", sha}}}), "", true,
       "ready", "文件名唯一匹配"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PreviewTask& task = add_task("a", "trip.mp4");
    task.can_take_captions = c.can_take;
    task.captions = c.existing;
    // Without a file, other.srt is written so the path list is not empty, since an empty list is
    // refused, yet nothing pairs with trip.
    const std::string path = c.with_file ? caption("trip.srt", c.content) : caption("other.srt");
    const Json rows = run({"a"}, {path})["rows"];
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["status"], c.status);
    EXPECT_EQ(rows[0]["reason"], c.reason);
    // Only a ready row is preselected.
    EXPECT_EQ(rows[0]["selected"], std::string(c.status) == "ready");
    EXPECT_EQ(rows[0]["path"], c.with_file ? path : "");
  }
}

// A folder is listed only through its direct children with a caption extension in either case, so
// trip.txt and nested/trip.fr.srt are left out. The given path list is ignored when a folder is
// given. "~/" expands from HOME in the supplied environment.
TEST_F(CaptionBatchTest, FolderListsItsOwnCaptionFiles) {
  add_task("a", "trip.mp4");
  caption("trip.en.vtt");
  caption("trip.SRT");
  caption("trip.txt");
  fs::create_directory(dir_ / "caps" / "nested");
  testing::write_file(dir_ / "caps" / "nested" / "trip.fr.srt", kSrt);
  // "../" writes this file into dir_ itself, outside caps, so the assertion shows the path list
  // was not used.
  const std::string ignored = caption("../trip.de.srt");
  platform::MapEnvironment env{{"HOME", dir_.string()}};

  const Json result = preview(lookup(), {"a"}, std::vector<std::string>{ignored}, "~/caps/", "zh", env);
  EXPECT_EQ(summary(result),
            (std::vector<std::string>{"a zh trip.SRT ready", "a en trip.en.vtt ready"}));
  EXPECT_EQ(result["rows"][0]["path"], (dir_ / "caps" / "trip.SRT").string());

  // A list of paths is expanded the same way; a file given twice counts once.
  const Json listed = preview(lookup(), {"a"}, std::vector<std::string>{"~/caps/trip.SRT", (dir_ / "caps/trip.SRT").string()},
                              std::nullopt, "zh", env);
  EXPECT_EQ(summary(listed), (std::vector<std::string>{"a zh trip.SRT ready"}));
}

// The case order pins the order of checks. Repeated ids are refused before the language, and the
// language before the folder. Folder checks come next, then the count. A folder reached through a
// symlink is refused even with "/" or "/." appended.
TEST_F(CaptionBatchTest, RefusedInput) {
  add_task("a", "trip.mp4");
  const std::string srt = caption("trip.srt");
  fs::create_directory(dir_ / "many");
  // Writes 1001 files, numbered 0 through 1000, one over the limit.
  for (int i = 0; i <= 1000; ++i) testing::write_file(dir_ / "many" / (std::to_string(i) + ".srt"), kSrt);
  fs::create_directory(dir_ / "thousand");
  // Exactly 1000 caption files plus a non-caption file, which is not counted, so this folder is
  // accepted.
  for (int i = 0; i < 1000; ++i) testing::write_file(dir_ / "thousand" / (std::to_string(i) + ".vtt"), kVtt);
  testing::write_file(dir_ / "thousand" / "extra.txt", "x");
  fs::create_directory(dir_ / "plain");
  testing::write_file(dir_ / "plain" / "trip.txt", "x");
  fs::create_directory_symlink(dir_ / "caps", dir_ / "link");
  std::vector<std::string> too_many;
  // These 1001 paths are never created. The case still expects the count message, so the count is
  // checked before any listed file is opened.
  for (int i = 0; i <= 1000; ++i) too_many.push_back((dir_ / (std::to_string(i) + ".srt")).string());

  using Paths = std::optional<std::vector<std::string>>;
  using Folder = std::optional<std::string>;
  struct Case {
    const char* what;
    std::vector<std::string> ids;
    Paths paths;
    Folder folder;
    std::string language;
    std::string message;  // "" when accepted
  };
  const std::string bad_folder = "invalid_input: 请选择有效的绝对路径字幕文件夹";
  const std::string bad_count = "invalid_input: 请选择1–1000个字幕文件";
  const Case cases[] = {
      {"repeated id", {"a", "a"}, Paths{{srt}}, Folder{}, "zh", "invalid_input: 请选择不同的任务"},
      {"repeated id before language", {"a", "a"}, Paths{{srt}}, Folder{}, "zh_CN", "invalid_input: 请选择不同的任务"},
      {"language", {"a"}, Paths{{srt}}, Folder{}, "zh_CN", "invalid_input: 请选择有效字幕语言"},
      {"language before folder", {"a"}, Paths{}, Folder{"caps"}, "", "invalid_input: 请选择有效字幕语言"},
      {"relative folder", {"a"}, Paths{}, Folder{"caps"}, "zh", bad_folder},
      {"folder through a link", {"a"}, Paths{}, Folder{(dir_ / "link").string()}, "zh", bad_folder},
      {"link with a trailing slash", {"a"}, Paths{}, Folder{(dir_ / "link").string() + "/"}, "zh", bad_folder},
      {"link with a trailing dot", {"a"}, Paths{}, Folder{(dir_ / "link").string() + "/."}, "zh", bad_folder},
      {"missing folder", {"a"}, Paths{}, Folder{(dir_ / "gone").string()}, "zh", bad_folder},
      {"folder is a file", {"a"}, Paths{}, Folder{srt}, "zh", bad_folder},
      {"1001 caption files", {"a"}, Paths{}, Folder{(dir_ / "many").string()}, "zh",
       "invalid_input: 每次最多选择1000个字幕文件"},
      {"1000 caption files", {"a"}, Paths{}, Folder{(dir_ / "thousand").string()}, "zh", ""},
      {"no caption files in the folder", {"a"}, Paths{}, Folder{(dir_ / "plain").string()}, "zh", bad_count},
      {"neither paths nor folder", {"a"}, Paths{}, Folder{}, "zh", bad_count},
      {"empty list", {"a"}, Paths{std::vector<std::string>{}}, Folder{}, "zh", bad_count},
      {"1001 paths", {"a"}, Paths{too_many}, Folder{}, "zh", bad_count},
      {"relative path", {"a"}, Paths{{srt, "caps/trip.srt"}}, Folder{}, "zh", "invalid_input: 字幕文件须使用绝对路径"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    looked_up_.clear();
    EXPECT_EQ(testing::message_of([&] { preview(lookup(), c.ids, c.paths, c.folder, c.language); }), c.message);
    // Input is refused before any task is read.
    EXPECT_EQ(looked_up_.size(), c.message.empty() ? c.ids.size() : 0u);
  }

  looked_up_.clear();
  // Lookups follow the given order, and the unknown id's error reaches the caller.
  EXPECT_EQ(testing::message_of([&] { run({"a", "ghost"}, {srt}); }), "invalid_input: 任务不存在");
  EXPECT_EQ(looked_up_, (std::vector<std::string>{"a", "ghost"}));
}

}  // namespace
}  // namespace vu::captions
