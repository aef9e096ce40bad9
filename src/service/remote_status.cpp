// The remote processing check: YouTube's processing state of a finished
// video condensed into the task's `remote_state`, on demand and in the
// background.

#include "captions/caption_checkpoint.h"
#include "errors/errors.h"
#include "service/uplinker_service.h"

namespace vu::service {

using text::Json;

namespace {

// Empty when the resource or inner value is not an object, the key is missing or the value is not
// a string; an empty string matches no state tested below.
std::string text_at(const Json& resource, const char* object, const char* key) {
  if (!resource.is_object() || !resource.contains(object) || !resource[object].is_object()) return {};
  const Json& inner = resource[object];
  return inner.contains(key) && inner[key].is_string() ? inner[key].get<std::string>() : std::string();
}

// The tests run in this order, so success wins: processingStatus "succeeded" with uploadStatus
// "failed" gives "succeeded". Anything unrecognised, both fields absent included, counts as
// "processing".
std::string remote_state_of(const Json& resource) {
  const std::string processing = text_at(resource, "processingDetails", "processingStatus");
  const std::string upload = text_at(resource, "status", "uploadStatus");
  if (processing == "succeeded" || upload == "processed") return "succeeded";
  if (processing == "failed" || processing == "terminated" || upload == "failed") return "failed";
  if (upload == "deleted" || upload == "rejected") return "rejected";
  return "processing";
}

// A missing or non-object member gives an empty object, so the reply's `status` and `processing`
// are always objects.
Json object_at(const Json& resource, const char* key) {
  return resource.is_object() && resource.contains(key) && resource[key].is_object() ? resource[key] : Json::object();
}

}  // namespace

Json UplinkerService::remote_status(const std::string& task_id) const {
  auto held = worker_lock();
  return check_remote(task_id);
}

Json UplinkerService::check_remote(const std::string& task_id) const {
  const auto task = store_.get(task_id);
  if (!task["video_id"].is_string() || task["video_id"].get<std::string>().empty())
    throw errors::InvalidInput("此任务尚未取得 videoId");
  const std::string video_id = task["video_id"].get<std::string>();
  std::unique_ptr<Uplinker> adapter;
  // Declared after the pointer and holding a reference to it, the closer closes whichever adapter
  // the try assigns, and it is destroyed before the pointer deletes that adapter.
  const AdapterCloser closer(*this, adapter, task_id);
  try {
    adapter = make_adapter(task["account"].get<std::string>());
    adapter->ensure_channel(task["channel_id"].get<std::string>());
    const Json resource = adapter->get_status(video_id);
    const std::string state = remote_state_of(resource);
    Json fields = {{"remote_state", state}, {"remote_checked", clock_.now()}, {"remote_error", nullptr}};
    // Only done tasks get a caption refresh; its fields are merged over the remote ones and
    // written in the same update.
    if (task["state"] == "done") {
      const Json caption_fields = adapter->refresh_caption_status(task);
      for (const auto& item : caption_fields.items()) fields[item.key()] = item.value();
    }
    store_.update(task_id, fields);
    Json out = Json::object();
    out["task_id"] = task_id;
    out["video_id"] = video_id;
    out["status"] = object_at(resource, "status");
    out["processing"] = object_at(resource, "processingDetails");
    out["remote_state"] = state;
    out["remote_checked"] = clock_.now();
    return out;
  } catch (const errors::Interrupted&) {
    throw;  // Ctrl-C says nothing about the video
  } catch (const std::exception& failure) {
    const auto* known = dynamic_cast<const errors::UplinkerError*>(&failure);
    // Errors outside the UplinkerError family are stored as internal_error; stamping
    // `remote_checked` on failure too keeps poll_remote from choosing the task again for 300
    // seconds.
    store_.update(task_id, {{"remote_checked", clock_.now()},
                            {"remote_error", known ? std::string(known->code()) : std::string("internal_error")}});
    // A quota error also pauses the channel, or the whole project by the error's scope, for at
    // least an hour: a retry_after of 120 still pauses until now + 3600.
    if (const auto* quota = dynamic_cast<const errors::QuotaWait*>(&failure))
      scheduler_.pause(task["channel_id"].get<std::string>(), clock_.now() + std::max(quota->retry_after(), 3600.0),
                       std::string(quota->code()),
                       quota->scope() == errors::QuotaScope::project ? scheduler::PauseScope::project
                                                                     : scheduler::PauseScope::channel);
    throw;
  }
}

void UplinkerService::poll_remote(std::optional<double> now_value, int limit) const {
  const double now = now_value.value_or(clock_.now());
  // Candidates are finished, unpurged tasks with a video id whose last check is at least 300
  // seconds before now, oldest check first.
  const auto candidates = store_.transact([&](store::Connection& db) {
    return db.query(
        "SELECT id FROM targets WHERE state = 'done' AND purged = 0 AND COALESCE(video_id, '') <> '' "
        "AND remote_checked <= ? ORDER BY remote_checked ASC",
        {now - 300});
  });
  int started = 0;
  for (const auto& row : candidates) {
    const std::string id = row["id"].get<std::string>();
    const auto task = store_.get(id);
    const auto& remote = task["remote_state"];
    // A settled remote state with captions ready for cleanup needs no check; unknown or processing
    // is checked whenever the limit and channel pauses allow.
    if (remote != "unknown" && remote != "processing" && captions::cleanup_ready(task)) continue;
    // Only started checks count against the limit; tasks skipped above or below do not.
    if (started >= limit) break;
    if (scheduler_.paused_until(task["channel_id"].get<std::string>()) > now) continue;
    ++started;
    try {
      remote_status(id);
    } catch (const errors::Interrupted&) {
      throw;
    } catch (const std::exception& e) {
      // Failures other than Interrupted are logged as a diagnostic and the loop goes on to the
      // next candidate.
      diagnostic("processing_check_error", id, e);
    }
  }
}

}  // namespace vu::service
