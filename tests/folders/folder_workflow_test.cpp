/*
 * Drives the folder workflow through the FolderTest fixture. Files dropped into the inbox are
 * grouped by the video's stem and claimed once two scans stable_seconds apart find them unchanged.
 * A claimed group moves into uploading/<id> and becomes a queued task, and the archive pass later
 * moves it to done/ or failed/ as the task ends. Tests advance the fixture's clock between scans
 * and check each step through the intakes and targets tables, the folder listings and the journal
 * events. They cover priorities, sidecar and template metadata, rejected claims, recovery of
 * interrupted journal rows and links planted in the folder layout.
 */
#include "folders/folder_workflow.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "folders/folder_fixture.h"

namespace vu::folders {
namespace {

using testing_support::FolderTest;
using testing_support::kCaption;
using text::Json;
namespace fs = std::filesystem;

// clip.json, clip.jpg and clip.srt share the stem clip, so they join the video's group. The
// zero-byte empty.mp4 stays in the inbox through every scan.
TEST_F(FolderTest, AGroupIsClaimedOnceAfterItStoppedChanging) {
  drop("clip.mp4");
  drop("clip.json", R"j({"title": "{filename} (part 2)", "tags": ["a"]})j");
  drop("clip.jpg", "jpg");
  drop("clip.srt", kCaption);
  drop("empty.mp4", "");
  // The first scan only records what it sees, so nothing is claimed yet.
  scan();
  EXPECT_TRUE(intakes().empty());
  clock_.advance(5);
  drop("clip.srt", std::string(kCaption) + "\n");  // still being written: the wait starts again
  scan();
  // The caption changed 9 seconds ago, one short of stable_seconds 10, so the group still waits.
  clock_.advance(9);
  scan();
  EXPECT_TRUE(intakes().empty());
  clock_.advance(1);
  // Ten seconds after the last change, the group is claimed.
  scan();
  ASSERT_EQ(intakes().size(), 1u);
  // Further scans 20 seconds apart do not claim the same group again.
  for (int i = 0; i < 3; ++i) {
    clock_.advance(20);
    scan();
  }
  const auto rows = intakes();
  ASSERT_EQ(rows.size(), 1u);
  const Json& intake = rows[0];
  EXPECT_EQ(intake["state"], "active");
  // The files column lists the video first, then cover, sidecar and caption. The folder listing
  // below is sorted by name instead.
  EXPECT_EQ(intake["files"], R"(["clip.mp4", "clip.jpg", "clip.json", "clip.srt"])");
  const fs::path claimed = root_ / "uploading" / intake["id"].get<std::string>();
  EXPECT_EQ(names(claimed), (std::vector<std::string>{"clip.jpg", "clip.json", "clip.mp4", "clip.srt"}));
  EXPECT_EQ(names(inbox()), std::vector<std::string>{"empty.mp4"});
  // The claimed folder is created 0700.
  EXPECT_EQ(vu::testing::file_mode(claimed), 0700u);

  ASSERT_EQ(tasks().size(), 1u);
  const auto task = store().get(intake["task_id"].get<std::string>());
  EXPECT_EQ(task["intake_id"], intake["id"]);
  EXPECT_EQ(task["state"], "queued");
  const Json meta = text::parse_json(task["metadata"].get<std::string>());
  // {filename} in the sidecar title is replaced by the video's stem, so "clip (part 2)".
  EXPECT_EQ(meta["title"], "clip (part 2)");
  EXPECT_EQ(meta["tags"], Json::array({"a"}));
  EXPECT_EQ(meta["thumbnail"], (claimed / "clip.jpg").string());
  ASSERT_EQ(meta["captions"].size(), 1u);
  // The caption found by stem gets the language zh even though no sidecar names it.
  EXPECT_EQ(meta["captions"][0]["language"], "zh");
  EXPECT_EQ(meta["captions"][0]["path"], (claimed / "clip.srt").string());
  // The task reads the video from its claimed folder, not from the inbox.
  EXPECT_EQ(task["snapshot_path"], (claimed / "clip.mp4").string());
  EXPECT_EQ(events_of("intake_claimed").size(), 1u);
  // The claimed video is made read-only for its owner.
  EXPECT_EQ(vu::testing::file_mode(claimed / "clip.mp4"), 0400u);
}

TEST_F(FolderTest, CompanionGroupsByExactStemInAnyUnicodeForm) {
  // Clip.json differs from clip.MP4's stem only in case, so it is no companion. Matching is exact
  // apart from Unicode normal form.
  drop("clip.MP4");
  drop("Clip.json", R"({"title": "not mine"})");
  // a.mov and a.mp4 share the stem a, but only one video can take a.json along.
  drop("a.mov");
  drop("a.mp4", "other bytes");
  drop("a.json", R"({"title": "A"})");
  drop("caf\xC3\xA9.mp4", "third");              // NFC é
  drop("cafe\xCC\x81.yaml", "title: Café\n");    // NFD e + combining acute
  // A single settle claims clip.MP4, a.mov with a.json, and the café group.
  settle();
  // a.mov took a.json along; a.mp4 lost its companion, so its wait starts
  // again (nothing is wrong with it).
  EXPECT_EQ(names(inbox()), (std::vector<std::string>{"Clip.json", "a.mp4"}));
  // A second settle claims a.mp4 alone once its restarted wait has passed. No rejection is logged
  // for either video.
  settle();
  EXPECT_TRUE(events_of("input_rejected").empty());
  std::map<std::string, std::string> files;
  for (const auto& row : intakes()) files[row["video_name"].get<std::string>()] = row["files"].get<std::string>();
  EXPECT_EQ(files["clip.MP4"], R"(["clip.MP4"])");
  EXPECT_EQ(files["a.mov"], R"(["a.mov", "a.json"])");
  EXPECT_EQ(files["a.mp4"], R"(["a.mp4"])");
  // The NFC video and the NFD YAML sidecar form one group, and each name keeps its own form.
  EXPECT_EQ(files["caf\xC3\xA9.mp4"], "[\"caf\xC3\xA9.mp4\", \"cafe\xCC\x81.yaml\"]");
  // Clip.json never joins a group and stays in the inbox.
  EXPECT_EQ(names(inbox()), std::vector<std::string>{"Clip.json"});
}

TEST_F(FolderTest, PriorityDecidesTheClaimOrderAndTravelsIntoTheTask) {
  drop("a.mp4", "a");
  drop("b.mp4", "b");
  // Before any claim the inbox view lists both videos, a.mp4 first.
  const Json view = folders().inbox();
  ASSERT_EQ(view.size(), 2u);
  EXPECT_EQ(view[0]["name"], "a.mp4");
  // prioritize_inbox returns how many files it updated, and the raised file moves to the top of
  // the view.
  EXPECT_EQ(folders().prioritize_inbox("w1", {"b.mp4"}, 500), (Json{{"count", 1}}));
  EXPECT_EQ(folders().inbox()[0], (Json{{"watch_id", "w1"}, {"name", "b.mp4"}, {"size", 1}, {"priority", 500},
                                        {"waiting_metadata", false}}));
  settle();
  const auto rows = intakes();
  ASSERT_EQ(rows.size(), 2u);
  // Priority 500 makes b.mp4 the first claim, and its task carries 500 while a.mp4's task keeps 0.
  EXPECT_EQ(rows[0]["video_name"], "b.mp4");
  EXPECT_EQ(store().get(rows[0]["task_id"].get<std::string>())["priority"], 500);
  EXPECT_EQ(store().get(rows[1]["task_id"].get<std::string>())["priority"], 0);

  drop("c.mp4", "c");
  // Each list is refused with the message shown. A name that is already claimed refuses the whole
  // call even beside a valid name. Paths that leave the inbox, "..", and non-string entries are
  // refused, and an empty list fails the count check.
  const std::pair<Json, const char*> refused[] = {
      {Json::array({"c.mp4", "b.mp4"}), "invalid_input: 视频已认领或不存在，请刷新列表"},
      {Json::array({"../c.mp4"}), "invalid_input: 只允许选择此inbox中的文件名"},
      {Json::array({"sub/c.mp4"}), "invalid_input: 只允许选择此inbox中的文件名"},
      {Json::array({".."}), "invalid_input: 只允许选择此inbox中的文件名"},
      {Json::array({5}), "invalid_input: 只允许选择此inbox中的文件名"},
      {Json::array(), "invalid_input: 文件优先级或数量无效"},
  };
  for (const auto& [names, message] : refused) {
    SCOPED_TRACE(names.dump());
    EXPECT_EQ(vu::testing::message_of([&] { folders().prioritize_inbox("w1", names, 7); }), message);
  }
  // 1000001 is refused as a priority, and the boolean true is refused the same way.
  EXPECT_EQ(vu::testing::message_of([&] { folders().prioritize_inbox("w1", {"c.mp4"}, 1000001); }),
            "invalid_input: 文件优先级或数量无效");
  EXPECT_EQ(vu::testing::message_of([&] { folders().prioritize_inbox("w1", {"c.mp4"}, true); }),
            "invalid_input: 文件优先级或数量无效");
  // An unknown watch id is refused before any file is looked at.
  EXPECT_EQ(vu::testing::message_of([&] { folders().prioritize_inbox("nope", {"c.mp4"}, 1); }),
            "invalid_input: 监控目录不存在");
  EXPECT_EQ(folders().inbox()[0]["priority"], 0);  // nothing was written
  // While the test holds the service's worker lock, prioritize, scan and archive all fail as Busy.
  auto held = service().worker_lock();
  EXPECT_EQ(vu::testing::message_of([&] { folders().prioritize_inbox("w1", {"c.mp4"}, 1); }),
            "busy: 另一个进程正在操作，请稍后重试");
  EXPECT_THROW(folders().scan(), errors::Busy);
  EXPECT_THROW(folders().archive(), errors::Busy);
}

TEST_F(FolderTest, MarkersAreReportedOnceAndLateFilesStayInTheInbox) {
  // require_metadata makes a video wait until a sidecar arrives.
  watch({{"require_metadata", true}});
  drop("clip.mp4");
  drop("linked.mp4");
  // linked.jpg, a symbolic link, becomes linked.mp4's cover, and that group is rejected.
  fs::create_symlink(inbox() / "clip.mp4", inbox() / "linked.jpg");
  drop("ghost.mp4", "g");
  // symlinked.mp4 is itself a link to a video and produces no event of its own, while ghost.mp4
  // waits for metadata like clip.mp4.
  fs::create_symlink(inbox() / "ghost.mp4", inbox() / "symlinked.mp4");
  // Three scans 20 s apart still report each marker only once.
  for (int i = 0; i < 3; ++i) {
    clock_.advance(20);
    scan();
  }
  EXPECT_EQ(events_of("input_waiting_metadata").size(), 2u);  // clip.mp4, ghost.mp4
  ASSERT_EQ(events_of("input_rejected").size(), 1u);           // linked.mp4's cover is a link
  EXPECT_EQ(events_of("input_rejected")[0]["detail"], R"({"watch_id": "w1", "filename": "linked.mp4"})");
  EXPECT_EQ(folders().inbox()[0]["waiting_metadata"], true);
  EXPECT_TRUE(intakes().empty());

  // As soon as clip.yaml exists, the inbox view clears waiting_metadata, before any scan.
  drop("clip.yaml", "title: Clip\n");
  EXPECT_EQ(folders().inbox()[0], (Json{{"watch_id", "w1"}, {"name", "clip.mp4"}, {"size", 11}, {"priority", 0},
                                        {"waiting_metadata", false}}));
  settle();
  ASSERT_EQ(intakes().size(), 1u);
  drop("clip.srt", kCaption);  // too late
  // Repeated scans log late_sidecar only once, tied to the task that already claimed clip.mp4, and
  // the caption stays in the inbox.
  for (int i = 0; i < 3; ++i) scan();
  const auto late = events_of("late_sidecar");
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0]["task_id"], intakes()[0]["task_id"]);
  EXPECT_TRUE(fs::exists(inbox() / "clip.srt"));
}

