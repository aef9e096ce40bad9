/*
 * Tests the intake side of TaskStore: what enqueue records and shows publicly, how it deduplicates
 * content per channel, and how it stages copies. The tests also cover aborted commits, two
 * processes racing, claimed files from an intake folder, path mapping after that folder moves, and
 * the event log. Most tests use the StoreTest fixture. IntakeFolderTest adds a watch root and an
 * active intakes row that its tests enqueue against.
 */
#include "store/task_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "crypto/sha256.h"
#include "store/store_fixture.h"
#include "video/file_identity.h"

namespace vu::store {
namespace {

using testing_support::kNow;
using testing_support::message_of;
using testing_support::StoreTest;
using text::Json;
namespace fs = std::filesystem;

using IntakeTest = StoreTest;

// Returns an empty list when no staging directory exists, as happens when only claimed files have
// been enqueued.
std::vector<std::string> staged_names(const fs::path& home) {
  std::vector<std::string> out;
  if (!fs::exists(home / "staging")) return out;
  for (const auto& entry : fs::directory_iterator(home / "staging")) out.push_back(entry.path().filename().string());
  return out;
}

TEST_F(IntakeTest, NewTaskRecordAndPublicForm) {
  auto path = video("clip.mp4", "content one");
  // The trailing argument becomes not_before.
  const auto task = store().enqueue(spec_for(path), "main", "UC1", std::nullopt, 1800000000.5);
  const std::string digest = crypto::sha256_hex("content one");
  // Task ids are 32 characters long.
  EXPECT_EQ(task["id"].get<std::string>().size(), 32u);
  EXPECT_EQ(task["state"], "queued");
  EXPECT_EQ(task["platform"], "youtube");
  EXPECT_EQ(task["account"], "main");
  EXPECT_EQ(task["channel_id"], "UC1");
  EXPECT_EQ(task["path"], path.string());
  EXPECT_EQ(task["not_before"], 1800000000.5);
  EXPECT_EQ(task["created_at"], kNow);
  EXPECT_EQ(task["sha256"], digest);
  EXPECT_EQ(task["size"], 11);
  // A plain source is copied to home/staging/<digest>, and the signature recorded is the signature
  // of that copy.
  EXPECT_EQ(task["snapshot_path"], (home_ / "staging" / digest).string());
  EXPECT_EQ(task["snapshot_sig"], video::file_signature(home_ / "staging" / digest));
  EXPECT_EQ(task["intake_id"], nullptr);
  EXPECT_EQ(task["captions_state"], "{}");
  const Json meta = text::parse_json(task["metadata"].get<std::string>());
  // The title comes from the file stem and the MIME type from the extension.
  EXPECT_EQ(meta["title"], "clip");
  EXPECT_EQ(meta["mime"], "video/mp4");

  const auto pub = public_task(task);
  // The public form has 23 keys in kPublicFields order and leaves out internal paths, metadata and
  // the session.
  ASSERT_EQ(pub.size(), 23u);
  std::size_t i = 0;
  for (const auto& item : pub.items()) EXPECT_EQ(item.key(), kPublicFields[i++]);
  EXPECT_EQ(pub["size"], 11);
  for (const char* hidden : {"path", "metadata", "session_uri", "snapshot_path", "captions_state"})
    EXPECT_FALSE(pub.contains(hidden)) << hidden;

  EXPECT_EQ(message_of([&] { store().get("nope"); }), "任务不存在");
}

TEST_F(IntakeTest, SameContentIsNeverQueuedTwiceForAChannel) {
  auto path = video("clip.mp4", "same content");
  const auto first = store().enqueue(spec_for(path), "main", "UC1");
  const auto again = store().enqueue(spec_for(path), "main", "UC1");
  EXPECT_EQ(again["id"], first["id"]);
  auto copy = video("copy.mkv", "same content");
  // Copied content enqueued under another account on the same channel still maps to the first
  // task.
  EXPECT_EQ(store().enqueue(spec_for(copy), "other", "UC1")["id"], first["id"]);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM targets"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM videos"), 1);
  // One target, one videos row and one staged file: the duplicates added nothing.
  EXPECT_EQ(staged_names(home_).size(), 1u);

  // Another channel: a second task sharing the content row and staged file.
  const auto second = store().enqueue(spec_for(path), "alt", "UC2");
  // A second channel gets a new task that shares the content row and the staged copy.
  EXPECT_NE(second["id"], first["id"]);
  EXPECT_EQ(second["video_ref"], first["video_ref"]);
  EXPECT_EQ(second["snapshot_path"], first["snapshot_path"]);
  EXPECT_EQ(second["snapshot_sig"], first["snapshot_sig"]);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM videos"), 1);
  EXPECT_EQ(staged_names(home_).size(), 1u);

