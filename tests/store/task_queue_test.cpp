/*
 * Tests the queue side of TaskStore on the StoreTest fixture, with a clock the tests advance by
 * hand. Each test creates tasks through id_of, moves them between states with update (through
 * set), and checks the outcome through get, due, list_tasks and SQL counts run inside transact.
 * Refusals are compared by message text, and LocalError messages carry a "local: " prefix so they
 * can be told apart from InvalidInput. Several tests check all-or-none batches: a batch with one
 * bad id leaves every task in it unchanged.
 */
#include <gtest/gtest.h>

#include "store/store_fixture.h"
#include "store/task_store.h"

namespace vu::store {
namespace {

using testing_support::kNow;
using testing_support::message_of;
using testing_support::StoreTest;
using text::Json;

using QueueTest = StoreTest;

// Keeps the ids in order so tests can compare queue and list ordering.
std::vector<std::string> ids_of(const std::vector<Json>& tasks) {
  std::vector<std::string> out;
  for (const auto& t : tasks) out.push_back(t["id"].get<std::string>());
  return out;
}

TEST_F(QueueTest, UpdateRefusesUnknownFieldsAndStates) {
  const auto id = id_of("a");
  const auto before = store().get(id);
  // Each of these is refused: a field update does not accept, an unknown state, an empty object,
  // done combined with metadata, and a non-string state.
  for (const Json& fields : {Json{{"path", "/x"}}, Json{{"state", "paused"}}, Json::object(),
                             Json{{"state", "done"}, {"metadata", "{}"}}, Json{{"state", 3}}}) {
    EXPECT_EQ(message_of([&] { store().update(id, fields); }), "local: 非法任务更新") << fields.dump();
  }
  // None of the refused updates left a partial change behind.
  EXPECT_EQ(store().get(id), before);

  clock_.advance(5);
  set(id, {{"offset", 1024}, {"session_uri", "https://upload.example/s"}, {"error_code", nullptr}});
  const auto after = store().get(id);
  EXPECT_EQ(after["offset"], 1024);
  EXPECT_EQ(after["session_uri"], "https://upload.example/s");
  // updated_at takes the fake clock at the moment of the update, kNow + 5.
  EXPECT_EQ(after["updated_at"], kNow + 5);
  // An unknown id changes nothing and is not reported.
  EXPECT_NO_THROW(store().update("missing", {{"attempts", 1}}));
}

TEST_F(QueueTest, CompletionRecordAndFirstSuccessTime) {
  const auto id = id_of("a");
  clock_.advance(10);
  set(id, {{"state", "done"}});
  // The first move to done stamps completed_at from the clock, kNow + 10.
  EXPECT_EQ(store().get(id)["completed_at"], kNow + 10);
  clock_.advance(10);
  set(id, {{"state", "retry"}});
  set(id, {{"state", "done"}});
  // A second done stamps the task again at kNow + 20, but the completions table keeps its single
  // row from the first completion.
  EXPECT_EQ(store().get(id)["completed_at"], kNow + 20);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM completions"), 1);
  store().transact([&](Connection& db) {
    EXPECT_EQ(db.query_one("SELECT completed_at FROM completions")["completed_at"], kNow + 10);
  });
  set(id, {{"state", "done"}, {"completed_at", 5.0}});
  // An explicit completed_at in the update takes the place of the clock.
  EXPECT_EQ(store().get(id)["completed_at"], 5.0);

  set(id, {{"remote_state", "succeeded"}, {"remote_checked", 777.0}});
  // remote_succeeded_at takes remote_checked when one is given.
  EXPECT_EQ(store().get(id)["remote_succeeded_at"], 777.0);
  set(id, {{"remote_state", "succeeded"}, {"remote_checked", 999.0}});
  EXPECT_EQ(store().get(id)["remote_succeeded_at"], 777.0);  // never moved later

  const auto other = id_of("b");
  clock_.advance(1);
  set(other, {{"remote_state", "succeeded"}});
  // Without remote_checked the clock is used: 10 + 10 + 1 seconds after kNow.
  EXPECT_EQ(store().get(other)["remote_succeeded_at"], kNow + 21);
  // A remote_state update on an unknown id is refused, while the plain attempts update earlier in
  // the test passed silently.
  EXPECT_EQ(message_of([&] { store().update("missing", {{"remote_state", "succeeded"}}); }), "任务不存在");
}

TEST_F(QueueTest, DueSelectionInQueueOrder) {
  const auto a = id_of("a");
  clock_.advance(1);
  const auto b = id_of("b");
  clock_.advance(1);
  const auto c = id_of("c");
  const auto d = id_of("d");
  // All of a, b, c, d and e exist at this point; a was created at kNow, b at kNow + 1, and c, d
  // and e at kNow + 2.
  const auto e = id_of("e");
  set(a, {{"state", "uploading"}});
  set(b, {{"state", "quota_wait"}, {"next_attempt", kNow + 100}});
  set(c, {{"priority", 3}});
  set(d, {{"state", "failed"}});
  set(e, {{"state", "retry"}, {"queue_order", -1.0}});
  // c has priority 3 and comes ahead of tasks left at the default priority. e, at queue_order -1,
  // goes ahead of a even though a was created earlier. The failed task d never appears, and b
  // waits in quota_wait until next_attempt.
  EXPECT_EQ(ids_of(store().due()), (std::vector<std::string>{c, e, a}));
  clock_.advance(100);
  // At kNow + 102, b's next_attempt of kNow + 100 has passed, so b joins the due list.
  EXPECT_EQ(ids_of(store().due()), (std::vector<std::string>{c, e, a, b}));
  // due returns full records identical to what get returns.
  for (const auto& task : store().due()) EXPECT_EQ(task, store().get(task["id"].get<std::string>()));
}

TEST_F(QueueTest, ListViews) {
  const auto a = id_of("a");
  clock_.advance(1);
  const auto b = id_of("b");
  const auto c = id_of("c");
  set(b, {{"state", "done"}, {"remote_state", "succeeded"}});
  set(c, {{"state", "done"}, {"remote_state", "succeeded"}});
  store().bulk({b}, "hide");
  store().bulk({c}, "purge");
  // The default list shows only unhidden tasks: b is hidden and c is purged.
  EXPECT_EQ(ids_of(store().list_tasks()), std::vector<std::string>{a});
  EXPECT_EQ(ids_of(store().list_tasks("history")), std::vector<std::string>{b});
  // The "all" scope shows hidden tasks but never purged ones.
  EXPECT_EQ(ids_of(store().list_tasks("all")), (std::vector<std::string>{a, b}));
  for (const auto& task : store().list_tasks("all"))
    EXPECT_EQ(task, public_task(store().get(task["id"].get<std::string>())));
  // "purged" is not an accepted list scope.
  EXPECT_EQ(message_of([&] { store().list_tasks("purged"); }), "列表范围无效");
}

TEST_F(QueueTest, CancelMarksAllOrNone) {
  const auto queued = id_of("a");
  const auto failed = id_of("b");
  const auto uploading = id_of("c");
  const auto done = id_of("d");
  set(failed, {{"state", "failed"}, {"video_id", "vid"}});
  set(uploading, {{"state", "uploading"}});
  set(done, {{"state", "done"}});
  const std::string bad_batch = "请选择1–1000条不同的任务";
  // Empty batches, duplicate ids and batches over 1000 ids are all refused with the same message.
  EXPECT_EQ(message_of([&] { store().request_cancel({}); }), bad_batch);
  EXPECT_EQ(message_of([&] { store().request_cancel({queued, queued}); }), bad_batch);
  EXPECT_EQ(message_of([&] { store().request_cancel(std::vector<std::string>(1001, queued)); }), bad_batch);
  std::vector<std::string> many;
  for (int i = 0; i < 1001; ++i) many.push_back("id" + std::to_string(i));
  // 1001 distinct ids are also refused, so the limit is on size and not just on duplicates.
  EXPECT_EQ(message_of([&] { store().request_cancel(many); }), bad_batch);

  const std::string refused = "已完成任务不能取消；结果不确定的任务请先到 Studio 核对";
  // One done or unknown id refuses the whole batch, and the queued task stays queued.
  EXPECT_EQ(message_of([&] { store().request_cancel({queued, done}); }), refused);
  EXPECT_EQ(message_of([&] { store().request_cancel({queued, "missing"}); }), refused);
  EXPECT_EQ(store().get(queued)["state"], "queued");

  clock_.advance(3);
  // Results come back in request order.
  auto result = store().request_cancel({uploading, failed, queued});
  EXPECT_EQ(ids_of(result), (std::vector<std::string>{uploading, failed, queued}));
  // A task already uploading keeps its state and is only flagged cancel_requested.
  EXPECT_EQ(result[0]["state"], "uploading");
  EXPECT_EQ(result[0]["cancel_requested"], 1);
  // A failed task is cancelled outright with error_code user_cancelled, and its video_id is kept.
  EXPECT_EQ(result[1]["state"], "cancelled");
  EXPECT_EQ(result[1]["error_code"], "user_cancelled");
  EXPECT_EQ(result[1]["video_id"], "vid");
  EXPECT_EQ(result[2]["updated_at"], kNow + 3);
  EXPECT_NO_THROW(store().request_cancel({queued}));  // already cancelled is accepted
}

TEST_F(QueueTest, RetryKeepsTheSession) {
  const auto id = id_of("a");
  set(id, {{"state", "auth_required"}, {"attempts", 4}, {"next_attempt", kNow + 50},
           {"session_uri", "https://upload.example/s"}, {"offset", 8}, {"error_code", "auth_required"}});
  // Retry resets attempts, next_attempt and error_code but keeps offset and session_uri, so the
  // upload can resume in the same session.
  const auto task = store().retry(id);
  EXPECT_EQ(task["state"], "retry");
  EXPECT_EQ(task["attempts"], 0);
  EXPECT_EQ(task["next_attempt"], 0);
  EXPECT_EQ(task["error_code"], nullptr);
  EXPECT_EQ(task["offset"], 8);
  EXPECT_EQ(store().get(id)["session_uri"], "https://upload.example/s");
  // Tasks in cancelled, done or uncertain cannot be retried directly.
  for (const char* state : {"cancelled", "done", "uncertain"}) {
    set(id, {{"state", state}});
    EXPECT_EQ(message_of([&] { store().retry(id); }), "已完成或结果不确定的任务不能直接重传，请先核对 videoId");
  }
  EXPECT_EQ(message_of([&] { store().retry("missing"); }), "任务不存在");
}

TEST_F(QueueTest, BulkChecksAndPurge) {
  const auto done = id_of("a");
  const auto cancelled = id_of("b");
  const auto processing = id_of("c");
  const auto queued = id_of("d");
  set(done, {{"state", "done"}, {"remote_state", "succeeded"}, {"session_uri", "https://s"}, {"error_code", "x"}});
  set(cancelled, {{"state", "cancelled"}});
  set(processing, {{"state", "done"}, {"remote_state", "processing"}});
  store().event("auth_hold", done);
  store().event("auth_hold", queued);

  // "delete" is not a bulk action, and an empty list is refused with the same message.
  EXPECT_EQ(message_of([&] { store().bulk({done}, "delete"); }), "请勾选1–1000条不同的已完成记录");
  EXPECT_EQ(message_of([&] { store().bulk({}, "hide"); }), "请勾选1–1000条不同的已完成记录");
  // One queued task in the batch refuses the whole batch.
  EXPECT_EQ(message_of([&] { store().bulk({done, queued}, "hide"); }),
            "只能清理已传输完成的记录；进行中和待核对任务不能清空");
  // Purge needs remote_state succeeded on every task except cancelled ones.
  EXPECT_EQ(message_of([&] { store().bulk({done, processing}, "purge"); }),
            "YouTube处理状态尚未确认，请先检查状态；可以先隐藏");
  EXPECT_EQ(store().get(done)["purged"], 0);  // all or none
  // hide and restore return the count and action and toggle the hidden flag.
  EXPECT_EQ(store().bulk({processing}, "hide"), (Json{{"count", 1}, {"action", "hide"}}));
  EXPECT_EQ(store().get(processing)["hidden"], 1);
  EXPECT_EQ(store().bulk({processing}, "restore")["action"], "restore");
  EXPECT_EQ(store().get(processing)["hidden"], 0);

  // Captions not yet serving block a purge; a cancelled task skips the checks.
  set(processing, {{"remote_state", "succeeded"}});
  store().transact([&](Connection& db) {
    db.execute("UPDATE targets SET metadata = ? WHERE id = ?",
               {R"({"captions": [{"path": "/c/a.srt", "language": "en", "name": "en", "sha256": "00"}]})", processing});
  });
  EXPECT_EQ(message_of([&] { store().bulk({processing}, "purge"); }), "字幕尚未确认处理成功，暂时不能清理任务详情");

  // The cancelled task is purged even though it never succeeded remotely.
  EXPECT_EQ(store().bulk({done, cancelled}, "purge"), (Json{{"count", 2}, {"action", "purge"}}));
  const auto purged = store().get(done);
  // Purge empties the path, replaces the metadata with a placeholder, clears the session and
  // error, and sets hidden and purged, but leaves the state as done.
  EXPECT_EQ(purged["path"], "");
  EXPECT_EQ(purged["hidden"], 1);
  EXPECT_EQ(purged["purged"], 1);
  EXPECT_EQ(purged["metadata"], R"({"title": "已清理的上传记录", "captions": []})");
  EXPECT_EQ(purged["session_uri"], nullptr);
  EXPECT_EQ(purged["error_code"], nullptr);
  EXPECT_EQ(purged["state"], "done");
  // Events of a purged task are deleted; the queued task's event remains.
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM events WHERE task_id = '" + done + "'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM events"), 1);
  // A purged task can no longer be restored.
  EXPECT_EQ(message_of([&] { store().bulk({done}, "restore"); }), "只能清理已传输完成的记录；进行中和待核对任务不能清空");
}

TEST_F(QueueTest, PurgeKeepsLiveIntakeCaptionsAndWaitsForArchive) {
  const auto root = dir_ / "watch";
  // The intake id is 32 hex characters, the same length as a task id.
  const std::string intake = "feedfacefeedfacefeedfacefeedface";
  const auto folder = root / "uploading" / intake;
  std::filesystem::create_directories(folder);
  vu::testing::write_file(folder / "clip.mp4", "claimed");
  vu::testing::write_file(folder / "clip.en.srt", "00:01.000 --> 00:02.000\n");
  vu::testing::write_file(dir_ / "videos/other.srt", "00:01.000 --> 00:02.000\n");
  store().transact([&](Connection& db) {
    db.execute("INSERT INTO intakes (id, root, account, video_name, files, defaults, original_dir, current_dir, state) "
               "VALUES (?, ?, 'main', 'clip.mp4', '[]', '{\"x\": 1}', ?, ?, 'active')",
               {intake, root.string(), folder.string(), folder.string()});
  });
  auto spec = spec_for(folder / "clip.mp4");
  spec.captions = Json::array({{{"path", (folder / "clip.en.srt").string()}, {"language", "en"}},
                               {{"path", (dir_ / "videos/other.srt").string()}, {"language", "fr"}}});
  // The task is linked to the active intake, and its spec has one caption inside the intake folder
  // and one outside it.
  const auto id = store().enqueue(spec, "main", "UC1", intake)["id"].get<std::string>();
  set(id, {{"state", "cancelled"}});
  // A purge is refused while the linked intake is still active, even for a cancelled task.
  EXPECT_EQ(message_of([&] { store().bulk({id}, "purge"); }), "请先完成本地素材归档再清理详情");

  store().transact([&](Connection& db) { db.execute("UPDATE intakes SET state = 'archived_done'", {}); });
  store().bulk({id}, "purge");
  const Json meta = text::parse_json(store().get(id)["metadata"].get<std::string>());
  ASSERT_EQ(meta["captions"].size(), 1u);
  // After purge, only the caption inside the intake folder stays in metadata; the one under
  // videos/ is dropped.
  EXPECT_EQ(meta["captions"][0]["path"], (folder / "clip.en.srt").string());
  store().transact([&](Connection& db) {
    // The purge also empties the intake's defaults.
    EXPECT_EQ(db.query_one("SELECT defaults FROM intakes")["defaults"], "{}");
  });
}

TEST_F(QueueTest, MaintainHistory) {
  const auto old_done = id_of("a");
  const auto recent = id_of("b");
  const auto unsettled = id_of("c");
  set(old_done, {{"state", "done"}, {"remote_state", "succeeded"}, {"completed_at", kNow - 40 * 86400.0}});
  set(recent, {{"state", "done"}, {"remote_state", "succeeded"}, {"completed_at", kNow - 10 * 86400.0}});
  set(unsettled, {{"state", "done"}, {"remote_state", "processing"}, {"completed_at", kNow - 40 * 86400.0}});
  store().transact([&](Connection& db) {
    db.execute("INSERT INTO events (created_at, kind, detail) VALUES (?, 'old', '{}')", {kNow - 50 * 86400.0});
    db.execute("INSERT INTO events (created_at, kind, task_id, detail) VALUES (?, 'old', ?, '{}')",
               {kNow - 50 * 86400.0, unsettled});
    // There are three events: a task-less one 50 days old, one 50 days old tied to unsettled, and
    // a task-less one 1 day old.
    db.execute("INSERT INTO events (created_at, kind, detail) VALUES (?, 'new', '{}')", {kNow - 86400.0});
  });

  // With 0 days, nothing is deleted or purged.
  store().maintain_history(0);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM events"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM targets WHERE purged = 1"), 0);

