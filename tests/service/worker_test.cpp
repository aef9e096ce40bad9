/*
 * Drives work_once, the worker pass, through the fixture's scripted adapter and checks what each
 * outcome leaves in the store, the call log, the event log and the alerts. A pass opens an adapter
 * for a due task, calls ensure_channel, then upload unless a video id is already known, then
 * finalize, and closes the adapter. The tests replace one hook at a time to throw a chosen error.
 * They pin down which errors retry with backoff, which pause a channel or the project, which stop
 * for a person and alert, and how cancel requests and Ctrl-C are honoured between steps.
 */
#include <gtest/gtest.h>

#include "service/service_fixture.h"

namespace vu::service {
namespace {

using testing_support::kNow;
using testing_support::message_of;
using testing_support::ServiceTest;
using text::Json;

using WorkerTest = ServiceTest;

TEST_F(WorkerTest, UploadsFinalisesAndCloses) {
  const auto id = add_task("content", "Clip");
  // One task is due, so the pass returns one worked record.
  const auto worked = service().work_once();
  ASSERT_EQ(worked.size(), 1u);
  EXPECT_EQ(worked[0]["state"], "done");
  EXPECT_EQ(worked[0]["video_id"], "video1");
  EXPECT_EQ(worked[0]["error_code"], nullptr);
  EXPECT_EQ(script_.calls, (std::vector<std::string>{"ensure_channel:UC1", "upload", "finalize:video1", "close"}));
  const auto stored = task(id);
  // The default upload checkpoints the file size as the offset. content is 7 bytes, so offset and
  // progress_highwater are both 7.
  EXPECT_EQ(stored["offset"], 7);
  EXPECT_EQ(stored["progress_highwater"], 7);
  EXPECT_EQ(stored["completed_at"], clock_.now());
  EXPECT_TRUE(service().work_once().empty());  // nothing due any more
  EXPECT_TRUE(alerts_.empty());
}

TEST_F(WorkerTest, TaskWithVideoIdSkipsTheUpload) {
  const auto id = add_task("content");
  // A stored video id with state retry sends the task straight to finalize.
  store().update(id, {{"video_id", "known"}, {"state", "retry"}});
  service().work_once();
  EXPECT_EQ(script_.calls, (std::vector<std::string>{"ensure_channel:UC1", "finalize:known", "close"}));
  EXPECT_EQ(task(id)["state"], "done");
}

TEST_F(WorkerTest, CtrlCDuringAnAlertEndsThePassBeforeTheNextTask) {
  const auto first = add_task("first");
  const auto second = add_task("second");
  // The first task's upload fails as invalid input. That stores failed and sends an alert, and
  // sending the alert raises Interrupted.
  script_.upload = [](store::TaskRecord&, const Checkpoint&) -> std::string { throw errors::InvalidInput("坏文件"); };
  notifier_interrupted_ = true;
  // The interrupt leaves work_once instead of being recorded, so the second task is never started.
  EXPECT_THROW(service().work_once(), errors::Interrupted);
  EXPECT_EQ(task(first)["state"], "failed");  // stored before the alert
  EXPECT_EQ(task(second)["state"], "queued");
  store().transact([&](store::Connection& db) {
    // No starts row exists for the second task, so it was not begun in the store either.
    EXPECT_TRUE(db.query_one("SELECT task_id FROM starts WHERE task_id = ?", {second}).is_null());
  });
  // An interrupt during an alert is not logged as a notifier failure.
  EXPECT_TRUE(events_of("notify_error").empty());
  EXPECT_EQ(script_.adapters, 1);
  EXPECT_EQ(script_.closed, 1);
}

TEST_F(WorkerTest, QuotaPausesTheProject) {
  const auto id = add_task("content");
  // Two earlier attempts are recorded, and a quota wait must not add a third.
  store().update(id, {{"attempts", 2}});
  script_.upload = [](store::TaskRecord&, const Checkpoint&) -> std::string {
    throw errors::QuotaWait("额度", 120, errors::QuotaScope::project);
  };
  service().work_once();
  const auto stored = task(id);
  EXPECT_EQ(stored["state"], "quota_wait");
  EXPECT_EQ(stored["error_code"], "quota_wait");
  // add_task moved the clock to kNow + 1. A project-wide quota wait holds the task for an hour
  // from then, whatever the 120 s the exception carries.
  EXPECT_EQ(stored["next_attempt"], kNow + 1 + 3600);
  EXPECT_EQ(stored["attempts"], 2);
  // The project pause also applies to a channel id that no task uses.
  EXPECT_EQ(service().scheduler().paused_until("UC-any"), kNow + 1 + 3600);
  EXPECT_EQ(script_.closed, 1);
}

class FewAttempts : public ServiceTest {
 protected:
  // Passes 3 as max_attempts.
  FewAttempts() : ServiceTest(3) {}
};

TEST_F(FewAttempts, TemporaryFailuresCountToTheLimitAndProgressResetsThem) {
  const auto id = add_task("content", "My clip");
  script_.upload = [](store::TaskRecord&, const Checkpoint&) -> std::string {
    // Retry-after is 0, so the worker picks its own backoff.
    throw errors::TemporaryFailure("网络", 0);
  };
  for (int attempt = 1; attempt <= 2; ++attempt) {
    service().work_once();
    const auto stored = task(id);
    EXPECT_EQ(stored["state"], "retry");
    EXPECT_EQ(stored["attempts"], attempt);
    // The test accepts a delay from 2^attempt to 2^attempt + 3 seconds: 2 to 5 s after the first
    // failure, and 4 to 7 s after the second.
    const double delay = stored["next_attempt"].get<double>() - clock_.now();
    EXPECT_GE(delay, std::pow(2, attempt));
    EXPECT_LE(delay, std::pow(2, attempt) + 3);
    clock_.advance(10);
  }
  // New bytes confirmed before the failure: the count starts again.
  script_.upload = [](store::TaskRecord&, const Checkpoint& checkpoint) -> std::string {
    // Offset 5 is progress beyond what was stored, so the attempt count restarts at 1.
    checkpoint({{"offset", 5}});
    throw errors::TemporaryFailure("网络", 30);
  };
  service().work_once();
  EXPECT_EQ(task(id)["attempts"], 1);
  EXPECT_EQ(task(id)["next_attempt"], clock_.now() + 30);  // the server's retry-after wins
  script_.upload = [](store::TaskRecord&, const Checkpoint&) -> std::string {
    throw errors::TemporaryFailure("网络", 0);
  };
  // Two more failures bring attempts to 2 and then 3, which reaches the limit of 3 and fails the
  // task.
  clock_.advance(40);
  service().work_once();
  clock_.advance(40);
  service().work_once();
  EXPECT_EQ(task(id)["state"], "failed");
  EXPECT_EQ(task(id)["error_code"], "temporary_failure");
  // Only the final failure sends an alert, and the retries before it are silent. The alert names
  // the task by its title.
  ASSERT_EQ(alerts_.size(), 1u);
  EXPECT_EQ(alerts_[0], "YouTube Uplinker：任务失败|网络重试次数已用完，请检查网络后重试。\n任务：My clip");
}

TEST_F(WorkerTest, PersonNeededFailures) {
  struct Case {
    std::function<void()> raise;
    const char* state;
    const char* code;
    const char* alert;
  };
  // Each error kind, with the state and code it stores and the alert a person receives. Only
  // AuthRequired also records an auth_hold for the account.
  const Case cases[] = {
      {[] { throw errors::AuthRequired("x"); }, "auth_required", "auth_required",
       "YouTube Uplinker：需要重新授权|账号 main 的授权已失效，这个频道的新上传已暂停。请运行 youtube-auth login --account "
       "main（或在页面里重新授权），然后重试任务。\n任务：t"},
      {[] { throw errors::ChannelMismatch("x"); }, "permission_denied", "channel_mismatch",
       "YouTube Uplinker：权限被拒绝|请检查权限、API 启用状态和频道功能。\n任务：t"},
      {[] { throw errors::CaptionUncertain("x"); }, "uncertain", "caption_uncertain",
       "YouTube Uplinker：结果不确定|为避免重复上传已停止，请到 YouTube Studio 核对后关联视频。\n任务：t"},
      {[] { throw errors::InvalidInput("x"); }, "failed", "invalid_input",
       "YouTube Uplinker：任务失败|错误码 invalid_input，请核对文件或参数后重试。\n任务：t"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    alerts_.clear();
    const auto id = add_task("content " + std::to_string(++n), "t");
    // The hook captures c by reference. c is an element of cases, which outlives the pass.
    script_.upload = [&](store::TaskRecord&, const Checkpoint&) -> std::string {
      c.raise();
      return "";
    };
    service().work_once();
    EXPECT_EQ(task(id)["state"], c.state);
    EXPECT_EQ(task(id)["error_code"], c.code);
    ASSERT_EQ(alerts_.size(), 1u);
    EXPECT_EQ(alerts_[0], c.alert);
    // These states are not due: a later pass leaves the task alone.
    service().work_once();
    EXPECT_EQ(task(id)["state"], c.state);
    // Out of the way, so that an authorization hold does not hold the next case.
    store().update(id, {{"state", "cancelled"}});
  }
  // Across all four cases, exactly one auth_hold event is logged, carrying the account and a
  // message.
  const auto holds = events_of("auth_hold");
  ASSERT_EQ(holds.size(), 1u);
  EXPECT_EQ(holds[0]["detail"],
            R"({"account": "main", "message": "授权失效：该频道的新上传已暂停。重新授权后，请对这个任务点“重试”。"})");
}

TEST_F(WorkerTest, UnexpectedFailureIsIsolatedWithItsKindAndPlaces) {
  const auto id = add_task("content");
  script_.finalize = [](store::TaskRecord&, const Checkpoint&) {
    // The exception text holds the word secret and a URL with a token. The diagnostic below must
    // contain neither.
    throw std::out_of_range("secret https://upload.example/session?token=abc");
  };
  service().work_once();
  EXPECT_EQ(task(id)["state"], "failed");
  EXPECT_EQ(task(id)["error_code"], "internal_error");
  const auto diagnostics = events_of("internal_error");
  ASSERT_EQ(diagnostics.size(), 1u);
  // The event detail is JSON text with the exception kind and where it was thrown, but not its
  // message.
  const Json detail = text::parse_json(diagnostics[0]["detail"].get<std::string>());
  // The recorded kind for an out_of_range is RuntimeError.
  EXPECT_EQ(detail["exception_type"], "RuntimeError");
  EXPECT_TRUE(detail["locations"].is_array());
  EXPECT_EQ(diagnostics[0]["detail"].get<std::string>().find("secret"), std::string::npos);
  ASSERT_EQ(alerts_.size(), 1u);
  EXPECT_NE(alerts_[0].find("任务已隔离，请查看事件记录。"), std::string::npos);
  // The adapter is still closed after the unexpected failure.
  EXPECT_EQ(script_.closed, 1);
}

TEST_F(WorkerTest, CancellationAtCheckpoints) {
  // Mid-upload: the chunk's offset is stored, then the task stops.
  const auto a = add_task("a");
  script_.upload = [&](store::TaskRecord&, const Checkpoint& checkpoint) -> std::string {
    checkpoint({{"session_uri", "https://www.googleapis.com/upload/s"}});
    // The cancel request arrives between two checkpoints. The offset checkpoint after it is still
    // written, the task ends as user_abandoned, and the session URI stays in the record.
    store().request_cancel({a});
    checkpoint({{"offset", 4}});
    return "never";
  };
  service().work_once();
  auto stored = task(a);
  EXPECT_EQ(stored["state"], "cancelled");
  EXPECT_EQ(stored["error_code"], "user_abandoned");
  EXPECT_EQ(stored["offset"], 4);
  EXPECT_EQ(stored["session_uri"], "https://www.googleapis.com/upload/s");

  // As the video id arrives: the id is stored first.
  const auto b = add_task("b");
  script_.upload = [&](store::TaskRecord&, const Checkpoint&) -> std::string {
    // The request arrives during upload, and the returned id video-b still ends up in the record
    // beside the cancelled state.
    store().request_cancel({b});
    return "video-b";
  };
  service().work_once();
  EXPECT_EQ(task(b)["state"], "cancelled");
  EXPECT_EQ(task(b)["video_id"], "video-b");

  // An uncertain outcome stands, and is alerted.
  const auto c = add_task("c");
  script_.upload = [&](store::TaskRecord&, const Checkpoint&) -> std::string {
    store().request_cancel({c});
    throw errors::Uncertain("不确定");
  };
  // This is the first alert of the test, and the count at the end is still one.
  service().work_once();
  EXPECT_EQ(task(c)["state"], "uncertain");
  EXPECT_EQ(alerts_.size(), 1u);

  // A done checkpoint stands too.
  const auto d = add_task("d");
  script_.upload = [](store::TaskRecord&, const Checkpoint&) { return std::string("video-d"); };
  script_.finalize = [&](store::TaskRecord&, const Checkpoint&) {};
  service().work_once();
  EXPECT_EQ(task(d)["state"], "done");
  // Every adapter opened for tasks a to d has been closed.
  EXPECT_EQ(script_.adapters, script_.closed);

  // Requested before work: no adapter at all, no alert.
  const auto e = add_task("e");
  // A flag set straight in the store is found before any adapter is made, so adapters does not
  // grow and no alert is added to the one from c.
  store().update(e, {{"cancel_requested", 1}});
  const int adapters = script_.adapters;
  service().work_once();
  EXPECT_EQ(task(e)["state"], "cancelled");
  EXPECT_EQ(task(e)["error_code"], "user_abandoned");
  EXPECT_EQ(script_.adapters, adapters);
  EXPECT_EQ(alerts_.size(), 1u);
}

TEST_F(WorkerTest, CloseAndAlertFailuresChangeNothingElse) {
  const auto id = add_task("content");
  // Both the adapter's close and the alert channel throw while an invalid-input failure is being
  // handled.
  script_.close = [] { throw std::runtime_error("close failed"); };
  notifier_throws_ = true;
  script_.upload = [](store::TaskRecord&, const Checkpoint&) -> std::string { throw errors::InvalidInput("bad"); };
  service().work_once();
  EXPECT_EQ(task(id)["state"], "failed");
  // The close failure becomes one cleanup_error event and leaves the failed state in place.
  EXPECT_EQ(events_of("cleanup_error").size(), 1u);
  // The notifier records its own failure per channel; nothing reaches the task.
  EXPECT_EQ(events_of("notify_error").size(), 1u);
}

TEST_F(WorkerTest, BusyWhileTheLockIsHeldAndShouldContinue) {
  add_task("a");
  add_task("b");
  {
    auto held = service().worker_lock();
    // work_once refuses with busy while the worker lock is held elsewhere.
    EXPECT_EQ(message_of([&] { service().work_once(); }), "busy: 另一个进程正在操作，请稍后重试");
  }
  int asked = 0;
  // The callback answers true only on its first call, and the pass works one of the two queued
  // tasks.
  const auto worked = service().work_once([&] { return ++asked <= 1; });
  EXPECT_EQ(worked.size(), 1u);
}

}  // namespace
}  // namespace vu::service