  // Finished, cancelled or purged tasks are returned unchanged.
  for (const char* state : {"done", "cancelled"}) {
    set(first["id"].get<std::string>(), {{"state", state}, {"remote_state", "succeeded"}});
    const auto before = store().get(first["id"].get<std::string>());
    // A done or cancelled task is returned as it is, not requeued.
    EXPECT_EQ(store().enqueue(spec_for(path), "main", "UC1"), before);
  }
  store().bulk({first["id"].get<std::string>()}, "purge");
  const auto purged = store().get(first["id"].get<std::string>());
  EXPECT_EQ(store().enqueue(spec_for(path), "main", "UC1"), purged);
  // Even after purge the old task is returned; the two targets are the first task and the UC2 one.
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM targets"), 2);
}

TEST_F(IntakeTest, FailureBeforeCommitLeavesOnlyAnUnreferencedStagedFile) {
  store().transact([](Connection& db) {
    db.exec("CREATE TRIGGER refuse BEFORE INSERT ON targets BEGIN SELECT RAISE(ABORT, 'refused'); END");
  });
  // The trigger aborts the target insert, so enqueue throws after staging.
  EXPECT_THROW(store().enqueue(spec_for(video("clip.mp4", "orphan")), "main", "UC1"), SqliteError);
  EXPECT_EQ(staged_names(home_), std::vector<std::string>{crypto::sha256_hex("orphan")});
  // No videos row is left either, so it was rolled back together with the target; only the staged
  // file remains.
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM videos"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM targets"), 0);

  // A later submission of the same content uses the staged file.
  store().transact([](Connection& db) { db.exec("DROP TRIGGER refuse"); });
  const auto task = store().enqueue(spec_for(video("again.mp4", "orphan")), "main", "UC1");
  // The earlier staged file is reused: there is still one name.
  EXPECT_EQ(staged_names(home_).size(), 1u);
  EXPECT_EQ(task["sha256"], crypto::sha256_hex("orphan"));

  // An invalid spec writes nothing at all.
  EXPECT_EQ(message_of([&] { store().enqueue(spec_for(dir_ / "videos/missing.mp4"), "main", "UC1"); }),
            "请选择非空、受支持的视频文件：mp4/mov/mkv/webm/avi/m4v");
  // A missing source is refused before anything is written: the target count is unchanged.
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM targets"), 1);
}

TEST_F(IntakeTest, TwoProcessesSubmittingTogetherGetOneTask) {
  // The source is 3 MiB, large enough that the two staging copies overlap.
  auto path = video("clip.mp4", std::string(3 << 20, 'z'));
  // The database exists before the race; no connection of this process is
  // open across the fork.
  { TaskStore prepare(home_, clock_); }
  // Each child opens its own TaskStore after the fork and returns the id it got.
  const auto ids = vu::testing::race_children(2, [&] {
    TaskStore own(home_, clock_);
    return own.enqueue(spec_for(path), "main", "UC1")["id"].get<std::string>();
  });
  ASSERT_TRUE(ids[0] && ids[1]) << "a process failed";
  EXPECT_EQ(ids[0]->size(), 32u);
  // Both processes got the same id, with one target and one staged file between them.
  EXPECT_EQ(*ids[0], *ids[1]);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM targets"), 1);
  EXPECT_EQ(staged_names(home_).size(), 1u);
}

class IntakeFolderTest : public StoreTest {
 protected:
  // A watch root with a claimed group in uploading/<intake id>.
  void SetUp() override {
    // uploading/<intake id> holds a video, a cover and a zh caption. The intakes row has both
    // original_dir and current_dir pointing there.
    root_ = dir_ / "watch";
    uploading_ = root_ / "uploading" / intake_id_;
    fs::create_directories(uploading_);
    vu::testing::write_file(uploading_ / "clip.mp4", "claimed video");
    vu::testing::write_file(uploading_ / "cover.png", "cover");
    vu::testing::write_file(uploading_ / "clip.zh.srt", "1\n00:00:01,000 --> 00:00:02,000\nhi\n");
    store().transact([&](Connection& db) {
      db.execute("INSERT INTO intakes (id, root, account, video_name, files, defaults, original_dir, current_dir, "
                 "state) VALUES (?, ?, 'main', 'clip.mp4', '[]', '{\"a\": 1}', ?, ?, 'active')",
                 {intake_id_, root_.string(), uploading_.string(), uploading_.string()});
    });
  }
  video::VideoSpec claimed_spec() {
    // The video, thumbnail and caption all point into the claimed folder.
    auto spec = spec_for(uploading_ / "clip.mp4");
    spec.thumbnail = (uploading_ / "cover.png").string();
    spec.captions = Json::array({{{"path", (uploading_ / "clip.zh.srt").string()}, {"language", "zh"}}});
    return spec;
  }

  std::string intake_id_ = "0123456789abcdef0123456789abcdef";
  fs::path root_, uploading_;
};

