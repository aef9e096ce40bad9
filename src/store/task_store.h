#pragma once
// The task store: the SQLite database of upload tasks, the distinct contents
// they refer to and the event log, and every change to a task outside an
// upload.
//
// A task (`TaskRecord`) is a JSON object with every `targets` column, the
// content's `sha256` and `size`, and `snapshot_path` (the file the upload
// reads), with intake paths mapped to where the files are now. Its public
// projection (`PublicTask`) holds only kPublicFields and never a session
// address, a local path or the metadata.
//
// Errors: errors::InvalidInput with the user's message for refusals;
// errors::LocalError "非法任务更新" for an invalid update; SqliteError for the
// database (a busy database fails after 30 s); OsError for files.
// Thread-safety: a TaskStore holds no mutable state; every operation opens
// its own short connection, so one store may serve several threads, and
// several processes may share the database.

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "store/database.h"
#include "store/staging.h"
#include "text/json_text.h"
#include "video/video_spec.h"

namespace vu::store {

namespace fs = std::filesystem;

using TaskRecord = text::Json;
using PublicTask = text::Json;

inline constexpr std::array<std::string_view, 10> kStates{
    "queued", "uploading", "retry", "quota_wait", "auth_required", "permission_denied",
    "failed", "uncertain", "cancelled", "done"};
inline constexpr std::array<std::string_view, 4> kDueStates{"queued", "uploading", "retry", "quota_wait"};
inline constexpr std::array<std::string_view, 23> kPublicFields{
    "id",           "platform",     "account",      "channel_id",     "state",          "offset",
    "size",         "video_id",     "attempts",     "next_attempt",   "not_before",     "error_code",
    "created_at",   "updated_at",   "hidden",       "priority",       "queue_order",    "remote_state",
    "remote_checked", "remote_error", "completed_at", "purged",       "cancel_requested"};
// The fields `update` may change.
inline constexpr std::array<std::string_view, 24> kUpdatableFields{
    "state",          "hidden",         "offset",          "attempts",       "priority",          "video_id",
    "error_code",     "not_before",     "queue_order",     "session_uri",    "completed_at",      "next_attempt",
    "remote_error",   "remote_state",   "snapshot_sig",    "playlist_done",  "schedule_done",     "captions_state",
    "remote_checked", "thumbnail_done", "cancel_requested", "playlist_inflight", "progress_highwater",
    "remote_succeeded_at"};

bool is_state(std::string_view state);

// The PublicTask of a record: kPublicFields in their order.
PublicTask public_task(const TaskRecord& task);

class TaskStore {
 public:
  // Makes `home` private, creates the database file owner-only and migrates
  // the schema. `clock` dates every change; `probe` reports free space for
  // staging.
  explicit TaskStore(fs::path home, const platform::Clock& clock = platform::system_clock(),
                     FreeSpaceProbe probe = free_space);

  const fs::path& home() const noexcept { return home_; }
  // The database path every connection uses (see checked_database).
  const fs::path& db() const noexcept { return db_; }
  const platform::Clock& clock() const noexcept { return clock_; }

  // Runs `work(Connection&)` in one scope: committed when it returns, rolled
  // back when it throws.
  template <typename Work>
  auto transact(Work&& work) const {
    return with_connection(db_, std::forward<Work>(work));
  }
  // The same, beginning with BEGIN IMMEDIATE (the write lock before reads).
  template <typename Work>
  auto transact_immediate(Work&& work) const {
    return with_connection(db_, Connection::Begin::immediate, std::forward<Work>(work));
  }

  // ---- Event log
  void event(std::string_view kind, const std::optional<std::string>& task_id = std::nullopt,
             const text::Json& details = text::Json::object()) const;
  // Newest first; `limit` is capped at 500. `detail` stays the stored text.
  std::vector<text::Json> events(int limit = 100) const;

  // ---- Intake
  // The new task, or the existing one for the same content and channel
  // (whatever its state). Holds storage.lock (waiting) throughout. Without
  // `intake_id` the video is copied into staging; with it, the claimed file
  // is fingerprinted and made read-only where it lies.
  TaskRecord enqueue(const video::VideoSpec& spec, const std::string& account, const std::string& channel_id,
                     const std::optional<std::string>& intake_id = std::nullopt, double not_before = 0) const;
  // "任务不存在" for an unknown id.
  TaskRecord get(const std::string& task_id) const;
  // Rewrites the `path` of caption tracks in place, within `db`: the stored
  // form (`current` false) names an intake's original folder, the shown form
  // its current folder.
  void caption_paths(Connection& db, text::Json& tracks, bool current) const;

  // ---- Queue operations
  // `fields`: an object of kUpdatableFields; `updated_at` is set here.
  void update(const std::string& task_id, const text::Json& fields) const;
  // Tasks in a due state whose next attempt has come, in queue order.
  std::vector<TaskRecord> due() const;
  // "active" (not purged, not hidden), "history" (hidden) or "all".
  std::vector<PublicTask> list_tasks(std::string_view view = "active") const;
  // The records of the same tasks in the same order, read in one
  // transaction (for views that need more than the public fields).
  std::vector<TaskRecord> list_records(std::string_view view = "active") const;
  std::vector<PublicTask> request_cancel(const std::vector<std::string>& ids) const;
  PublicTask retry(const std::string& task_id) const;
  // "hide", "purge" or "restore" of finished tasks, all or none.
  text::Json bulk(const std::vector<std::string>& ids, std::string_view action) const;
  void maintain_history(double days, std::optional<double> now = std::nullopt) const;
  text::Json prioritize(const std::vector<std::string>& ids) const;
  text::Json reorder(const std::vector<std::string>& ids) const;
  // Every queued task becomes due now, so the scheduler reconsiders the
  // whole waiting queue under a changed plan. Returns how many.
  int reconsider_queued() const;

  // ---- Caption attachment (the caller holds the worker lock)
  PublicTask attach_captions(const std::string& task_id, const text::Json& tracks) const;
  // `items`: a list of {"task_id", "captions"}; all or none.
  std::vector<PublicTask> attach_captions_batch(const text::Json& items) const;

 private:
  // An intake's original and current folder, and every folder its files can
  // be in (those two and <root>/uploading|failed|done/<id>).
  struct IntakeFolders {
    std::string original_dir;
    std::string current_dir;
    std::vector<fs::path> folders;
  };
  std::vector<IntakeFolders> read_intakes(Connection& db) const;
  // Records of the tasks `where` selects (a clause on `t`), in queue order,
  // with their intake paths mapped.
  std::vector<TaskRecord> records(Connection& db, const std::string& where, const std::vector<text::Json>& params) const;
  void map_caption_paths(const std::vector<IntakeFolders>& intakes, text::Json& tracks, bool current) const;
  TaskRecord hydrate_task(TaskRecord row, const text::Json& intake, const std::vector<IntakeFolders>* intakes) const;
  void purge_one(Connection& db, const text::Json& task) const;
  void attach_item(Connection& db, const std::string& task_id, const text::Json& tracks) const;

  fs::path home_;
  fs::path db_;
  const platform::Clock& clock_;
  FreeSpaceProbe probe_;
  // An idle connection held for the store's lifetime and never used for a
  // statement (so it holds no lock and is shared by no thread). Without it
  // every short scope would be the process's only connection: opening it
  // would rebuild the log index and closing it would checkpoint, which makes
  // a scope cost milliseconds instead of microseconds.
  std::unique_ptr<Connection> keep_open_;
};

}  // namespace vu::store