  // At 30 days, only old_done is purged: it succeeded and completed 40 days ago. recent is too
  // young, and unsettled is still processing.
  store().maintain_history(30);
  EXPECT_EQ(store().get(old_done)["purged"], 1);
  EXPECT_EQ(store().get(recent)["purged"], 0);
  EXPECT_EQ(store().get(unsettled)["purged"], 0);
  store().transact([&](Connection& db) {
    std::vector<std::string> kinds;
    for (const auto& row : db.query("SELECT kind FROM events ORDER BY id")) kinds.push_back(row["kind"].get<std::string>());
    // The 50-day-old task-less event goes, and the 1-day-old one stays.
    EXPECT_EQ(kinds, (std::vector<std::string>{"old", "new"}));  // the unsettled task keeps its event
  });
}

TEST_F(QueueTest, PrioritizePutsTasksAheadInOrder) {
  const auto a = id_of("a");
  const auto b = id_of("b");
  const auto c = id_of("c");
  clock_.advance(1);
  // started is created at kNow + 1, and having a video_id marks it as begun.
  const auto started = id_of("d");
  set(started, {{"video_id", "vid"}, {"state", "retry"}});
  store().transact([&](Connection& db) {
    // This batch_members row for a is dropped by prioritize.
    db.execute("INSERT INTO batch_members VALUES (?, 'UC1', 1, 2)", {a});
  });
  // Both tasks get priority 1, and queue_order 0 and 1 in the order they were given, so b goes
  // ahead of a.
  EXPECT_EQ(store().prioritize({b, a}), (Json{{"count", 2}}));
  auto tb = store().get(b), ta = store().get(a);
  EXPECT_EQ(tb["priority"], 1);
  EXPECT_EQ(tb["queue_order"], 0.0);
  EXPECT_EQ(ta["queue_order"], 1.0);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM batch_members"), 0);
  // The prioritized pair leads, followed by the untouched tasks in creation order.
  EXPECT_EQ(ids_of(store().due()), (std::vector<std::string>{b, a, c, started}));

  EXPECT_EQ(store().reorder({c}), (Json{{"count", 1}}));
  // reorder gives c priority 2, while b and a keep priority 1.
  EXPECT_EQ(store().get(c)["priority"], 2);
  // One started task refuses the batch, and a keeps its earlier priority.
  EXPECT_EQ(message_of([&] { store().prioritize({a, started}); }), "只有尚未开始上传的任务可以排序");
  EXPECT_EQ(store().get(a)["priority"], 1);
  // Duplicate ids are refused.
  EXPECT_EQ(message_of([&] { store().prioritize({a, a}); }), "请选择不同的未开始任务");
  set(a, {{"state", "failed"}});
  // A failed task cannot be ordered either.
  EXPECT_EQ(message_of([&] { store().prioritize({a}); }), "只有尚未开始上传的任务可以排序");
}

}  // namespace
}  // namespace vu::store