TEST_F(IntakeFolderTest, ClaimedFileIsUsedInPlaceAndReadOnly) {
  const auto task = store().enqueue(claimed_spec(), "main", "UC1", intake_id_);
  // A claimed file is made read-only where it is, and the task points at it directly with nothing
  // staged.
  EXPECT_EQ(vu::testing::file_mode(uploading_ / "clip.mp4"), 0400u);
  EXPECT_EQ(task["intake_id"], intake_id_);
  EXPECT_EQ(task["managed_path"], (uploading_ / "clip.mp4").string());
  EXPECT_EQ(task["snapshot_path"], (uploading_ / "clip.mp4").string());
  EXPECT_EQ(task["snapshot_sig"], video::file_signature(uploading_ / "clip.mp4"));
  EXPECT_TRUE(staged_names(home_).empty());

  // A claim finished again after a crash: the same task, and its recorded
  // signature still names the file as it is.
  ::usleep(20 * 1000);
  // The pause lets time pass before the second enqueue. The signature is then checked against the
  // file as it stands afterwards.
  const auto again = store().enqueue(claimed_spec(), "main", "UC1", intake_id_);
  EXPECT_EQ(again["id"], task["id"]);
  EXPECT_EQ(again["snapshot_sig"], video::file_signature(uploading_ / "clip.mp4"));
}

TEST_F(IntakeFolderTest, ContentQueuedFromTheCommandLineIsReturnedAndFileStillLocked) {
  const auto existing = store().enqueue(spec_for(video("same.mp4", "claimed video")), "main", "UC1");
  const auto task = store().enqueue(claimed_spec(), "main", "UC1", intake_id_);
  // Content already queued from a plain path returns that task, without an intake link, and the
  // claimed file is still made read-only.
  EXPECT_EQ(task["id"], existing["id"]);
  EXPECT_EQ(task["intake_id"], nullptr);
  EXPECT_EQ(vu::testing::file_mode(uploading_ / "clip.mp4"), 0400u);
}

TEST_F(IntakeFolderTest, PathsFollowTheFolderWhileTheRowKeepsTheOriginal) {
  const auto task = store().enqueue(claimed_spec(), "main", "UC1", intake_id_);
  const auto failed = root_ / "failed" / intake_id_;
  fs::create_directories(failed.parent_path());
  // The folder is moved to failed/, and current_dir is updated to follow it.
  fs::rename(uploading_, failed);
  store().transact([&](Connection& db) {
    db.execute("UPDATE intakes SET current_dir = ? WHERE id = ?", {failed.string(), intake_id_});
  });

  const auto moved = store().get(task["id"].get<std::string>());
  // get maps paths inside metadata, thumbnail and captions to current_dir.
  EXPECT_EQ(moved["path"], (failed / "clip.mp4").string());
  EXPECT_EQ(moved["snapshot_path"], (failed / "clip.mp4").string());
  const Json meta = text::parse_json(moved["metadata"].get<std::string>());
  EXPECT_EQ(meta["path"], (failed / "clip.mp4").string());
  EXPECT_EQ(meta["thumbnail"], (failed / "cover.png").string());
  EXPECT_EQ(meta["captions"][0]["path"], (failed / "clip.zh.srt").string());

  store().transact([&](Connection& db) {
    auto row = db.query_one("SELECT path, metadata FROM targets WHERE id = ?", {task["id"]});
    // The stored row still holds the original uploading paths.
    EXPECT_EQ(row["path"], (uploading_ / "clip.mp4").string());
    const Json stored = text::parse_json(row["metadata"].get<std::string>());
    EXPECT_EQ(stored["captions"][0]["path"], (uploading_ / "clip.zh.srt").string());
  });

  // due() maps the same way.
  const auto due = store().due();
  ASSERT_EQ(due.size(), 1u);
  // due applies the same mapping as get.
  EXPECT_EQ(due[0], moved);
}

TEST_F(StoreTest, EventLog) {
  store().event("auth_hold", std::string("t1"), {{"account", "main"}, {"message", "授权"}});
  clock_.advance(1);
  store().event("supervisor_error");
  auto events = store().events();
  ASSERT_EQ(events.size(), 2u);
  // Events come back newest first.
  EXPECT_EQ(events[0]["kind"], "supervisor_error");
  EXPECT_EQ(events[0]["task_id"], nullptr);
  EXPECT_EQ(events[0]["detail"], "{}");
  EXPECT_EQ(events[0]["created_at"], kNow + 1);
  // detail is stored as JSON text with ", " and ": " separators.
  EXPECT_EQ(events[1]["detail"], R"({"account": "main", "message": "授权"})");
  EXPECT_EQ(events[1]["task_id"], "t1");
  std::vector<std::string> keys;
  for (const auto& item : events[0].items()) keys.push_back(item.key());
  // Each event has exactly these keys, in this order.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "created_at", "kind", "task_id", "detail"}));

  store().transact([](Connection& db) {
    for (int i = 0; i < 600; ++i) db.execute("INSERT INTO events (created_at, kind, detail) VALUES (1, 'x', '{}')");
  });
  events = store().events(1000);
  // A requested limit of 1000 is capped at 500, and ids run in descending order.
  EXPECT_EQ(events.size(), 500u);
  EXPECT_GT(events.front()["id"].get<int>(), events.back()["id"].get<int>());
  // A smaller limit is honored.
  EXPECT_EQ(store().events(3).size(), 3u);
}

}  // namespace
}  // namespace vu::store
