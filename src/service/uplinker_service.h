#pragma once
// The one application object of both front ends: it owns the stores of the
// data directory, the scheduler, the notifier and the factory of platform
// adapters, and offers the user operations (enqueue, list, cancel, add
// captions, retry, resolve), the worker cycle and the remote-status check.
//
// Operations that change task state as a worker or recovery step run under
// the worker lock (`worker.lock`, exclusive, never waited for: a holder
// elsewhere gives errors::Busy).
// Errors: the error family reaches the caller; see each operation.
// Thread-safety: members hold no unguarded mutable state; one service may be
// shared by the web server's threads and the supervisor.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "auth/auth_store.h"
#include "config/config_store.h"
#include "config/template_store.h"
#include "files/private_files.h"
#include "folders/folder_workflow.h"
#include "storage/storage_manager.h"
#include "notify/notifier.h"
#include "platform/clock.h"
#include "scheduler/scheduler.h"
#include "service/uplinker.h"
#include "store/task_store.h"
#include "video/video_spec.h"

namespace vu::service {

namespace fs = std::filesystem;

struct ServiceOptions {
  std::optional<fs::path> home;            // default: VU_HOME, else ~/.video_uplinker
  AdapterFactory adapter_factory;          // default: YouTubeUplinker::for_account
  int max_attempts = 8;
  std::optional<notify::Channels> notifier_channels;  // replaces the built-in alert channels
  const platform::Clock* clock = nullptr;  // default: the system clock
  const platform::Environment* env = nullptr;
  // Bytes per second for every upload of this service, in place of the
  // configuration's `upload_rate_limit` (`work --limit-rate`).
  std::optional<long long> upload_rate_limit;
  // Hears the progress of every upload (the command line's display).
  UploadProgress upload_progress;
};

class UplinkerService {
 public:
  explicit UplinkerService(ServiceOptions options = {});

  const fs::path& home() const noexcept { return home_; }
  const store::TaskStore& store() const noexcept { return store_; }
  const auth::AuthStore& auth() const noexcept { return auth_; }
  const config::ConfigStore& config() const noexcept { return config_; }
  const config::TemplateStore& templates() const noexcept { return templates_; }
  const scheduler::Scheduler& scheduler() const noexcept { return scheduler_; }
  const notify::Notifier& notifier() const noexcept { return notifier_; }
  // The watch-folder workflow: scan, archive pass, inbox view and priority.
  const folders::FolderWorkflow& folders() const noexcept { return folders_; }
  // Storage retention: status, cleanup, abandon, maintenance.
  const storage::StorageManager& storage() const noexcept { return storage_; }
  int max_attempts() const noexcept { return max_attempts_; }
  // The upload rate allowed now (bytes per second, 0: no limit): the
  // override, else the configuration's limit when its window is open.
  long long upload_rate_now() const;

  files::FileLock worker_lock() const;

  store::PublicTask enqueue(const video::VideoSpec& spec, const std::string& account = "main",
                            const std::optional<std::string>& channel_id = std::nullopt, double stable_seconds = 5,
                            double not_before = 0) const;
  std::vector<store::PublicTask> list_tasks() const;
  text::Json cancel(const std::vector<std::string>& ids) const;
  store::PublicTask add_captions(const std::string& task_id, const text::Json& tracks) const;
  text::Json add_captions_batch(const text::Json& items) const;
  store::PublicTask retry(const std::string& task_id, bool confirm_playlist_absent = false,
                          bool confirm_caption_absent = false) const;
  store::PublicTask resolve(const std::string& task_id, const std::string& video_id) const;

  // One pass of the worker over the due tasks (see worker.cpp).
  std::vector<store::PublicTask> work_once(const std::function<bool()>& should_continue = [] { return true; }) const;
  // The remote processing check of one task, under the worker lock.
  text::Json remote_status(const std::string& task_id) const;
  void poll_remote(std::optional<double> now = std::nullopt, int limit = 3) const;

  // A de-duplicated alert for a task; failures become "notify_error".
  void alert(const store::TaskRecord& task, const std::string& key, const std::string& title, const std::string& body,
             double every = notify::kDefaultRepeatSeconds) const;
  // A diagnostic event: the failure's kind and at most eight locations.
  void diagnostic(const std::string& kind, const std::optional<std::string>& task_id,
                  const std::exception& failure) const;

 private:
  std::unique_ptr<Uplinker> make_adapter(const std::string& account) const;
  // Closes an adapter on every way out of a scope, an interrupt included; a
  // failure to close is recorded as "cleanup_error" and goes no further.
  class AdapterCloser {
   public:
    AdapterCloser(const UplinkerService& service, const std::unique_ptr<Uplinker>& adapter, std::string task_id)
        : service_(service), adapter_(adapter), task_id_(std::move(task_id)) {}
    ~AdapterCloser();
    AdapterCloser(const AdapterCloser&) = delete;
    AdapterCloser& operator=(const AdapterCloser&) = delete;

   private:
    const UplinkerService& service_;
    const std::unique_ptr<Uplinker>& adapter_;
    std::string task_id_;
  };
  void work_task(const std::string& task_id) const;
  text::Json check_remote(const std::string& task_id) const;  // caller holds the worker lock
  // The automatic cleanup before a new staging copy: a busy lock skips it,
  // and any other failure becomes "storage_cleanup_error" (a cleanup problem
  // never keeps a video from being queued).
  void maintain_storage() const;
  // The automatic cleanup after a worked task; the caller holds the worker
  // lock.
  void clean_storage_locked() const { storage_.clean(std::nullopt, true, false, true); }
  // Moves the folders of finished watch-folder tasks (takes the worker lock).
  void archive_pass() const { folders_.archive(); }

  fs::path home_;
  const platform::Clock& clock_;
  const platform::Environment& env_;
  store::TaskStore store_;
  auth::AuthStore auth_;
  config::ConfigStore config_;
  config::TemplateStore templates_;
  scheduler::Scheduler scheduler_;
  notify::Notifier notifier_;
  folders::FolderWorkflow folders_;
  storage::StorageManager storage_;
  AdapterFactory adapter_factory_;
  std::optional<long long> upload_rate_override_;
  UploadProgress upload_progress_;
  int max_attempts_;
};

}  // namespace vu::service