TEST_F(FolderTest, AWatchWithoutAuthorisationOrDisabledIsLeftAlone) {
  // A token file for main whose credentials are null leaves the watch unusable, so settling claims
  // nothing.
  files::atomic_json(dir_ / "home/tokens/youtube_main.json",
                     {{"schema", 1}, {"channel_id", "UC1"}, {"credentials", nullptr}});
  drop("clip.mp4");
  settle();
  EXPECT_TRUE(intakes().empty());
  // Once authorised again, a disabled watch is still skipped, and neither case writes any event.
  authorize("main", "UC1");
  watch({{"enabled", false}});
  settle();
  EXPECT_TRUE(intakes().empty());
  EXPECT_TRUE(store().events(10).empty());
}

// Each sidecar problem rejects the claim: the group ends in failed/<id> with
// the message's code, and nothing is queued.
TEST_F(FolderTest, RejectedClaimsEndInFailedWithTheirCode) {
  // what labels the case. companions pairs a suffix with content for files sharing the video's
  // stem. error_code is the code expected on the intake row.
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> companions;
    const char* error_code;
  };
  // Sidecars that fail to parse as YAML or JSON record internal_error. Content that parses but is
  // refused records invalid_input, including the size limit, two sidecars, covers or captions, and
  // unknown or disallowed keys.
  const Case cases[] = {
      {"duplicate YAML key", {{"yaml", "title: a\ntitle: b\n"}}, "internal_error"},
      {"two YAML documents", {{"yaml", "title: a\n---\ntitle: b\n"}}, "internal_error"},
      {"YAML tag", {{"yml", "title: !!str a\n"}}, "internal_error"},
      {"YAML syntax", {{"yaml", "title: [\n"}}, "internal_error"},
      {"not JSON", {{"json", "{"}}, "internal_error"},
      {"not an object", {{"json", "[1]"}}, "invalid_input"},
      {"over 1 MiB", {{"json", "{\"description\": \"" + std::string(1048576, 'x') + "\"}"}}, "invalid_input"},
      {"two sidecars", {{"json", "{}"}, {"yaml", "{}"}}, "invalid_input"},
      {"publish_at", {{"json", R"({"publish_at": "2030-01-01T00:00:00Z"})"}}, "invalid_input"},
      {"unknown key", {{"yaml", "path: /etc/passwd\n"}}, "invalid_input"},
      {"cover outside", {{"json", R"({"thumbnail": "../x.jpg"})"}}, "invalid_input"},
      {"two covers", {{"jpg", "a"}, {"png", "b"}}, "invalid_input"},
      {"two captions", {{"srt", kCaption}, {"vtt", std::string("WEBVTT\n\n") + kCaption}}, "invalid_input"},
      {"caption not claimed", {{"json", R"({"captions": [{"path": "other.srt", "language": "en"}]})"}}, "invalid_input"},
      {"yes is no title", {{"yaml", "title: yes\n"}}, "invalid_input"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own stem v1, v2 and so on, so earlier failed groups never mix with the
    // new one.
    const std::string stem = "v" + std::to_string(++n);
    drop(stem + ".mp4", "content " + stem);
    for (const auto& [suffix, content] : c.companions) drop(stem + "." + suffix, content);
    settle();
    const auto rows = intakes();
    // Rows accumulate over the loop, so this case's row is the last one.
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(n));
    const Json& row = rows.back();
    EXPECT_EQ(row["state"], "archived_failed");
    EXPECT_EQ(row["error_code"], c.error_code);
    EXPECT_EQ(row["task_id"], nullptr);
    EXPECT_EQ(row["current_dir"], (root_ / "failed" / row["id"].get<std::string>()).string());
    // The failed folder holds the video plus every companion that was dropped with it.
    EXPECT_EQ(names(root_ / "failed" / row["id"].get<std::string>()).size(), 1 + c.companions.size());
  }
  EXPECT_TRUE(tasks().empty());
  // Each case logs exactly one intake_error.
  EXPECT_EQ(events_of("intake_error").size(), std::size(cases));
}

