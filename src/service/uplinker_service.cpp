/*
 * Builds the application object from its options and implements the user operations outside the
 * worker and the remote check. The constructor wires every store and helper to one data directory,
 * clock and environment, and supplies a YouTube adapter factory when none is given. Operations
 * that change task state take the worker lock first, and an adapter made for one operation is
 * closed by AdapterCloser on every exit. Failures that must not stop an operation, such as storage
 * cleanup, alerts and adapter close, are turned into events through `diagnostic`.
 */
#include "service/uplinker_service.h"

#include "captions/caption_checkpoint.h"
#include "errors/error_kind.h"
#include "errors/errors.h"
#include "files/paths.h"
#include "video/file_identity.h"
#include "youtube/youtube_uplinker.h"

namespace vu::service {

using errors::InvalidInput;
using text::Json;

namespace {

// An absent clock or environment option falls back to the process-wide one.
const platform::Clock& clock_of(const ServiceOptions& options) {
  return options.clock ? *options.clock : platform::system_clock();
}
const platform::Environment& env_of(const ServiceOptions& options) {
  return options.env ? *options.env : platform::process_environment();
}

}  // namespace

// Members are initialised in declaration order, so home_, clock_ and env_ are set before the
// stores built from them; home_ defaults to the app directory of the chosen environment.
UplinkerService::UplinkerService(ServiceOptions options)
    : home_(options.home ? *options.home : auth::app_dir(env_of(options))),
      clock_(clock_of(options)),
      env_(env_of(options)),
      store_(home_, clock_),
      auth_(home_, clock_, env_),
      config_(home_, env_),
      templates_(home_, config_, env_),
      scheduler_(store_, config_, clock_),
      notifier_(home_, store_, options.notifier_channels, clock_, env_),
      folders_(folders::WorkflowParts{
          store_, config_, templates_, auth_, home_ / "worker.lock",
          [this](const std::string& kind, const std::optional<std::string>& task_id, const std::exception& failure) {
            // Folder workflow failures become diagnostic events of this service.
            diagnostic(kind, task_id, failure);
          },
          clock_, env_}),
      storage_(storage::StorageParts{store_, home_ / "worker.lock", clock_}),
      adapter_factory_(std::move(options.adapter_factory)),
      upload_rate_override_(options.upload_rate_limit),
      upload_progress_(std::move(options.upload_progress)),
      max_attempts_(options.max_attempts) {
  // A zero or negative attempt limit is refused at construction.
  if (max_attempts_ < 1) throw errors::LocalError("max_attempts 必须大于零");
  if (!adapter_factory_)
    adapter_factory_ = [this](const std::string& account) -> std::unique_ptr<Uplinker> {
      // The default factory hands the adapter a callback to upload_rate_now, so the override or
      // the configuration's current window is read while an upload runs.
      return youtube::YouTubeUplinker::for_account(account, home_, clock_, env_, youtube::kDefaultChunkSize,
                                                   [this] { return upload_rate_now(); }, upload_progress_);
    };
}

long long UplinkerService::upload_rate_now() const {
  // An override, 0 included, takes precedence over the configuration.
  if (upload_rate_override_) return *upload_rate_override_;
  // A configuration that cannot be read limits nothing here: an upload in
  // progress is never failed for its speed setting (the scheduler reports a
  // broken file where it matters).
  try {
    return config::upload_rate_at(config_.get(), clock_.now(), platform::machine_zone(env_));
  } catch (const errors::Interrupted&) {
    throw;
  } catch (const std::exception&) {
    return 0;
  }
}

void UplinkerService::maintain_storage() const {
  // Interrupted still ends the caller; any other cleanup failure is only recorded.
  try {
    storage_.maintain();
  } catch (const errors::Interrupted&) {
    throw;
  } catch (const std::exception& e) {
    diagnostic("storage_cleanup_error", std::nullopt, e);
  }
}

files::FileLock UplinkerService::worker_lock() const {
  // no_wait: a lock held elsewhere fails at once instead of blocking.
  return files::FileLock(home_ / "worker.lock", files::LockWait::no_wait);
}

std::unique_ptr<Uplinker> UplinkerService::make_adapter(const std::string& account) const {
  return adapter_factory_(account);
}

UplinkerService::AdapterCloser::~AdapterCloser() {
  // Nothing to close when the adapter was never made, for example when the factory threw.
  if (!adapter_) return;
  try {
    adapter_->close();
  } catch (const std::exception& e) {
    try {
      service_.diagnostic("cleanup_error", task_id_, e);
    } catch (...) {
      // Nothing may leave a destructor; the work itself is already settled.
    }
  }
}

store::PublicTask UplinkerService::enqueue(const video::VideoSpec& spec, const std::string& account,
                                           const std::optional<std::string>& channel_id, double stable_seconds,
                                           double not_before) const {
  std::string bound;
  {
    // The account lock is held only while its record is read, not during the cleanup and file wait
    // below.
    auto held = auth_.lock(account);
    const Json record = auth_.read(account);
    // An account without a non-empty credentials object is refused before anything is queued.
    if (record.is_null() || !record.contains("credentials") || !record["credentials"].is_object() ||
        record["credentials"].empty())
      throw errors::AuthRequired("请先 login 绑定并授权目标频道");
    bound = record["channel_id"].get<std::string>();
  }
  // A requested channel must equal the one bound to the account; with none requested, the bound
  // channel is used.
  if (channel_id && *channel_id != bound) throw errors::ChannelMismatch("目标频道与账号已绑定频道不符");
  maintain_storage();
  // A non-string path becomes an empty one; the path is expanded and resolved before wait_stable.
  const std::string path = spec.path.is_string() ? spec.path.get<std::string>() : std::string();
  video::wait_stable(files::resolve(files::expand_user(path, env_)), stable_seconds);
  return store::public_task(store_.enqueue(spec, account, bound, std::nullopt, not_before));
}

std::vector<store::PublicTask> UplinkerService::list_tasks() const { return store_.list_tasks("active"); }

Json UplinkerService::cancel(const std::vector<std::string>& ids) const {
  // The request is stored before the lock is tried, so a worker holding the lock still sees it at
  // its next checkpoint.
  store_.request_cancel(ids);
  try {
    {
      auto held = worker_lock();
      for (const auto& id : ids) {
        const auto task = store_.get(id);
        const auto& state = task["state"];
        // Done, cancelled and uncertain tasks keep their state; the rest are marked cancelled at
        // once.
        if (state != "done" && state != "cancelled" && state != "uncertain")
          store_.update(id, {{"state", "cancelled"}, {"error_code", "user_cancelled"}});
      }
    }
    // Runs after the inner scope has released the worker lock, since the archive pass takes that
    // lock itself.
    archive_pass();
  } catch (const errors::Busy&) {
    // A running worker ends the task at its next checkpoint.
  }
  Json tasks = Json::array();
  bool pending = false;
  for (const auto& id : ids) {
    auto task = store::public_task(store_.get(id));
    // pending is true when any listed task is still uploading after this.
    pending = pending || task["state"] == "uploading";
    tasks.push_back(std::move(task));
  }
  Json out = Json::object();
  out["tasks"] = std::move(tasks);
  out["pending"] = pending;
  out["message"] = "已请求取消，保留本地文件；当前网络操作结束后停止。已传到远端的视频不会删除。";
  return out;
}

store::PublicTask UplinkerService::add_captions(const std::string& task_id, const Json& tracks) const {
  auto held = worker_lock();
  return store_.attach_captions(task_id, tracks);
}

Json UplinkerService::add_captions_batch(const Json& items) const {
  auto held = worker_lock();
  Json out = Json::object();
  out["tasks"] = store_.attach_captions_batch(items);
  return out;
}

store::PublicTask UplinkerService::retry(const std::string& task_id, bool confirm_playlist_absent,
                                         bool confirm_caption_absent) const {
  auto held = worker_lock();
  auto task = store_.get(task_id);
  // Reads `task` by reference, so it also sees the record re-read for the playlist confirmation.
  auto has_video = [&] { return task["video_id"].is_string() && !task["video_id"].get<std::string>().empty(); };
  if (confirm_caption_absent) {
    Json checkpoint = Json::object();
    try {
      const std::string text = task["captions_state"].is_string() ? task["captions_state"].get<std::string>() : "";
      // An empty captions_state counts as an empty checkpoint; unparseable text becomes null,
      // leaves unresolved false and is refused below.
      checkpoint = text::parse_json(text.empty() ? "{}" : text);
    } catch (const text::JsonDecodeError&) {
      checkpoint = nullptr;
    }
    Json kept = Json::object();
    bool unresolved = false;
    if (checkpoint.is_object())
      for (const auto& item : checkpoint.items()) {
        const Json& entry = item.value();
        // Entries in flight or failed are dropped and mark the checkpoint unresolved; the rest are
        // kept. Example: {"a":{"state":"inflight"},"b":{"status":"done"}} keeps only "b".
        const bool open = entry.is_object() && (entry.value("state", Json(nullptr)) == "inflight" ||
                                                entry.value("status", Json(nullptr)) == "failed");
        if (open) unresolved = true;
        else kept[item.key()] = entry;
      }
    const bool state_ok = task["state"] == "failed" || task["state"] == "uncertain";
    // The caption confirmation cannot be combined with the playlist one and needs an uploaded
    // video, a failed or uncertain task and at least one open caption entry.
    if (confirm_playlist_absent || !has_video() || !state_ok || !unresolved)
      throw InvalidInput("此确认仅用于已上传视频的待核对或失败字幕");
    // An uncertain task qualifies only when its uncertainty is about captions.
    if (task["state"] == "uncertain" && task["error_code"] != "caption_uncertain")
      throw InvalidInput("请先处理视频或播放列表的待核对结果");
    store_.update(task_id, {{"captions_state", captions::checkpoint_text(kept)}, {"state", "failed"}});
  } else if (task["state"] == "uncertain" && task["error_code"] == "caption_uncertain") {
    // Without the confirmation, an uncertain caption outcome just becomes failed before the retry.
    store_.update(task_id, {{"state", "failed"}});
  }
  if (confirm_playlist_absent) {
    // Re-read, since the caption step above may have changed the record.
    task = store_.get(task_id);
    if (!has_video() || !(task["playlist_inflight"].is_number() && task["playlist_inflight"].get<int>() != 0))
      throw InvalidInput("此确认仅用于已上传视频的播放列表待核对状态");
    // Clearing playlist_inflight and marking the task failed lets store_.retry take it like any
    // failure.
    store_.update(task_id, {{"playlist_inflight", 0}, {"state", "failed"}});
  }
  return store_.retry(task_id);
}

store::PublicTask UplinkerService::resolve(const std::string& task_id, const std::string& video_id) const {
  auto held = worker_lock();
  const auto task = store_.get(task_id);
  if (task["state"] == "done") throw InvalidInput("任务已完成");
  // Made for this call only; the closer closes it on any exit, a failed verification included.
  const auto adapter = make_adapter(task["account"].get<std::string>());
  const AdapterCloser closer(*this, adapter, task_id);
  adapter->ensure_channel(task["channel_id"].get<std::string>());
  // verify_video throws unless the video belongs to the task's channel and carries its marker tag,
  // so nothing is written for a foreign video.
  adapter->verify_video(task, video_id);
  // The upload counts as complete: offset equals the task's size, the session is dropped, attempts
  // and next_attempt reset and the state set to retry.
  Json fields = {{"video_id", video_id}, {"session_uri", nullptr}, {"offset", task["size"]}, {"state", "retry"},
                 {"attempts", 0},        {"next_attempt", 0},      {"error_code", nullptr}};
  if (task["video_id"] != video_id) {
    // The post-upload facts describe the video they were done for: another
    // video still needs its thumbnail, playlist item, captions and time, and
    // its processing has not been seen yet.
    const Json fresh = {{"thumbnail_done", 0},    {"playlist_done", 0},       {"playlist_inflight", 0},
                        {"schedule_done", 0},     {"captions_state", "{}"},   {"remote_state", "unknown"},
                        {"remote_checked", 0},    {"remote_error", nullptr},  {"remote_succeeded_at", nullptr}};
    for (const auto& item : fresh.items()) fields[item.key()] = item.value();
  }
  store_.update(task_id, fields);
  return store::public_task(store_.get(task_id));
}

void UplinkerService::alert(const store::TaskRecord& task, const std::string& key, const std::string& title,
                            const std::string& body, double every) const {
  try {
    const auto current = store_.get(task["id"].get<std::string>());
    // A task cancelled since the alert was raised stays silent.
    if (current["state"] == "cancelled") return;
    std::string name;
    // The metadata title names the task, else its id; a metadata parse error goes to the
    // notify_error path like a send failure.
    const Json meta = text::parse_json(current["metadata"].get<std::string>());
    if (meta.is_object() && meta.contains("title") && meta["title"].is_string()) name = meta["title"].get<std::string>();
    if (name.empty()) name = current["id"].get<std::string>();
    notifier_.send(key, title, body + "\n任务：" + name, every);
  } catch (const errors::Interrupted&) {
    throw;  // Ctrl-C is no alert failure; it ends the command
  } catch (const std::exception& e) {
    try {
      diagnostic("notify_error", task["id"].get<std::string>(), e);
    } catch (...) {
      // An alert problem never changes anything.
    }
  }
}

void UplinkerService::diagnostic(const std::string& kind, const std::optional<std::string>& task_id,
                                 const std::exception& failure) const {
  // The event carries only the failure's kind name and its locations, not its message.
  Json detail = Json::object();
  detail["exception_type"] = errors::kind_name(failure);
  detail["locations"] = errors::diagnostic_locations(failure);
  store_.event(kind, task_id, detail);
}

}  // namespace vu::service
