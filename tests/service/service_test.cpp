/*
 * Exercises the service operations outside the worker pass: enqueue with its account and channel
 * checks, cancel, retry with its confirmations, resolve, caption additions, the construction check
 * and remote status polling. Most tests set a task's fields directly through the store, call one
 * service operation, then read back the stored record, the script's call log and the event log.
 * Holding worker_lock() in a test makes these operations see a busy worker: some refuse with busy,
 * while cancel only records the request.
 */
#include <gtest/gtest.h>

#include "captions/caption_checkpoint.h"
#include "service/service_fixture.h"

namespace vu::service {
namespace {

using testing_support::kNow;
using testing_support::message_of;
using testing_support::ServiceTest;
using text::Json;

using OperationsTest = ServiceTest;

TEST_F(OperationsTest, EnqueueChecksTheAccountFirst) {
  const auto path = dir_ / "videos/clip.mp4";
  vu::testing::write_file(path, "video");
  video::VideoSpec spec;
  spec.path = path.string();
  // Before any token exists for main, enqueue fails with auth_required.
  EXPECT_EQ(message_of([&] { service().enqueue(spec, "main"); }), "auth_required: 请先 login 绑定并授权目标频道");
  authorize("main", "UCbound");
  // A wrong channel is refused before the file is waited on (here: 300 s).
  video::VideoSpec missing;
  missing.path = (dir_ / "videos/none.mp4").string();
  EXPECT_EQ(message_of([&] { service().enqueue(missing, "main", std::string("UCother"), 300); }),
            "channel_mismatch: 目标频道与账号已绑定频道不符");
  // With no channel given, the bound channel is used. The last argument is kept as not_before.
  const auto task = service().enqueue(spec, "main", std::nullopt, 0, 1800000000.0);
  EXPECT_EQ(task["channel_id"], "UCbound");
  EXPECT_EQ(task["not_before"], 1800000000.0);
  // Enqueuing the same file again for the same account and channel returns the existing task
  // rather than a second one, as the single listed task confirms.
  EXPECT_EQ(service().enqueue(spec, "main", std::string("UCbound"), 0)["id"], task["id"]);
  EXPECT_EQ(service().list_tasks().size(), 1u);
}

TEST_F(OperationsTest, CancelRequestAndSettle) {
  const auto queued = add_task("a");
  const auto uploading = add_task("b");
  store().update(uploading, {{"state", "uploading"}});
  {
    auto held = service().worker_lock();  // a worker is running
    // While the lock is held, cancel only sets cancel_requested and reports pending. The state
    // stays uploading.
    const Json result = service().cancel({uploading});
    EXPECT_EQ(result["pending"], true);
    EXPECT_EQ(result["tasks"][0]["state"], "uploading");
    EXPECT_EQ(result["tasks"][0]["cancel_requested"], 1);
    EXPECT_EQ(result["message"], "已请求取消，保留本地文件；当前网络操作结束后停止。已传到远端的视频不会删除。");
  }
  // With the lock free, both the queued task and the one with a pending request settle to
  // cancelled, with error code user_cancelled.
  const Json settled = service().cancel({queued, uploading});
  EXPECT_EQ(settled["pending"], false);
  EXPECT_EQ(settled["tasks"][0]["state"], "cancelled");
  EXPECT_EQ(settled["tasks"][1]["state"], "cancelled");
  EXPECT_EQ(settled["tasks"][1]["error_code"], "user_cancelled");

  const auto done = add_task("c");
  store().update(done, {{"state", "done"}});
  const auto other = add_task("d");
  // One done task in the list refuses the whole call, so the queued task beside it keeps its
  // state.
  EXPECT_EQ(message_of([&] { service().cancel({other, done}); }),
            "invalid_input: 已完成任务不能取消；结果不确定的任务请先到 Studio 核对");
  EXPECT_EQ(task(other)["state"], "queued");
}

TEST_F(OperationsTest, RetryConfirmations) {
  const auto id = add_task("a");
  // The second and third arguments are confirmations. With both set on a plain queued task, the
  // refusal concerns the caption confirmation.
  EXPECT_EQ(message_of([&] { service().retry(id, true, true); }),
            "invalid_input: 此确认仅用于已上传视频的待核对或失败字幕");
  store().update(id, {{"state", "uncertain"}, {"error_code", "uncertain"}});
  // An uncertain task cannot be retried without a confirmation.
  EXPECT_EQ(message_of([&] { service().retry(id); }),
            "invalid_input: 已完成或结果不确定的任务不能直接重传，请先核对 videoId");

  // Playlist confirmation.
  EXPECT_EQ(message_of([&] { service().retry(id, true); }), "invalid_input: 此确认仅用于已上传视频的播放列表待核对状态");
  store().update(id, {{"video_id", "v"}, {"playlist_inflight", 1}});
  // With both present, the confirmation clears playlist_inflight and returns the task to retry.
  const auto retried = service().retry(id, true);
  EXPECT_EQ(retried["state"], "retry");
  EXPECT_EQ(task(id)["playlist_inflight"], 0);

  // Caption confirmation drops only the unresolved entries.
  const Json checkpoint = {{"k1", {{"state", "inflight"}}}, {"k2", {{"state", "done"}, {"status", "failed"}}},
                           {"k3", {{"state", "done"}, {"status", "serving"}, {"id", "c3"}}}};
  store().update(id, {{"state", "uncertain"}, {"error_code", "uncertain"},
                      {"captions_state", captions::checkpoint_text(checkpoint)}});
  // The caption confirmation is refused while error_code is plain uncertain, because the video or
  // playlist outcome is still open.
  EXPECT_EQ(message_of([&] { service().retry(id, false, true); }),
            "invalid_input: 请先处理视频或播放列表的待核对结果");
  store().update(id, {{"error_code", "caption_uncertain"}});
  // Once only the captions are in doubt, the confirmation keeps k3, the served track, and drops k1
  // (in flight) and k2 (failed), so those two are uploaded again.
  EXPECT_EQ(service().retry(id, false, true)["state"], "retry");
  EXPECT_EQ(task(id)["captions_state"], R"({"k3": {"id": "c3", "state": "done", "status": "serving"}})");

  // A caption-uncertain task without confirmation goes back to the worker too.
  store().update(id, {{"state", "uncertain"}, {"error_code", "caption_uncertain"}});
  // Without any confirmation, a caption_uncertain task is also sent back to retry.
  EXPECT_EQ(service().retry(id)["state"], "retry");

  auto held = service().worker_lock();
  // Retry needs the worker lock and refuses with busy while something else holds it.
  EXPECT_EQ(message_of([&] { service().retry(id); }), "busy: 另一个进程正在操作，请稍后重试");
}

TEST_F(OperationsTest, ResolveAttachesAVideoAndCancellationStillStands) {
  const auto id = add_task("a");
  // A failed task that still has a session URI, then cancelled. The cancellation is expected to
  // survive the resolve below.
  store().update(id, {{"state", "failed"}, {"error_code", "temporary_failure"}, {"session_uri", "https://s"}});
  service().cancel({id});
  EXPECT_EQ(task(id)["state"], "cancelled");

  // resolve opens an adapter, checks the channel, verifies the given id and closes the adapter. It
  // then stores the id, sets the state to retry, clears the session URI and sets offset to the
  // file size, which is 1 for the one-byte content a.
  const auto resolved = service().resolve(id, "found");
  EXPECT_EQ(resolved["state"], "retry");
  EXPECT_EQ(resolved["video_id"], "found");
  EXPECT_EQ(resolved["offset"], 1);
  EXPECT_EQ(task(id)["session_uri"], nullptr);
  EXPECT_EQ(script_.calls, (std::vector<std::string>{"ensure_channel:UC1", "verify:found", "close"}));

  script_.calls.clear();
  // The worker sees the standing cancellation before opening an adapter and settles the task as
  // user_abandoned.
  service().work_once();
  EXPECT_EQ(task(id)["state"], "cancelled");
  EXPECT_EQ(task(id)["error_code"], "user_abandoned");
  EXPECT_TRUE(script_.calls.empty());  // the platform is not contacted

  // A refused verification changes nothing and still closes the adapter.
  const auto other = add_task("b");
  // When verification throws, resolve passes on the error's code and message.
  script_.verify = [](const store::TaskRecord&, const std::string&) -> Json {
    throw errors::ChannelMismatch("不是这个任务的视频");
  };
  const auto before = task(other);
  EXPECT_EQ(message_of([&] { service().resolve(other, "x"); }), "channel_mismatch: 不是这个任务的视频");
  // The stored record equals the copy taken before, and equal adapter counts show the adapter was
  // still closed.
  EXPECT_EQ(task(other), before);
  EXPECT_EQ(script_.adapters, script_.closed);
  store().update(other, {{"state", "done"}});
  // A done task cannot be resolved at all.
  EXPECT_EQ(message_of([&] { service().resolve(other, "x"); }), "invalid_input: 任务已完成");
}

TEST_F(OperationsTest, ResolveToAnotherVideoRunsItsPostUploadStepsAfresh) {
  // Post-upload progress recorded against video old. Each key is expected to be either kept or
  // reset.
  const Json done_steps = {{"thumbnail_done", 1},
                           {"playlist_done", 1},
                           {"playlist_inflight", 1},
                           {"schedule_done", 1},
                           {"captions_state", R"({"k": {"id": "c-old", "state": "done", "status": "serving"}})"},
                           {"remote_state", "failed"},
                           {"remote_checked", kNow - 10},
                           {"remote_error", "temporary_failure"},
                           {"remote_succeeded_at", kNow - 20}};
  struct Case {
    const char* video;
    bool steps_kept;
  };
  // Resolving to the id already stored keeps every step. Resolving to a different id resets each
  // one.
  for (const Case c : {Case{"old", true}, Case{"new", false}}) {
    SCOPED_TRACE(c.video);
    const auto id = add_task(std::string("content ") + c.video);
    Json fields = done_steps;
    fields["video_id"] = "old";
    fields["state"] = "uncertain";
    fields["error_code"] = "uncertain";
    store().update(id, fields);
    service().resolve(id, c.video);
    const auto stored = task(id);
    EXPECT_EQ(stored["video_id"], c.video);
    for (const auto& item : done_steps.items()) {
      if (c.steps_kept) {
        EXPECT_EQ(stored[item.key()], item.value()) << item.key();
      } else {
        // Reset values: captions_state becomes the text of an empty JSON object, remote_state
        // becomes unknown, remote_error and remote_succeeded_at become null, and every flag or
        // time becomes 0.
        const Json fresh = item.key() == "captions_state"  ? Json("{}")
                           : item.key() == "remote_state"  ? Json("unknown")
                           : item.key() == "remote_error" || item.key() == "remote_succeeded_at" ? Json(nullptr)
                                                                                                  : Json(0);
        EXPECT_EQ(stored[item.key()], fresh) << item.key();
      }
    }
  }
  // The worker then finalises the new video from its first step.
  Json seen;
  // The hook captures the record passed in for video new, so the test sees the fields finalize
  // starts from.
  script_.finalize = [&](store::TaskRecord& task, const Checkpoint&) {
    if (task["video_id"] == "new") seen = task;
  };
  // Both resolved tasks are in retry, so the pass may finalise each. Only the one for new is
  // captured.
  service().work_once();
  ASSERT_TRUE(seen.is_object());
  EXPECT_EQ(seen["video_id"], "new");
  EXPECT_EQ(seen["thumbnail_done"], 0);
  EXPECT_EQ(seen["captions_state"], "{}");
}

TEST_F(OperationsTest, CtrlCDuringARemoteCheckRecordsNothing) {
  const auto id = add_task("a");
  // A done task whose last remote check is 1000 s old, so poll_remote will choose it.
  store().update(id, {{"state", "done"}, {"video_id", "vid"}, {"remote_checked", kNow - 1000}});
  const auto before = task(id);
  // Interrupted from get_status must pass through both remote_status and poll_remote.
  script_.get_status = [](const std::string&) -> Json { throw errors::Interrupted(); };
  EXPECT_THROW(service().remote_status(id), errors::Interrupted);
  EXPECT_THROW(service().poll_remote(), errors::Interrupted);
  // Neither call records a result, an error field or a processing_check_error event, and each
  // adapter is still closed.
  EXPECT_EQ(task(id), before);
  EXPECT_TRUE(events_of("processing_check_error").empty());
  EXPECT_EQ(script_.adapters, script_.closed);
}

TEST_F(OperationsTest, CaptionsUnderTheWorkerLock) {
  const auto id = add_task("a");
  // A minimal caption file with one cue timing line.
  vu::testing::write_file(dir_ / "videos/en.srt", "00:01.000 --> 00:02.000\n");
  const Json tracks = Json::array({{{"path", (dir_ / "videos/en.srt").string()}, {"language", "en"}}});
  {
    auto held = service().worker_lock();
    // add_captions needs the worker lock and refuses with busy while it is held elsewhere.
    EXPECT_EQ(message_of([&] { service().add_captions(id, tracks); }), "busy: 另一个进程正在操作，请稍后重试");
  }
  EXPECT_EQ(service().add_captions(id, tracks)["id"], id);
  // The batch form takes a list of task id and captions pairs, and returns the updated tasks.
  const Json batch = service().add_captions_batch(Json::array({{{"task_id", id}, {"captions", tracks}}}));
  EXPECT_EQ(batch["tasks"].size(), 1u);
}

TEST(ServiceConstruction, MaxAttemptsMustBePositive) {
  vu::testing::TempDir tmp;
  ServiceOptions options;
  options.home = tmp / "home";
  options.max_attempts = 0;
  // Zero attempts is refused while the service is being built.
  EXPECT_EQ(message_of([&] { UplinkerService service(options); }), "local: max_attempts 必须大于零");
}

TEST_F(OperationsTest, RemoteStatusStates) {
  const auto id = add_task("a");
  // remote_status needs a video id on the task.
  EXPECT_EQ(message_of([&] { service().remote_status(id); }), "invalid_input: 此任务尚未取得 videoId");
  store().update(id, {{"state", "done"}, {"video_id", "vid"}});
  // The first case shows that a succeeded processing status wins over an upload status of
  // uploaded. The last two show that anything unmatched, including an empty resource, maps to
  // processing.
  const std::pair<Json, const char*> cases[] = {
      {Json{{"processingDetails", {{"processingStatus", "succeeded"}}}, {"status", {{"uploadStatus", "uploaded"}}}},
       "succeeded"},
      {Json{{"status", {{"uploadStatus", "processed"}}}}, "succeeded"},
      {Json{{"processingDetails", {{"processingStatus", "terminated"}}}}, "failed"},
      {Json{{"status", {{"uploadStatus", "rejected"}}}}, "rejected"},
      {Json{{"status", {{"uploadStatus", "uploaded"}}}}, "processing"},
      {Json::object(), "processing"},
  };
  for (const auto& [resource, state] : cases) {
    // The hook captures resource by reference. It is only called inside remote_status in the same
    // iteration.
    script_.get_status = [&](const std::string&) { return resource; };
    const Json result = service().remote_status(id);
    EXPECT_EQ(result["remote_state"], state) << resource.dump();
    EXPECT_EQ(task(id)["remote_state"], state);
    std::vector<std::string> keys;
    // The result carries exactly these six keys, in this order.
    for (const auto& item : result.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"task_id", "video_id", "status", "processing", "remote_state",
                                              "remote_checked"}));
  }
  // A failed check stores its error code in remote_error but leaves remote_state as the last
  // successful check set it.
  script_.get_status = [](const std::string&) -> Json { throw errors::AuthRequired("x"); };
  EXPECT_THROW(service().remote_status(id), errors::AuthRequired);
  EXPECT_EQ(task(id)["remote_error"], "auth_required");
  EXPECT_EQ(task(id)["remote_state"], "processing");  // a failed check keeps the state
  // A channel-scoped quota wait pauses channel UC1 for an hour from now. The 10 s carried by the
  // exception does not set the pause.
  script_.get_status = [](const std::string&) -> Json { throw errors::QuotaWait("q", 10, errors::QuotaScope::channel); };
  EXPECT_THROW(service().remote_status(id), errors::QuotaWait);
  EXPECT_EQ(service().scheduler().paused_until("UC1"), clock_.now() + 3600);
  EXPECT_EQ(script_.adapters, script_.closed);
}

