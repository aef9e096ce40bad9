/*
 * Opens the task database under a private home folder, migrates it, and keeps one connection open
 * for the store's lifetime. It stores events and reads and writes tasks together with their
 * intakes. A task is read as a targets row joined with its video. hydrate_task then adds the
 * staging snapshot path and moves paths in the metadata from an intake's original folder to its
 * current one. enqueue returns an existing task for the same content and channel, or stages or
 * claims the file and inserts the video and task rows.
 */
#include "store/task_store.h"

#include <sys/stat.h>

#include <algorithm>

#include "crypto/random.h"
#include "store/database_file.h"
#include "errors/errors.h"
#include "files/private_files.h"
#include "store/schema.h"
#include "video/file_identity.h"

namespace vu::store {

using errors::InvalidInput;
using text::Json;

namespace {

// The inner join means a task whose video row is missing is not found.
constexpr const char* kRecordSelect =
    "SELECT t.*, v.sha256 AS sha256, v.size AS size FROM targets t JOIN videos v ON v.id = t.video_ref";

// Whether `path` is `folder` or lies below it, component by component.
bool is_inside(const fs::path& path, const fs::path& folder) {
  // Compares the paths component by component. For folder /a/b, /a/b/c.mp4 is inside but /a/bc is
  // not, because "bc" differs from "b". The empty last component of /a/b/ is skipped.
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

// Example: /in/x/c.srt moved from /in/x to /out/y gives /out/y/c.srt.
fs::path moved(const fs::path& path, const fs::path& from, const fs::path& to) {
  return to / path.lexically_relative(from);
}

}  // namespace

bool is_state(std::string_view state) {
  return std::find(kStates.begin(), kStates.end(), state) != kStates.end();
}

// Every public field is present in the result, with null where the record lacks it.
PublicTask public_task(const TaskRecord& task) {
  PublicTask out = Json::object();
  for (auto field : kPublicFields) {
    auto it = task.find(std::string(field));
    out[std::string(field)] = it == task.end() ? Json(nullptr) : *it;
  }
  return out;
}

// Order matters: the folder is made private, then the database file is checked, migrated, and only
// then is the long-lived connection opened.
TaskStore::TaskStore(fs::path home, const platform::Clock& clock, FreeSpaceProbe probe)
    : home_(std::move(home)), clock_(clock), probe_(std::move(probe)) {
  files::private_dir(home_);
  db_ = checked_database(home_ / "uplinker.sqlite3");
  migrate_database(db_);
  keep_open_ = std::make_unique<Connection>(db_);
}

// A null details value is stored as an empty JSON object, so detail is never null.
void TaskStore::event(std::string_view kind, const std::optional<std::string>& task_id, const Json& details) const {
  transact([&](Connection& db) {
    db.execute("INSERT INTO events (created_at, kind, task_id, detail) VALUES (?, ?, ?, ?)",
               {clock_.now(), std::string(kind), task_id ? Json(*task_id) : Json(nullptr),
                text::to_stored_text(details.is_null() ? Json::object() : details)});
  });
}

// The limit is clamped to 0..500 and events come newest first. For example, 800 reads 500 and −1
// reads none.
std::vector<Json> TaskStore::events(int limit) const {
  const int capped = std::clamp(limit, 0, 500);
  return transact([&](Connection& db) {
    return db.query("SELECT id, created_at, kind, task_id, detail FROM events ORDER BY id DESC LIMIT ?", {capped});
  });
}

// For each intake, lists the five folders its files may sit in: original, current, and
// root/uploading, root/failed and root/done, each followed by the intake id.
std::vector<TaskStore::IntakeFolders> TaskStore::read_intakes(Connection& db) const {
  std::vector<IntakeFolders> out;
  for (const auto& row : db.query("SELECT id, root, original_dir, current_dir FROM intakes")) {
    IntakeFolders intake;
    intake.original_dir = row["original_dir"].get<std::string>();
    intake.current_dir = row["current_dir"].get<std::string>();
    const fs::path root = row["root"].get<std::string>();
    const std::string id = row["id"].get<std::string>();
    intake.folders = {intake.original_dir, intake.current_dir, root / "uploading" / id, root / "failed" / id,
                      root / "done" / id};
    out.push_back(std::move(intake));
  }
  return out;
}

// A track is rewritten only when its parent folder exactly equals one of an intake's folders, and
// the first matching intake wins. The file name is kept, and `current` chooses current_dir or
// original_dir. Example: uploading/ID/a.srt becomes current_dir/a.srt.
void TaskStore::map_caption_paths(const std::vector<IntakeFolders>& intakes, Json& tracks, bool current) const {
  if (!tracks.is_array()) return;
  for (auto& track : tracks) {
    if (!track.is_object()) continue;
    auto path_it = track.find("path");
    if (path_it == track.end() || !path_it->is_string()) continue;
    const fs::path path = path_it->get<std::string>();
    const fs::path folder = path.parent_path();
    for (const auto& intake : intakes) {
      if (std::find(intake.folders.begin(), intake.folders.end(), folder) == intake.folders.end()) continue;
      *path_it = (fs::path(current ? intake.current_dir : intake.original_dir) / path.filename()).string();
      break;
    }
  }
}

void TaskStore::caption_paths(Connection& db, Json& tracks, bool current) const {
  map_caption_paths(read_intakes(db), tracks, current);
}

// The snapshot defaults to staging/<sha256>. For an unpurged task with an intake, video, thumbnail
// and caption paths under the original folder move to the current one. Both path and snapshot_path
// then become the metadata path, because enqueue uploads an intake's file in place.
TaskRecord TaskStore::hydrate_task(TaskRecord row, const Json& intake,
                                   const std::vector<IntakeFolders>* intakes) const {
  row["snapshot_path"] = (home_ / "staging" / row["sha256"].get<std::string>()).string();
  const bool purged = row["purged"].is_number() && row["purged"].get<std::int64_t>() != 0;
  if (intake.is_object() && row["intake_id"].is_string() && !purged) {
    const fs::path old_dir = intake["original_dir"].get<std::string>();
    const fs::path new_dir = intake["current_dir"].get<std::string>();
    Json meta = text::parse_json(row["metadata"].get<std::string>());
    auto map = [&](Json& value) {
      if (value.is_string() && is_inside(value.get<std::string>(), old_dir))
        value = moved(value.get<std::string>(), old_dir, new_dir).string();
    };
    if (meta.contains("path")) map(meta["path"]);
    if (meta.contains("thumbnail")) map(meta["thumbnail"]);
    if (meta.contains("captions") && meta["captions"].is_array())
      for (auto& track : meta["captions"])
        if (track.is_object() && track.contains("path")) map(track["path"]);
    row["metadata"] = text::to_stored_text(meta);
    row["path"] = meta.value("path", Json(nullptr));
    row["snapshot_path"] = meta.value("path", Json(nullptr));
  }
  // Caption paths can only move with an intake; without any there is
  // nothing to map (this keeps due() cheap on large queues).
  if (intakes != nullptr && intakes->empty()) return row;
  // Metadata is parsed again because the intake step above may have rewritten it.
  Json meta = text::parse_json(row["metadata"].get<std::string>());
  if (meta.is_object() && meta.contains("captions") && meta["captions"].is_array() && !meta["captions"].empty()) {
    // Without a shared intake list, get pays for its own transaction to read the intakes.
    if (intakes != nullptr) {
      map_caption_paths(*intakes, meta["captions"], true);
    } else {
      transact([&](Connection& db) { caption_paths(db, meta["captions"], true); });
    }
    row["metadata"] = text::to_stored_text(meta);
  }
  return row;
}

// Throws InvalidInput for an unknown id. Intake folders are read only for unpurged tasks.
TaskRecord TaskStore::get(const std::string& task_id) const {
  Json row = transact([&](Connection& db) { return db.query_one(std::string(kRecordSelect) + " WHERE t.id = ?", {task_id}); });
  if (row.is_null()) throw InvalidInput("任务不存在");
  Json intake = nullptr;
  if (row["intake_id"].is_string() && row["purged"] == 0) {
    intake = transact([&](Connection& db) {
      return db.query_one("SELECT * FROM intakes WHERE id = ?", {row["intake_id"]});
    });
  }
  return hydrate_task(std::move(row), intake, nullptr);
}

TaskRecord TaskStore::enqueue(const video::VideoSpec& spec, const std::string& account, const std::string& channel_id,
                              const std::optional<std::string>& intake_id, double not_before) const {
  // The storage lock is held for the whole call, including staging.
  files::FileLock storage_lock(home_ / "storage.lock", files::LockWait::wait);
  Json meta = spec.validated(clock_);
  const std::string video_path = meta["path"].get<std::string>();

  // Without an intake, a task on the same channel with the same content is returned instead of
  // adding a new one. The file is hashed only when some task has the same size.
  if (!intake_id) {
    struct stat info {};
    if (::stat(video_path.c_str(), &info) != 0) errors::throw_errno("stat");
    auto candidates = transact([&](Connection& db) {
      return db.query(
          "SELECT t.id AS id, v.sha256 AS sha256 FROM targets t JOIN videos v ON v.id = t.video_ref "
          "WHERE t.channel_id = ? AND t.platform = 'youtube' AND v.size = ?",
          {channel_id, static_cast<std::int64_t>(info.st_size)});
    });
    if (!candidates.empty()) {
      const auto fingerprint = video::fingerprint(video_path);
      for (const auto& candidate : candidates)
        if (candidate["sha256"] == fingerprint.sha256) return get(candidate["id"].get<std::string>());
    }
  }

  std::string digest;
  std::uint64_t size = 0;
  std::string source;
  if (intake_id) {
    const auto fingerprint = video::fingerprint(video_path);
    digest = fingerprint.sha256;
    size = fingerprint.size;
    source = video_path;
    // Changing the mode moves the file's status-change time; a claim finished
    // again after a crash must not make the recorded signature stale.
    struct stat info {};
    if (::stat(video_path.c_str(), &info) != 0) errors::throw_errno("stat");
    if ((info.st_mode & 07777) != 0400 && ::chmod(video_path.c_str(), 0400) != 0) errors::throw_errno("chmod");
  } else {
    // Otherwise the file is copied into staging, and the staged copy becomes the signed source.
    const auto staged = stage_video(video_path, home_ / "staging", probe_);
    digest = staged.sha256;
    size = staged.size;
    source = (home_ / "staging" / digest).string();
  }

  const std::string task_id = transact([&](Connection& db) {
    // Caption paths are stored relative to the intakes' original folders, so hydration can later
    // move them to the current ones.
    caption_paths(db, meta["captions"], false);
    // sha256 is unique, so a video that is already known keeps its row, and its id is then read
    // back.
    db.execute("INSERT OR IGNORE INTO videos (id, sha256, size) VALUES (?, ?, ?)",
               {crypto::random_uuid_hex(), digest, static_cast<std::int64_t>(size)});
    const Json video_ref = db.query_one("SELECT id FROM videos WHERE sha256 = ?", {digest})["id"];
    const std::string new_id = crypto::random_uuid_hex();
    const double now = clock_.now();
    // Inserts nothing when a task for this video and channel already exists. Only a new row gets
    // its signature and intake fields, and the query below returns whichever row stands.
    const int inserted = db.execute(
        "INSERT OR IGNORE INTO targets (id, video_ref, account, channel_id, path, metadata, created_at, updated_at, "
        "not_before) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {new_id, video_ref, account, channel_id, video_path, text::to_stored_text(meta), now, now, not_before});
    if (inserted == 1) {
      db.execute("UPDATE targets SET snapshot_sig = ? WHERE id = ?", {video::file_signature(source), new_id});
      if (intake_id)
        db.execute("UPDATE targets SET intake_id = ?, managed_path = ? WHERE id = ?", {*intake_id, video_path, new_id});
    }
    return db
        .query_one("SELECT id FROM targets WHERE video_ref = ? AND platform = 'youtube' AND channel_id = ?",
                   {video_ref, channel_id})["id"]
        .get<std::string>();
  });
  return get(task_id);
}

}  // namespace vu::store
