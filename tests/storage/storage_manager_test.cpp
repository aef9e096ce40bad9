/*
 * Tests the service's StorageManager, which lists the local files it may delete (staging copies
 * made at enqueue, leftover temporaries and archived intake folders) and deletes them on request,
 * on abandonment or in periodic maintenance. inventory gives each file an Entry saying whether it
 * is eligible, why not, when it becomes due, and whether a forced abandon is allowed. clean,
 * abandon and maintain act on those entries, and remove checks each file's identity again at the
 * unlink. The tests build state through the folder fixture and the store, then compare reasons,
 * returned counts and what is left on disk.
 */
#include "storage/storage_manager.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "captions/caption_checkpoint.h"
#include "crypto/sha256.h"
#include "video/file_identity.h"
#include "folders/folder_fixture.h"

namespace vu::storage {
namespace {

using folders::testing_support::FolderTest;
using service::testing_support::kNow;
using text::Json;
namespace fs = std::filesystem;

class StorageTest : public FolderTest {
 protected:
  // The manager belongs to the service the fixture built.
  const StorageManager& storage() { return service().storage(); }
  // A task's staging copy is the path in its snapshot_path field.
  fs::path staging(const std::string& task_id) { return store().get(task_id)["snapshot_path"].get<std::string>(); }
  // Done, processed and confirmed `ago` seconds before now.
  void confirm(const std::string& task_id, double ago = 0) {
    store().update(task_id, {{"state", "done"}, {"remote_state", "succeeded"}, {"remote_checked", clock_.now() - ago}});
  }
  std::optional<Entry> entry(const std::string& id) {
    for (auto& e : storage().inventory())
      if (e.id == id) return e;
    return std::nullopt;
  }
  // Ids of path-based entries are a kind prefix followed by the SHA-256 hex of the path text.
  std::string id_of(const fs::path& path, const char* kind = "staging:") {
    return kind + crypto::sha256_hex(path.string());
  }
  // Every caption track of the task uploaded, serving, processed long ago.
  void serve_captions(const std::string& task_id) {
    // Builds a checkpoint with one served, processed entry for each caption in the task's
    // metadata, keyed by track_key from the track's hash, language and name.
    const Json meta = text::parse_json(store().get(task_id)["metadata"].get<std::string>());
    Json checkpoint = Json::object();
    for (const auto& track : meta["captions"])
      checkpoint[captions::track_key(track["sha256"].get<std::string>(), track["language"].get<std::string>(),
                                     track["name"].get<std::string>())] = {
          {"state", "done"}, {"id", "c1"}, {"status", "serving"}, {"processed_at", 1.0}};
    store().update(task_id, {{"captions_state", captions::checkpoint_text(checkpoint)}});
  }
  // Sets both access and modification times to now minus the given seconds, on the link itself if
  // path is a symlink.
  void age(const fs::path& path, double seconds_before_now) {
    const double at = clock_.now() - seconds_before_now;
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(at);
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }
};


TEST_F(StorageTest, SettingsAreCheckedWhole) {
  // Defaults: cleanup enabled with 24 h retention, and archive cleanup off with 24 h retention.
  EXPECT_EQ(storage().settings(), (Json{{"enabled", true}, {"retention_hours", 24}, {"archive_enabled", false},
                                       {"archive_retention_hours", 24}}));
  // 0 and 720 hours are the two ends of the accepted range.
  const Json good = {{"enabled", false}, {"retention_hours", 0}, {"archive_enabled", true},
                     {"archive_retention_hours", 720}};
  EXPECT_EQ(storage().settings(good), good);
  EXPECT_EQ(storage().settings(), good);
  // Refused: missing keys, an extra key, a non-object, 721 hours, a bool where hours belong, and 1
  // where a bool belongs. The first three share one message, and the last three share another.
  const std::pair<Json, const char*> refused[] = {
      {Json{{"enabled", true}}, "invalid_input: 空间设置字段无效"},
      {Json{{"enabled", true}, {"retention_hours", 1}, {"archive_enabled", true}, {"archive_retention_hours", 1},
            {"extra", 1}},
       "invalid_input: 空间设置字段无效"},
      {Json::array(), "invalid_input: 空间设置字段无效"},
      {Json{{"enabled", true}, {"retention_hours", 721}, {"archive_enabled", true}, {"archive_retention_hours", 1}},
       "invalid_input: 保留时间需为0–720小时，开关需为是/否"},
      {Json{{"enabled", true}, {"retention_hours", true}, {"archive_enabled", true}, {"archive_retention_hours", 1}},
       "invalid_input: 保留时间需为0–720小时，开关需为是/否"},
      {Json{{"enabled", 1}, {"retention_hours", 1}, {"archive_enabled", true}, {"archive_retention_hours", 1}},
       "invalid_input: 保留时间需为0–720小时，开关需为是/否"},
  };
  for (const auto& [value, message] : refused) {
    EXPECT_EQ(vu::testing::message_of([&] { storage().settings(value); }), message) << value.dump();
  }
  // Every refusal left the last accepted settings in place.
  EXPECT_EQ(storage().settings(), good);
}

// Nothing a live or unconfirmed task needs is deletable; a confirmed copy
// waits for its retention time before an automatic cleanup takes it.
TEST_F(StorageTest, StagingCopiesFollowTheirTasks) {
  const auto shared = add_task("shared content");
  video::VideoSpec spec;
  spec.path = store().get(shared)["path"];  // the same content for another channel
  const auto other = store().enqueue(spec, "other", "UC2")["id"].get<std::string>();
  ASSERT_EQ(staging(other), staging(shared));
  const std::string shared_id = id_of(staging(shared));

  struct Case {
    const char* state;
    const char* reason;
  };
  // Any state other than done on the second task keeps the shared copy with the same reason, even
  // while the first task is confirmed. The entry lists both tasks.
  for (const Case c : {Case{"queued", "关联任务仍在上传、可恢复或待核对"}, Case{"uploading", "关联任务仍在上传、可恢复或待核对"},
                       Case{"retry", "关联任务仍在上传、可恢复或待核对"}, Case{"quota_wait", "关联任务仍在上传、可恢复或待核对"},
                       Case{"auth_required", "关联任务仍在上传、可恢复或待核对"}, Case{"failed", "关联任务仍在上传、可恢复或待核对"},
                       Case{"uncertain", "关联任务仍在上传、可恢复或待核对"}, Case{"cancelled", "关联任务仍在上传、可恢复或待核对"}}) {
    SCOPED_TRACE(c.state);
    confirm(shared, 7200);
    store().update(other, {{"state", c.state}});
    const auto e = entry(shared_id);
    ASSERT_TRUE(e);
    EXPECT_FALSE(e->eligible);
    EXPECT_EQ(e->reason, c.reason);
    EXPECT_EQ(e->tasks.size(), 2u);
  }
  // Done but processing not confirmed.
  store().update(other, {{"state", "done"}, {"remote_state", "processing"}});
  EXPECT_EQ(entry(shared_id)->reason, "尚未确认YouTube处理成功");
  // A caption's processing time that is no time.
  confirm(other, 3600);
  // processed_at must be a time. A value of true keeps the whole group.
  store().update(other, {{"captions_state", R"({"k": {"state": "done", "processed_at": true}})"}});
  EXPECT_EQ(entry(shared_id)->reason, "字幕处理确认时间无效，保留整组素材");
  store().update(other, {{"captions_state", "{}"}});
  // Confirmed an hour ago with 24 hours of retention: eligible on request,
  // not yet for the automatic cleanup.
  const auto e = entry(shared_id);
  EXPECT_TRUE(e->eligible);
  // The due time is the later confirmation plus retention. other was confirmed 3600 s ago and
  // shared 7200 s ago, so it is now - 3600 + 86400.
  EXPECT_EQ(e->eligible_at, clock_.now() - 3600 + 24 * 3600);
  // maintain deletes only entries that are already due. clean with an explicit id takes an
  // eligible entry at once.
  EXPECT_EQ(storage().maintain()["deleted"], 0);
  EXPECT_TRUE(fs::exists(staging(shared)));
  const Json manual = storage().clean(std::vector<std::string>{shared_id});
  EXPECT_EQ(manual["deleted"], 1);
  // freed_bytes is the copy's size, and shared content is 14 bytes.
  EXPECT_EQ(manual["freed_bytes"], 14);
  EXPECT_FALSE(fs::exists(staging(shared)));
  // The last cleanup result is kept and reported by status.
  EXPECT_EQ(storage().status()["last_cleanup"], manual);
}

TEST_F(StorageTest, RetentionZeroAndChangedCopies) {
  const auto id = add_task("content");
  confirm(id);
  // Retention 0 makes a confirmed copy due immediately.
  storage().settings({{"enabled", true}, {"retention_hours", 0}, {"archive_enabled", false},
                      {"archive_retention_hours", 24}});
  const fs::path copy = staging(id);
  // Changed since staging (its signature no longer matches): kept, but it can
  // still be abandoned.
  ::chmod(copy.c_str(), 0600);
  ::chmod(copy.c_str(), 0400);
  auto e = entry(id_of(copy));
  EXPECT_FALSE(e->eligible);
  EXPECT_EQ(e->reason, "副本身份或内容状态已改变，普通清理不会删除；可核对后主动放弃");
  EXPECT_TRUE(e->force_allowed);
  EXPECT_EQ(storage().maintain()["deleted"], 0);
  // Storing the file's current signature makes it match again.
  store().update(id, {{"snapshot_sig", video::file_signature(copy)}});
  EXPECT_EQ(storage().maintain()["deleted"], 1);  // due at its confirmation time
}

TEST_F(StorageTest, EveryIdentityIsCheckedAgainAtTheUnlink) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> change;
    const char* kind;
  };
  // Each change happens after the inventory: a new file at the same path, extra bytes written in
  // place, or a symlink to the moved original. The first two are refused as changed, and the link
  // fails with a system error.
  const Case cases[] = {
      {"replaced by a new file",
       [](const fs::path& p) {
         fs::remove(p);
         vu::testing::write_file(p, "other");
       },
       "InvalidInput"},
      {"rewritten in place",
       [](const fs::path& p) {
         ::chmod(p.c_str(), 0600);
         vu::testing::write_file(p, "content plus more");
       },
       "InvalidInput"},
      {"turned into a link",
       [](const fs::path& p) {
         fs::rename(p, p.string() + ".moved");
         fs::create_symlink(p.string() + ".moved", p);
       },
       "OSError"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto id = add_task("content " + std::to_string(++n));
    const fs::path copy = staging(id);
    store().update(id, {{"state", "cancelled"}});
    const auto e = entry(id_of(copy));
    ASSERT_TRUE(e);
    c.change(copy);
    // The test holds the worker lock itself around the direct remove call.
    auto held = service().worker_lock();
    std::string error;
    try {
      storage().remove(*e);
    } catch (const errors::InvalidInput& failure) {
      error = "InvalidInput: " + failure.message();
    } catch (const std::system_error&) {
      error = "OSError";
    }
    EXPECT_EQ(error.substr(0, std::string(c.kind).size()), c.kind);
    if (std::string(c.kind) == "InvalidInput") {
      EXPECT_EQ(error, "InvalidInput: 文件已改变，停止清理");
    }
    // Nothing is deleted: the path still exists as a file or as the link, and the moved original
    // survives.
    EXPECT_TRUE(fs::exists(copy) || fs::is_symlink(copy));
    if (fs::is_symlink(copy)) {
      EXPECT_TRUE(fs::exists(copy.string() + ".moved"));
    }
  }
}

TEST_F(StorageTest, TemporariesAfterAnHourUnlessAWriterHoldsThem) {
  fs::create_directories(dir_ / "home/staging");
  // .stage- leftovers in staging and .write- leftovers anywhere under home, the tokens folder
  // included, are treated as temporaries.
  const fs::path old_stage = dir_ / "home/staging/.stage-old", young = dir_ / "home/staging/.stage-young",
                 old_write = dir_ / "home/.write-old", locked = dir_ / "home/tokens/.write-locked";
  for (const auto& p : {old_stage, young, old_write, locked}) vu::testing::write_file(p, "x");
  // A file without either prefix is not managed and is never listed.
  vu::testing::write_file(dir_ / "home/staging/ABC", "not ours");
  age(old_stage, 3600);
  // 3540 s is a minute short of the one-hour threshold, while exactly 3600 s already qualifies.
  age(young, 3540);
  age(old_write, 7200);
  age(locked, 7200);
  // A real second process holds the lock of a write in progress.
  Json result;
  {
    const vu::testing::LockedElsewhere writer(locked);
    result = storage().clean();
  }
  // The two old unlocked leftovers are deleted. The locked one is reported as BlockingIOError
  // under its temporary: id.
  EXPECT_EQ(result["deleted"], 2);
  EXPECT_EQ(result["errors"], Json::array({{{"id", id_of(locked, "temporary:")}, {"error", "BlockingIOError"}}}));
  EXPECT_FALSE(fs::exists(old_stage));
  EXPECT_FALSE(fs::exists(old_write));
  EXPECT_TRUE(fs::exists(young));
  EXPECT_TRUE(fs::exists(locked));
  EXPECT_TRUE(fs::exists(dir_ / "home/staging/ABC"));
  // The young leftover is still listed, with the reason naming the one-hour, unheld rule.
  EXPECT_EQ(entry(id_of(young, "temporary:"))->reason, "异常退出留下的临时残片（满1小时且未被进程占用）");
  for (const auto& e : storage().inventory()) EXPECT_NE(e.path.filename(), "ABC");
}

TEST_F(StorageTest, GroupsOnlyWhenArchivedFinishedAndUntouched) {
  // Four intakes: a with a caption, plus b, c and d.
  drop("a.mp4", "a");
  drop("a.srt", folders::testing_support::kCaption);
  drop("b.mp4", "b");
  drop("c.mp4", "c");
  drop("d.mp4", "d");
  settle();
  const auto rows = intakes();
  ASSERT_EQ(rows.size(), 4u);
  auto group = [&](int i) { return "archive:" + rows[i]["id"].get<std::string>(); };
  auto task = [&](int i) { return rows[i]["task_id"].get<std::string>(); };
  // a, b and d are done and were confirmed two hours ago, while c has failed.
  confirm(task(0), 7200);
  confirm(task(1), 7200);
  store().update(task(2), {{"state", "failed"}});
  confirm(task(3), 7200);
  folders().archive();
  // b's folder holds a stranger; c failed.
  vu::testing::write_file(fs::path(intakes()[1]["current_dir"].get<std::string>()) / "notes.txt", "mine");
  // a's caption has no served entry yet, so its whole group is kept.
  EXPECT_EQ(entry(group(0))->reason, "字幕尚未完成、处理失败或结果待核对，保留整组素材");
  serve_captions(task(0));
  auto a = entry(group(0)), b = entry(group(1)), c = entry(group(2));
  EXPECT_TRUE(a->eligible) << a->reason;
  // Due at confirmation plus 24 h of archive retention: now - 7200 + 86400.
  EXPECT_EQ(a->eligible_at, clock_.now() - 7200 + 24 * 3600);
  EXPECT_FALSE(b->eligible);
  // An unregistered file in b's folder bars even a forced abandon.
  EXPECT_FALSE(b->force_allowed);
  EXPECT_EQ(b->reason, "包含未登记文件、子目录或符号链接，不自动删除");
  EXPECT_FALSE(c->eligible);
  EXPECT_TRUE(c->force_allowed);
  EXPECT_EQ(c->reason, "此组为未完成或失败素材，普通清理会保留");
  // A clean-all leaves groups alone unless archive cleanup is on.
  EXPECT_EQ(storage().clean()["deleted"], 0);
  EXPECT_EQ(vu::testing::message_of([&] { storage().clean(std::vector<std::string>{group(1)}); }),
            "invalid_input: 所选包含受保护的文件；要放弃任务，请使用单独的放弃并删除入口");
  EXPECT_EQ(vu::testing::message_of([&] { storage().abandon({group(1)}, true); }),
            "invalid_input: 包含不受程序管理或无法安全清理的文件");
  // A file dropped after the inventory: nothing of the group goes.
  const fs::path a_dir = intakes()[0]["current_dir"].get<std::string>();
  {
    auto held = service().worker_lock();
    // The test holds both the worker lock and the storage lock itself while calling remove
    // directly.
    files::FileLock storage_lock(dir_ / "home/storage.lock", files::LockWait::no_wait);
    vu::testing::write_file(a_dir / "late.txt", "x");
    // The late file makes remove refuse before anything in a's folder is deleted.
    EXPECT_EQ(vu::testing::message_of([&] { storage().remove(*a); }), "invalid_input: 素材组内容已改变，请刷新");
    fs::remove(a_dir / "late.txt");
  }
  EXPECT_EQ(names(a_dir), (std::vector<std::string>{"a.mp4", "a.srt"}));
  // Named explicitly, the finished group goes whole; its intake is cleaned.
  const Json result = storage().clean(std::vector<std::string>{group(0)});
  EXPECT_EQ(result["deleted"], 1);
  EXPECT_FALSE(fs::exists(a_dir));
  EXPECT_EQ(intakes()[0]["state"], "cleaned");
  // Deleting the group does not change the task's state.
  EXPECT_EQ(store().get(task(0))["state"], "done");

  // The automatic cleanup takes finished groups only when told to, once due.
  const Json due_now = {{"enabled", true}, {"retention_hours", 24}, {"archive_enabled", false},
                        {"archive_retention_hours", 0}};
  storage().settings(due_now);
  // Nothing is deleted while archive_enabled is false.
  EXPECT_EQ(storage().maintain()["deleted"], 0);
  Json with_archive = due_now;
  with_archive["archive_enabled"] = true;
  storage().settings(with_archive);
  // Only d is deleted: a is already cleaned, b holds the stranger and c failed.
  EXPECT_EQ(storage().maintain()["deleted"], 1);
  EXPECT_EQ(intakes()[3]["state"], "cleaned");
  EXPECT_EQ(intakes()[2]["state"], "archived_failed");  // never the failed group
}

TEST_F(StorageTest, AbandonWaitsForTheWorkerThenDeletesTheGroup) {
  drop("a.mp4", "a");
  settle();
  const Json row = intakes().at(0);
  const std::string group = "archive:" + row["id"].get<std::string>();
  const std::string task = row["task_id"].get<std::string>();
  // abandon needs its confirmation flag set and a non-empty selection.
  EXPECT_EQ(vu::testing::message_of([&] { storage().abandon({group}, false); }),
            "invalid_input: 请确认放弃所有关联任务并永久删除本地素材");
  EXPECT_EQ(vu::testing::message_of([&] { storage().abandon({}, true); }), "invalid_input: 请选择需要放弃的文件");
  {
    auto held = service().worker_lock();  // a worker pass is inside a request
    // With a worker holding the lock, abandon only requests cancellation of the linked task and
    // reports pending. The task stays queued and its files stay on disk.
    EXPECT_EQ(storage().abandon({group}, true),
              (Json{{"pending", true}, {"message", "已请求停止关联任务，等待当前网络请求结束。请稍后刷新并再次清理。"}}));
    EXPECT_EQ(store().get(task)["cancel_requested"], 1);
    EXPECT_EQ(store().get(task)["state"], "queued");
    EXPECT_TRUE(fs::exists(fs::path(row["current_dir"].get<std::string>()) / "a.mp4"));
  }
  // With the lock free, the task is cancelled as user_abandoned, the group is deleted and its
  // intake is marked cleaned.
  const Json result = storage().abandon({group}, true);
  EXPECT_EQ(result["deleted"], 1);
  EXPECT_EQ(store().get(task)["state"], "cancelled");
  EXPECT_EQ(store().get(task)["error_code"], "user_abandoned");
  EXPECT_EQ(intakes().at(0)["state"], "cleaned");
  EXPECT_FALSE(fs::exists(row["current_dir"].get<std::string>()));
  // The archive pass leaves a cleaned row alone.
  folders().archive();
  EXPECT_EQ(intakes().at(0)["state"], "cleaned");
  // No recovery_error event: the archive pass found nothing wrong with the cleaned row.
  EXPECT_TRUE(events_of("recovery_error").empty());

  // A copy shared by a done task and a queued one: the queued task is given
  // up, the done one is never changed.
  const auto done = add_task("shared content");
  confirm(done);
  video::VideoSpec spec;
  spec.path = store().get(done)["path"];
  const auto queued = store().enqueue(spec, "other", "UC2")["id"].get<std::string>();
  const auto copy = id_of(staging(done));
  // Abandoning the shared copy cancels the queued task but leaves the done task as it was,
  // including its cancel flag.
  EXPECT_EQ(storage().abandon({copy}, true)["deleted"], 1);
  EXPECT_EQ(store().get(done)["state"], "done");
  EXPECT_EQ(store().get(done)["cancel_requested"], 0);
  EXPECT_EQ(store().get(queued)["state"], "cancelled");
  EXPECT_EQ(store().get(queued)["error_code"], "user_abandoned");
}

TEST_F(StorageTest, MaintenanceRunsFromEnqueueAndTheWorker) {
  // An orphaned copy, older than an hour.
  fs::create_directories(dir_ / "home/staging");
  // A staging file with a 64-character name and no task, 4000 s old, which is past the one-hour
  // threshold.
  const fs::path orphan = dir_ / "home/staging" / std::string(64, 'a');
  vu::testing::write_file(orphan, "orphan");
  age(orphan, 4000);
  storage().settings({{"enabled", false}, {"retention_hours", 0}, {"archive_enabled", false},
                      {"archive_retention_hours", 0}});
  // With cleanup disabled, maintain deletes nothing and writes no last-cleanup file.
  EXPECT_EQ(storage().maintain()["deleted"], 0);
  EXPECT_FALSE(fs::exists(dir_ / "home/storage-last-cleanup.json"));
  EXPECT_TRUE(fs::exists(orphan));

  storage().settings({{"enabled", true}, {"retention_hours", 0}, {"archive_enabled", false},
                      {"archive_retention_hours", 0}});
  vu::testing::write_file(dir_ / "videos/new.mp4", "fresh");
  video::VideoSpec spec;
  spec.path = (dir_ / "videos/new.mp4").string();
  // Enqueue through the service, unlike add_task, runs maintenance.
  const auto queued = service().enqueue(spec, "main", std::nullopt, 0);
  EXPECT_FALSE(fs::exists(orphan));  // cleaned before the copy was made

  // After each worked task, with the worker lock already held: the copy of a
  // task that is done and confirmed goes once due. (A daily plan lets the
  // task start now.)
  Json config = service().config().get();
  config["channels"]["main"] = {{"mode", "daily"}};
  service().config().save(config);
  // finalize checkpoints a confirmed, processed remote state, so with retention 0 the copy is due
  // as soon as the task is done.
  script_.finalize = [&](store::TaskRecord& task, const service::Checkpoint& checkpoint) {
    checkpoint({{"remote_state", "succeeded"}, {"remote_checked", clock_.now() - 10}});
    (void)task;
  };
  const fs::path copy = staging(queued["id"].get<std::string>());
  service().work_once();
  EXPECT_EQ(store().get(queued["id"].get<std::string>())["state"], "done");
  // The copy is gone after the single pass, deleted by the worker's maintenance, and no
  // storage_cleanup_error was logged.
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_TRUE(events_of("storage_cleanup_error").empty());
}

}  // namespace
}  // namespace vu::storage