TEST_F(FolderTest, TemplatesCoversAndCaptions) {
  // The template's fixed cover lives outside the watch root.
  vu::testing::write_file(dir_ / "fixed.png", "png");
  // Template t1 supplies the title pattern, a fixed cover and tags, and the watch's defaults set
  // made_for_kids to true.
  watch({{"template_id", "t1"}, {"defaults", {{"made_for_kids", true}}}},
        Json::array({{{"id", "t1"},
                      {"name", "T"},
                      {"metadata",
                       {{"title", "[{filename}]"}, {"thumbnail", (dir_ / "fixed.png").string()}, {"tags", {"t"}}}}}}));
  // The template's fixed cover when nothing else is there.
  drop("a.mp4", "a");
  // A sidecar thumbnail key turns it off: a claimed cover file is used.
  drop("b.mp4", "b");
  // captions: [] turns off attachment even though b.srt is claimed with the group.
  drop("b.yaml", "thumbnail: null\ncaptions: []\n");
  drop("b.jpg", "jpg");
  drop("b.srt", kCaption);
  // Captions named by the sidecar, both attached.
  drop("c.mp4", "c");
  drop("c.srt", kCaption);
  drop("c.vtt", std::string("WEBVTT\n\n") + kCaption);
  // thumbnail: null with no cover file leaves c.mp4 without a thumbnail. Each caption keeps its
  // own language and optional name.
  drop("c.json", R"({"thumbnail": null, "captions": [{"path": "c.srt", "language": "en", "name": "English"},
                                                     {"path": "c.vtt", "language": "fr"}]})");
  settle();
  std::map<std::string, Json> meta;
  std::map<std::string, fs::path> folder;
  for (const auto& row : intakes()) {
    ASSERT_EQ(row["state"], "active") << row.dump();
    const auto task = store().get(row["task_id"].get<std::string>());
    meta[row["video_name"].get<std::string>()] = text::parse_json(task["metadata"].get<std::string>());
    folder[row["video_name"].get<std::string>()] = row["current_dir"].get<std::string>();
  }
  EXPECT_EQ(meta["a.mp4"]["title"], "[a]");
  EXPECT_EQ(meta["a.mp4"]["made_for_kids"], true);
  // The template's cover is copied into the claimed folder as _template-cover.png, and the
  // thumbnail points at that copy.
  EXPECT_EQ(meta["a.mp4"]["thumbnail"], (folder["a.mp4"] / "_template-cover.png").string());
  EXPECT_EQ(vu::testing::read_file(folder["a.mp4"] / "_template-cover.png"), "png");
  EXPECT_EQ(meta["b.mp4"]["thumbnail"], (folder["b.mp4"] / "b.jpg").string());
  EXPECT_EQ(meta["b.mp4"]["captions"], Json::array());  // an empty list turns attachment off
  ASSERT_EQ(meta["c.mp4"]["captions"].size(), 2u);
  EXPECT_EQ(meta["c.mp4"]["captions"][0]["name"], "English");
  EXPECT_EQ(meta["c.mp4"]["captions"][1]["language"], "fr");
  EXPECT_EQ(meta["c.mp4"]["thumbnail"], nullptr);
}