TEST_F(OperationsTest, BackgroundPollOrderLimitAndPauses) {
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) {
    ids.push_back(add_task("c" + std::to_string(i)));
    // remote_checked runs from kNow - 1000 upward by i, so v0 has the oldest check and v4 the
    // newest.
    store().update(ids.back(), {{"state", "done"}, {"video_id", "v" + std::to_string(i)},
                                {"remote_checked", kNow - 1000.0 + i}});
  }
  store().update(ids[0], {{"remote_state", "succeeded"}});  // settled: skipped without using the limit
  store().update(ids[4], {{"remote_checked", clock_.now() - 200}});  // checked recently
  // v1 fails with a temporary error, and the others report processed.
  script_.get_status = [](const std::string& video) -> Json {
    if (video == "v1") throw errors::TemporaryFailure("x");
    return Json{{"status", {{"uploadStatus", "processed"}}}};
  };
  // The oldest checks are asked first. v0 is settled and v4 was checked 200 s ago, so v1, v2 and
  // v3 are asked. The failure on v1 leaves one processing_check_error event, and the pass
  // continues to v2 and v3.
  service().poll_remote();
  std::vector<std::string> asked;
  for (const auto& call : script_.calls)
    if (call.rfind("get_status:", 0) == 0) asked.push_back(call.substr(11));
  EXPECT_EQ(asked, (std::vector<std::string>{"v1", "v2", "v3"}));
  EXPECT_EQ(events_of("processing_check_error").size(), 1u);

  script_.calls.clear();
  // A pause on UC1 keeps the poll 400 s later from calling the platform at all.
  service().scheduler().pause("UC1", clock_.now() + 999, "quota_wait");
  clock_.advance(400);
  service().poll_remote();
  EXPECT_TRUE(script_.calls.empty());
}

}  // namespace
}  // namespace vu::service
