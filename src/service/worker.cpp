// The worker cycle: one pass over the due tasks, each admitted task driven
// as far as it can go, every failure turned into a stored state, an error
// code, a next attempt and, where a person must act, an alert.

#include <algorithm>
#include <cmath>
#include <random>

#include "errors/errors.h"
#include "service/uplinker_service.h"

namespace vu::service {

using text::Json;

namespace {

constexpr const char* kProduct = "YouTube Uplinker";

// Delay in seconds before the next try: 2 to the power of the attempt count, with the exponent
// capped at 12 and the result capped at 3600, plus 0–3 seconds of jitter, but never less than the
// server's retry_after. For example, attempts 3 with retry_after 0 gives 8 to 11 seconds, attempts
// 3 with retry_after 30 gives 30, and attempts 12 or more gives 3600 to 3603.
double backoff(int attempts, double retry_after) {
  // Each thread gets its own generator, seeded once, so concurrent workers share no random state
  // and need no lock.
  static thread_local std::mt19937_64 random{std::random_device{}()};
  std::uniform_real_distribution<double> jitter(0.0, 3.0);
  const double base = std::min(3600.0, std::pow(2.0, std::min(attempts, 12)));
  return std::max(retry_after, base + jitter(random));
}

// True only when the key is present, numeric and nonzero, so a JSON true or a string such as "1"
// counts as not set.
bool flag(const Json& task, const char* key) {
  auto it = task.find(key);
  return it != task.end() && it->is_number() && it->get<double>() != 0;
}

}  // namespace

// Holds the worker lock for the whole pass and reads the due list once, so a task that becomes due
// during the pass waits for the next call. should_continue is asked only between tasks and never
// stops a task in progress. Only admitted tasks appear in the returned list.
std::vector<store::PublicTask> UplinkerService::work_once(const std::function<bool()>& should_continue) const {
  auto held = worker_lock();
  const auto due = store_.due();
  // Checks before the admission transaction share one reading connection.
  store::Connection reader(store_.db());
  std::vector<store::PublicTask> worked;
  for (const auto& task : due) {
    if (!should_continue()) break;
    // A task the scheduler does not admit is skipped without being touched, and it is left out of
    // the returned list.
    if (!scheduler_.admit(task, true, &reader)) continue;
    const std::string id = task["id"].get<std::string>();
    work_task(id);
    try {
      // Cleanup runs after every task under the worker lock that is already held. An interruption
      // ends the whole pass. Any other cleanup failure is only recorded, so the task's result is
      // still reported.
      clean_storage_locked();
    } catch (const errors::Interrupted&) {
      throw;
    } catch (const std::exception& e) {
      diagnostic("storage_cleanup_error", id, e);
    }
    // Read again from the store, so the caller sees the state that work_task stored rather than
    // the due-list snapshot.
    worked.push_back(store::public_task(store_.get(id)));
  }
  return worked;
}

void UplinkerService::work_task(const std::string& task_id) const {
  // A local copy that checkpoint keeps in step with every stored field, so later steps such as the
  // attempt count read current values.
  store::TaskRecord task = store_.get(task_id);
  // A cancellation requested before the run starts ends the task here, before any adapter is made.
  if (flag(task, "cancel_requested")) {
    store_.update(task_id, {{"state", "cancelled"}, {"error_code", "user_abandoned"}});
    return;
  }

  // Stores the fields, mirrors them into the local task, then reads the cancel flag back from the
  // store. An offset past the high-water mark resets attempts, so only failures without progress
  // count toward the limit. For example, with highwater 1000 and offset 5000, attempts becomes 0
  // and highwater becomes 5000.
  const Checkpoint checkpoint = [&](const Json& input) {
    Json fields = input;
    if (fields.contains("offset") && fields["offset"].is_number() &&
        fields["offset"].get<double>() > task.value("progress_highwater", Json(0)).get<double>()) {
      fields["attempts"] = 0;
      fields["progress_highwater"] = fields["offset"];
    }
    store_.update(task_id, fields);
    for (const auto& item : fields.items()) task[item.key()] = item.value();
    // The flag is read from the store rather than from the local copy, so a cancel set by another
    // process is seen at the next checkpoint.
    if (!flag(store_.get(task_id), "cancel_requested")) return;
    const Json state = fields.value("state", Json(nullptr));
    // A finished or ambiguous result is kept even if cancellation was requested, because the
    // remote side may already hold the video.
    if (state == "done" || state == "uncertain") return;
    // Resting states are rewritten to cancelled. Any other write, such as uploading or an offset,
    // throws to stop the adapter mid-transfer, and the Cancelled handler below catches it.
    if (state == "retry" || state == "failed" || state == "cancelled" || state == "quota_wait" ||
        state == "auth_required" || state == "permission_denied") {
      store_.update(task_id, {{"state", "cancelled"}, {"error_code", "user_abandoned"}});
      task["state"] = "cancelled";
      task["error_code"] = "user_abandoned";
      return;
    }
    throw errors::Cancelled("用户已请求放弃任务");
  };

  // The closer is constructed after the pointer it refers to, so it is destroyed first on every
  // exit path, including the rethrow of Interrupted.
  std::unique_ptr<Uplinker> adapter;
  const AdapterCloser closer(*this, adapter, task_id);
  try {
    adapter = make_adapter(task["account"].get<std::string>());
    adapter->ensure_channel(task["channel_id"].get<std::string>());
    // This first checkpoint clears the previous error, and its cancel check runs before any bytes
    // are sent.
    checkpoint({{"state", "uploading"}, {"error_code", nullptr}});
    // A stored video_id skips the upload, so a task resumed after a successful upload only runs
    // finalize and is not uploaded twice.
    if (!task["video_id"].is_string() || task["video_id"].get<std::string>().empty()) {
      const std::string video_id = adapter->upload(task, checkpoint);
      checkpoint({{"video_id", video_id}});
    }
    adapter->finalize(task, checkpoint);
    checkpoint({{"state", "done"}, {"error_code", nullptr}, {"next_attempt", 0}});
  } catch (const errors::Cancelled&) {
    store_.update(task_id, {{"state", "cancelled"}, {"error_code", "user_abandoned"}});
  } catch (const errors::QuotaWait& e) {
    // The wait is at least one hour even when the server asks for less.
    const double until = clock_.now() + std::max(e.retry_after(), 3600.0);
    // Depending on the error's scope, the pause covers either the channel or the whole project, so
    // other tasks stop hitting the exhausted quota.
    scheduler_.pause(task["channel_id"].get<std::string>(), until, std::string(e.code()),
                     e.scope() == errors::QuotaScope::project ? scheduler::PauseScope::project
                                                              : scheduler::PauseScope::channel);
    checkpoint({{"state", "quota_wait"}, {"error_code", std::string(e.code())}, {"next_attempt", until}});
  } catch (const errors::TemporaryFailure& e) {
    // Counted from the local task, which checkpoint resets to 0 after progress. With max_attempts_
    // 5, the fifth consecutive failure without progress stores failed instead of retry.
    const int attempts = task.value("attempts", Json(0)).get<int>() + 1;
    const bool exhausted = attempts >= max_attempts_;
    checkpoint({{"attempts", attempts},
                {"state", exhausted ? "failed" : "retry"},
                {"next_attempt", clock_.now() + backoff(attempts, e.retry_after())},
                {"error_code", std::string(e.code())}});
    if (exhausted)
      alert(task, "task:" + task_id + ":failed", std::string(kProduct) + "：任务失败",
            "网络重试次数已用完，请检查网络后重试。", 86400);
  } catch (const errors::AuthRequired& e) {
    // The alert key below is per channel, so several tasks on the same channel share one key.
    checkpoint({{"state", "auth_required"}, {"error_code", std::string(e.code())}});
    const std::string account = task["account"].get<std::string>();
    store_.event("auth_hold", task_id,
                 {{"account", account},
                  {"message", "授权失效：该频道的新上传已暂停。重新授权后，请对这个任务点“重试”。"}});
    alert(task, "auth:" + task["channel_id"].get<std::string>(), std::string(kProduct) + "：需要重新授权",
          "账号 " + account + " 的授权已失效，这个频道的新上传已暂停。请运行 youtube-auth login --account " + account +
              "（或在页面里重新授权），然后重试任务。",
          21600);
  } catch (const errors::PermissionDenied& e) {
    checkpoint({{"state", "permission_denied"}, {"error_code", std::string(e.code())}});
    alert(task, "task:" + task_id + ":permission_denied", std::string(kProduct) + "：权限被拒绝",
          "请检查权限、API 启用状态和频道功能。", 21600);
  } catch (const errors::Uncertain& e) {
    checkpoint({{"state", "uncertain"}, {"error_code", std::string(e.code())}});
    alert(task, "task:" + task_id + ":uncertain", std::string(kProduct) + "：结果不确定",
          "为避免重复上传已停止，请到 YouTube Studio 核对后关联视频。", 86400);
  } catch (const errors::InvalidInput& e) {
    checkpoint({{"state", "failed"}, {"error_code", std::string(e.code())}});
    alert(task, "task:" + task_id + ":failed", std::string(kProduct) + "：任务失败",
          "错误码 " + std::string(e.code()) + "，请核对文件或参数后重试。", 86400);
  } catch (const errors::Interrupted&) {
    // Ctrl-C: the stored facts stand; the next run resumes the task.
    throw;
  } catch (const std::exception& e) {
    // Any unexpected exception fails the task for good: no next_attempt is set, and the details go
    // to the diagnostics.
    checkpoint({{"state", "failed"}, {"error_code", "internal_error"}});
    diagnostic("internal_error", task_id, e);
    alert(task, "task:" + task_id + ":failed", std::string(kProduct) + "：程序异常", "任务已隔离，请查看事件记录。", 86400);
  }
}

}  // namespace vu::service