TEST_F(FolderTest, ArchivePassFollowsTheTask) {
  drop("a.mp4", "a");
  drop("b.mp4", "b");
  drop("c.mp4", "c");
  settle();
  const auto rows = intakes();
  ASSERT_EQ(rows.size(), 3u);
  auto id_of = [&](int i) { return rows[i]["id"].get<std::string>(); };
  auto task_of = [&](int i) { return rows[i]["task_id"].get<std::string>(); };
  // Task states are set directly in the store, and the archive pass acts on them.
  store().update(task_of(0), {{"state", "done"}});
  store().update(task_of(1), {{"state", "failed"}});
  service().cancel({task_of(2)});  // cancel runs the archive pass itself
  EXPECT_TRUE(fs::exists(root_ / "failed" / id_of(2) / "c.mp4"));
  folders().archive();
  EXPECT_EQ(names(root_ / "done" / id_of(0)), std::vector<std::string>{"a.mp4"});
  EXPECT_EQ(names(root_ / "failed" / id_of(1)), std::vector<std::string>{"b.mp4"});
  // With all three archived, nothing is left under uploading.
  EXPECT_TRUE(names(root_ / "uploading").empty());
  // The task keeps reading its file where the folder is now.
  EXPECT_EQ(store().get(task_of(1))["snapshot_path"], (root_ / "failed" / id_of(1) / "b.mp4").string());

  // Retried and done: on to done/.
  store().update(task_of(1), {{"state", "done"}});
  // A task that was in failed/ and is now done moves from failed/ to done/.
  folders().archive();
  EXPECT_EQ(intakes()[1]["state"], "archived_done");
  EXPECT_TRUE(fs::exists(root_ / "done" / id_of(1) / "b.mp4"));

  // A target that is already there is never overwritten; one diagnostic.
  drop("d.mp4", "d");
  settle();
  const Json d = intakes().back();
  // A pre-existing done/<id> blocks the move. The intake stays active with recovery_error, three
  // passes log one event, and the files stay in uploading.
  fs::create_directories(root_ / "done" / d["id"].get<std::string>());
  store().update(d["task_id"].get<std::string>(), {{"state", "done"}});
  for (int i = 0; i < 3; ++i) folders().archive();
  EXPECT_EQ(intakes().back()["state"], "active");
  EXPECT_EQ(intakes().back()["error_code"], "recovery_error");
  EXPECT_EQ(events_of("recovery_error").size(), 1u);
  EXPECT_TRUE(fs::exists(root_ / "uploading" / d["id"].get<std::string>() / "d.mp4"));
}

TEST_F(FolderTest, InterruptedJournalRowsAreFinished) {
  drop("a.mp4", "a");
  drop("a.json", R"({"title": "A"})");
  scan();
  clock_.advance(10);
  // A claim that crashed after moving its first file.
  const std::string id = "0123456789abcdef0123456789abcdef";
  const fs::path claimed = root_ / "uploading" / id;
  fs::create_directories(claimed);
  fs::rename(inbox() / "a.mp4", claimed / "a.mp4");
  store().transact([&](store::Connection& db) {
    // The row is in state claiming and lists both files, while only a.mp4 has been moved.
    db.execute("INSERT INTO intakes VALUES (?, ?, 'main', 'a.mp4', '[\"a.mp4\", \"a.json\"]', "
               "'{\"made_for_kids\": false, \"__priority\": 0, \"__template_thumbnail\": null}', ?, ?, 'claiming', "
               "NULL, NULL, NULL)",
               {id, root_.string(), claimed.string(), claimed.string()});
  });
  folders().archive();  // recovery runs in every pass
  auto row = intakes().at(0);
  EXPECT_EQ(row["state"], "active");
  // Recovery moves the remaining a.json and creates the task with the sidecar's title.
  EXPECT_EQ(names(claimed), (std::vector<std::string>{"a.json", "a.mp4"}));
  EXPECT_EQ(text::parse_json(store().get(row["task_id"].get<std::string>())["metadata"].get<std::string>())["title"],
            "A");
  // A run that died after creating the task: finished from the task, even
  // though the account record is gone by now.
  store().transact([&](store::Connection& db) { db.execute("UPDATE intakes SET state = 'claiming', task_id = NULL"); });
  fs::remove(dir_ / "home/tokens/youtube_main.json");
  folders().archive();
  EXPECT_EQ(intakes().at(0)["task_id"], row["task_id"]);
  EXPECT_EQ(tasks().size(), 1u);
  EXPECT_EQ(intakes().at(0)["state"], "active");

  // An archive move that crashed after the rename.
  store().update(row["task_id"].get<std::string>(), {{"state", "done"}});
  const fs::path done = root_ / "done" / id;
  store().transact([&](store::Connection& db) {
    db.execute("UPDATE intakes SET state = 'archiving', destination = ?", {done.string()});
  });
  fs::rename(claimed, done);
  scan();
  row = intakes().at(0);
  EXPECT_EQ(row["state"], "archived_done");
  EXPECT_EQ(row["current_dir"], done.string());
  EXPECT_EQ(row["destination"], nullptr);
}

TEST_F(FolderTest, LayoutProblemsAreWatchErrorsAndNoLinkIsFollowed) {
  fs::create_directories(dir_ / "elsewhere");
  // The root itself replaced by a link after the configuration was saved.
  fs::create_directory_symlink(dir_ / "elsewhere", root_);
  scan();
  ASSERT_EQ(events_of("watch_error").size(), 1u);
  EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
  // A link planted as the inbox.
  fs::remove(root_);
  fs::create_directories(root_);
  // The same holds for a link planted as the inbox, with a second watch_error and no intake.
  fs::create_directory_symlink(dir_ / "elsewhere", root_ / "inbox");
  scan();
  EXPECT_EQ(events_of("watch_error").size(), 2u);
  EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
  EXPECT_TRUE(intakes().empty());
}

}  // namespace
}  // namespace vu::folders
