// The scan of watch folders, the start of a claim, the late-file report and
// the inbox view. Claim completion and the archive journal are in
// intake_journal.cpp.

#include "folders/folder_workflow.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>

#include "crypto/random.h"
#include "errors/errors.h"
#include "files/paths.h"
#include "files/private_files.h"
#include "folders/inbox_files.h"
#include "store/database.h"

namespace vu::folders {

using errors::InvalidInput;
using store::Connection;
using text::Json;

namespace {

constexpr const char* kWaitingMetadata = "已设置必须有元数据：放入同名 JSON/YAML 后才会认领这个视频";
constexpr const char* kLateFile = "视频已先被认领，这个文件来得太晚，不会生效；请先放 JSON/封面/字幕，最后放视频";
// Upper bound that prioritize_inbox enforces on a requested priority.
constexpr long long kMaxInboxPriority = 1000000;
// The `since` of an observation whose group must change before it is
// claimed again: never "stable" however long it stays.
constexpr double kUntilChanged = 1e300;

// Names absent from inbox_priority have no entry here; callers read them as priority 0.
std::map<std::string, long long> priorities(Connection& db, const std::string& watch_id) {
  std::map<std::string, long long> out;
  for (const auto& row : db.query("SELECT name, priority FROM inbox_priority WHERE watch_id = ?", {watch_id}))
    out[row["name"].get<std::string>()] = row["priority"].get<long long>();
  return out;
}

// Inbox names in claim order: priority descending, then name.
std::vector<std::string> claim_order(std::vector<std::string> names, const std::map<std::string, long long>& priority) {
  // A name without a stored priority ranks as 0.
  auto of = [&](const std::string& name) {
    const auto it = priority.find(name);
    return it == priority.end() ? 0LL : it->second;
  };
  // For names a, b, c with priorities b=5 and c=5 and none for a, the order is b, c, a.
  std::stable_sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
    const long long pa = of(a), pb = of(b);
    return pa != pb ? pa > pb : a < b;
  });
  return names;
}

// Only a non-empty string counts; null, numbers and "" do not.
bool truthy_text(const Json& value) { return value.is_string() && !value.get_ref<const std::string&>().empty(); }

}  // namespace

FolderWorkflow::FolderWorkflow(WorkflowParts parts) : parts_(std::move(parts)) {}

std::vector<Json> FolderWorkflow::rows(const std::string& sql, const std::vector<Json>& params) const {
  // Each call runs in its own transaction, so two successive calls may see different data.
  return parts_.store.transact([&](Connection& db) { return db.query(sql, params); });
}

Json FolderWorkflow::row(const std::string& intake_id) const {
  const auto found = rows("SELECT * FROM intakes WHERE id = ?", {intake_id});
  if (found.empty()) throw errors::LocalError("intake row vanished");
  return found.front();
}

void FolderWorkflow::set(const std::string& intake_id, const Json& columns) const {
  // Column names come from the fixed texts of this unit, never from outside.
  std::string sql = "UPDATE intakes SET ";
  std::vector<Json> params;
  for (const auto& item : columns.items()) {
    // For {"state": "x", "task_id": "t"} this builds "UPDATE intakes SET state = ?, task_id = ?
    // WHERE id = ?" with the values in the object's key order and the id last.
    sql += (params.empty() ? "" : ", ") + item.key() + " = ?";
    params.push_back(item.value());
  }
  sql += " WHERE id = ?";
  params.push_back(intake_id);
  parts_.store.transact([&](Connection& db) { db.execute(sql, params); });
}

FolderWorkflow::Layout FolderWorkflow::dirs(const fs::path& root) const {
  // A link in place of the root is refused before create_directories could follow it.
  if (files::is_link(root)) throw InvalidInput("工作目录不能是符号链接");
  std::error_code error;
  fs::create_directories(root, error);
  if (error) throw errors::OsError(error.value(), "create watch root");
  Layout layout;
  try {
    layout.root = open_dir(root.string());
  } catch (const std::system_error& e) {
    // ELOOP or ENOTDIR while opening the root are reported as the root being a link. Any other
    // system error propagates unchanged.
    if (e.code().value() == ELOOP || e.code().value() == ENOTDIR) throw InvalidInput("工作目录不能是符号链接");
    throw;
  }
  struct stat root_info {};
  if (::fstat(layout.root.get(), &root_info) != 0) errors::throw_errno("fstat watch root");
  const std::pair<const char*, files::UniqueFd*> folders[] = {
      {"inbox", &layout.inbox}, {"uploading", &layout.uploading}, {"done", &layout.done}, {"failed", &layout.failed}};
  for (const auto& [name, fd] : folders) {
    try {
      *fd = private_dir_at(layout.root.get(), name);
    } catch (const std::system_error& e) {
      if (e.code().value() == ELOOP || e.code().value() == ENOTDIR) throw InvalidInput("数据目录不能是符号链接");
      throw;
    }
    struct stat sub {};
    if (::fstat(fd->get(), &sub) != 0) errors::throw_errno("fstat watch folder");
    // Every subfolder must report the root's device number; a subfolder on another mount is
    // refused.
    if (sub.st_dev != root_info.st_dev) throw InvalidInput("四个工作子目录必须位于同一磁盘");
  }
  return layout;
}

void FolderWorkflow::scan() const {
  // With no_wait, a scan or prioritize_inbox already holding the worker lock makes this call fail
  // with Busy at once. recover() then runs under the lock before any new claim.
  files::FileLock held(parts_.worker_lock, files::LockWait::no_wait);
  recover();
  const Json config = parts_.config.get();
  const Json watches = config.value("watches", Json::array());
  // A missing or non-array watches entry means there is nothing to scan.
  if (!watches.is_array()) return;
  for (const auto& watch : watches) {
    // Only watches whose enabled field is exactly true are scanned. A missing key, or a truthy
    // value that is not a boolean, is skipped.
    if (!watch.is_object() || watch.value("enabled", false) != true) continue;
    try {
      scan_watch(watch);
    } catch (const errors::Interrupted&) {
      throw;
    } catch (const std::exception& e) {
      parts_.diagnostic("watch_error", std::nullopt, e);
    }
  }
}

bool FolderWorkflow::set_marker(const std::string& watch_id, const std::string& path, const std::string& marker) const {
  const double now = parts_.clock.now();
  return parts_.store.transact([&](Connection& db) {
    // Returns true when the marker is new or differs from the stored signature, so callers raise
    // their event once per change, not on every scan. The write also resets since to now.
    const Json old = db.query_one("SELECT signature FROM observations WHERE watch_id = ? AND path = ?", {watch_id, path});
    db.execute("INSERT OR REPLACE INTO observations (watch_id, path, signature, since) VALUES (?, ?, ?, ?)",
               {watch_id, path, marker, now});
    return old.is_null() || old["signature"] != marker;
  });
}

void FolderWorkflow::scan_watch(const Json& watch) const {
  const std::string watch_id = watch.at("id").get<std::string>();
  const fs::path root = watch.at("root").get<std::string>();
  const Layout layout = dirs(root);

  const std::string account = watch.at("account").get<std::string>();
  {
    // The auth lock is held only while the record is read; it is released before any inbox work.
    auto held = parts_.auth.lock(account);
    const Json record = parts_.auth.read(account);
    // A watch without a non-empty credentials entry is skipped silently, and its inbox is left
    // untouched.
    if (!record.is_object()) return;
    const auto credentials = record.find("credentials");
    if (credentials == record.end() || credentials->is_null() || credentials->empty()) return;
  }

  const auto priority = parts_.store.transact([&](Connection& db) { return priorities(db, watch_id); });
  const auto listing = list_names(layout.inbox.get());
  const auto companions = index_companions(listing);
  // Defaults to 5 seconds. A group becomes claimable once its signature has stayed unchanged that
  // long.
  const double stable_seconds = watch.value("stable_seconds", Json(5)).get<double>();
  const bool require_metadata = watch.value("require_metadata", false) == true;

  for (const auto& name : claim_order(listing, priority)) {
    if (!is_video_name(name)) continue;
    struct stat info {};
    // A listed video that stat_at cannot stat ends this watch's scan with OsError(ENOENT), which
    // scan() records as a watch_error diagnostic.
    if (!stat_at(layout.inbox.get(), name, info)) throw errors::OsError(ENOENT, "inbox video vanished");
    // Non-regular entries and empty files get no marker, so they are looked at again on the next
    // scan.
    if (!S_ISREG(info.st_mode) || info.st_size == 0) continue;
    const std::string path = (root / "inbox" / name).string();

    std::vector<std::string> group;
    std::string signature;
    try {
      group = companion_group(companions, name);
      signature = group_signature(layout.inbox.get(), group);
    } catch (const errors::InvalidInput&) {
      // A group that fails to build or sign gets the invalid marker. input_rejected fires only
      // when that marker is new, so a group that stays bad is reported once.
      if (set_marker(watch_id, path, "invalid"))
        parts_.store.event("input_rejected", std::nullopt, {{"watch_id", watch_id}, {"filename", name}});
      continue;
    } catch (const std::system_error&) {
      if (set_marker(watch_id, path, "invalid"))
        parts_.store.event("input_rejected", std::nullopt, {{"watch_id", watch_id}, {"filename", name}});
      continue;
    }

    // The group's first member is not tested; one of the remaining members must have a sidecar
    // name.
    if (require_metadata && std::none_of(group.begin() + 1, group.end(), [](const std::string& member) {
          return is_sidecar_name(member);
        })) {
      if (set_marker(watch_id, path, "waiting_metadata"))
        parts_.store.event("input_waiting_metadata", std::nullopt,
                           {{"watch_id", watch_id}, {"filename", name}, {"message", kWaitingMetadata}});
      continue;
    }

    const double now = parts_.clock.now();
    // A first sighting or a changed signature stores since = now and is not stable in that scan.
    // With stable_seconds 5, a group first seen at t=100 is still waiting at t=103 and is claimed
    // at t=106.
    const bool stable = parts_.store.transact([&](Connection& db) {
      const Json old =
          db.query_one("SELECT signature, since FROM observations WHERE watch_id = ? AND path = ?", {watch_id, path});
      if (old.is_null() || old["signature"] != signature) {
        db.execute("INSERT OR REPLACE INTO observations (watch_id, path, signature, since) VALUES (?, ?, ?, ?)",
                   {watch_id, path, signature, now});
        return false;
      }
      // When since is kUntilChanged the difference is hugely negative. Only a new signature, which
      // resets since, can make the group stable again.
      return now - old["since"].get<double>() >= stable_seconds;
    });
    if (stable) claim(watch, root, name, group);
  }
  // Runs after the claims of this scan, so a video claimed just now already counts for its
  // companions.
  report_late_sidecars(watch, layout.inbox.get(), root);
}

void FolderWorkflow::claim(const Json& watch, const fs::path& root, const std::string& video,
                           const std::vector<std::string>& group) const {
  // The random id names both the intake row and its folder under uploading.
  const std::string id = crypto::random_uuid_hex();
  const std::string claimed = (root / "uploading" / id).string();
  const std::string stem = files::stem_of(video);
  const std::string template_id = truthy_text(watch.value("template_id", Json(nullptr)))
                                      ? watch["template_id"].get<std::string>()
                                      : std::string();
  // The template is resolved once at claim time, and the result is stored with the intake.
  Json frozen = parts_.templates.resolve(template_id, stem, watch.value("defaults", Json::object()));
  const long long priority = parts_.store.transact([&](Connection& db) {
    const Json found = db.query_one("SELECT priority FROM inbox_priority WHERE watch_id = ? AND name = ?",
                                    {watch["id"], video});
    return found.is_null() ? 0LL : found["priority"].get<long long>();
  });
  // The claim-time inbox priority (0 when none is stored) travels inside the frozen defaults under
  // the key __priority.
  frozen["__priority"] = priority;
  Json fixed_cover = nullptr;
  if (!template_id.empty()) {
    // Resolved again without the watch defaults. A non-empty thumbnail there is stored as
    // __template_thumbnail; otherwise that key is null.
    const Json own = parts_.templates.resolve(template_id, stem, Json::object());
    if (own.contains("thumbnail") && truthy_text(own["thumbnail"])) fixed_cover = own["thumbnail"];
  }
  frozen["__template_thumbnail"] = fixed_cover;

  parts_.store.transact([&](Connection& db) {
    // The row is inserted in state claiming, with original_dir and current_dir both set to the
    // uploading path, before finish_claim_safe works from it.
    db.execute(
        "INSERT INTO intakes (id, root, account, video_name, files, defaults, original_dir, current_dir, state, "
        "task_id, destination, error_code) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 'claiming', NULL, NULL, NULL)",
        {id, root.string(), watch["account"], video, text::to_stored_text(Json(group)), text::to_stored_text(frozen),
         claimed, claimed});
  });
  finish_claim_safe(row(id));
  // A claim refused before its video left the inbox would be claimed and
  // refused again at every scan; the group now waits until it changes.
  struct stat info {};
  // The row is read again because finish_claim_safe may have changed its state. lstat confirms
  // that the video is still in the inbox.
  if (row(id)["state"] != "active" && ::lstat((root / "inbox" / video).c_str(), &info) == 0)
    parts_.store.transact([&](Connection& db) {
      db.execute("UPDATE observations SET since = ? WHERE watch_id = ? AND path = ?",
                 {kUntilChanged, watch["id"], (root / "inbox" / video).string()});
    });
}

void FolderWorkflow::report_late_sidecars(const Json& watch, int inbox_fd, const fs::path& root) const {
  const std::string watch_id = watch.at("id").get<std::string>();
  const auto names = list_names(inbox_fd);
  std::vector<std::string> candidates;
  for (const auto& name : names) {
    struct stat info {};
    if (is_companion_name(name) && stat_at(inbox_fd, name, info) && S_ISREG(info.st_mode)) candidates.push_back(name);
  }
  if (candidates.empty()) return;
  std::vector<std::string> video_keys;
  // The video keys come from a second listing of the same folder.
  for (const auto& name : list_names(inbox_fd))
    if (is_video_name(name)) video_keys.push_back(name_key(files::stem_of(name)));
  std::map<std::string, Json> claimed;  // name key -> task id of its latest claim
  // Rows are read in rowid order and later rows overwrite earlier ones in the map, so each key
  // keeps the task_id of its most recent intake.
  for (const auto& row : rows("SELECT video_name, task_id FROM intakes WHERE root = ? ORDER BY rowid", {root.string()}))
    claimed[name_key(files::stem_of(row["video_name"].get<std::string>()))] = row["task_id"];

  for (const auto& name : candidates) {
    const std::string key = name_key(files::stem_of(name));
    // A companion whose video is still in the inbox is not late. An empty key is skipped.
    if (key.empty() || std::find(video_keys.begin(), video_keys.end(), key) != video_keys.end()) continue;
    const auto found = claimed.find(key);
    // A companion whose key matches no intake under this root is not reported.
    if (found == claimed.end()) continue;
    const std::string path = (root / "inbox" / name).string();
    const double now = parts_.clock.now();
    // The late_sidecar marker makes the event fire once per file. The marker also replaces any
    // other signature stored for that path.
    const bool first = parts_.store.transact([&](Connection& db) {
      const Json old = db.query_one(
          "SELECT 1 AS seen FROM observations WHERE watch_id = ? AND path = ? AND signature = 'late_sidecar'",
          {watch_id, path});
      db.execute("INSERT OR REPLACE INTO observations (watch_id, path, signature, since) VALUES (?, ?, ?, ?)",
                 {watch_id, path, "late_sidecar", now});
      return old.is_null();
    });
    if (first) {
      // task_id may be null, for example while no task exists yet; the event is then recorded
      // without a task.
      const std::optional<std::string> task =
          found->second.is_string() ? std::optional<std::string>(found->second.get<std::string>()) : std::nullopt;
      parts_.store.event("late_sidecar", task, {{"watch_id", watch_id}, {"filename", name}, {"message", kLateFile}});
    }
  }
}

Json FolderWorkflow::inbox() const {
  Json out = Json::array();
  const Json config = parts_.config.get();
  const Json watches = config.value("watches", Json::array());
  if (!watches.is_array()) return out;
  for (const auto& watch : watches) {
    // Unlike scan(), every watch with an id and a root is listed, whether it is enabled or not.
    if (!watch.is_object() || !watch.contains("id") || !watch.contains("root")) continue;
    const std::string watch_id = watch["id"].get<std::string>();
    const fs::path root = watch["root"].get<std::string>();
    files::UniqueFd inbox_fd;
    try {
      inbox_fd = open_dir((root / "inbox").string());
    } catch (const std::system_error&) {
      continue;  // no inbox yet: nothing waits there
    }
    const auto priority = parts_.store.transact([&](Connection& db) { return priorities(db, watch_id); });
    const auto listing = list_names(inbox_fd.get());
    const auto companions = index_companions(listing);
    const bool require_metadata = watch.value("require_metadata", false) == true;
    for (const auto& name : claim_order(listing, priority)) {
      struct stat info {};
      // There is no size check here, so empty videos that scan() skips still appear in the list.
      if (!is_video_name(name) || !stat_at(inbox_fd.get(), name, info) || !S_ISREG(info.st_mode)) continue;
      const auto group = companion_group(companions, name);
      const bool has_sidecar = std::any_of(group.begin() + 1, group.end(), [](const std::string& member) {
        return is_sidecar_name(member);
      });
      const auto it = priority.find(name);
      out.push_back({{"watch_id", watch_id},
                     {"name", name},
                     {"size", static_cast<long long>(info.st_size)},
                     {"priority", it == priority.end() ? 0LL : it->second},
                     {"waiting_metadata", require_metadata && !has_sidecar}});
    }
  }
  return out;
}

Json FolderWorkflow::prioritize_inbox(const std::string& watch_id, const Json& names, const Json& priority) const {
  // Accepts an integer from 0 to 1000000 and 1 to 1000 names. A priority of 1000001, or an empty
  // list, is refused before any lookup.
  if (!priority.is_number_integer() || priority.get<long long>() < 0 || priority.get<long long>() > kMaxInboxPriority ||
      !names.is_array() || names.empty() || names.size() > 1000)
    throw InvalidInput("文件优先级或数量无效");
  const Json config = parts_.config.get();
  const Json watches = config.value("watches", Json::array());
  const Json* watch = nullptr;
  if (watches.is_array())
    for (const auto& candidate : watches)
      if (candidate.is_object() && candidate.value("id", Json(nullptr)) == watch_id) watch = &candidate;
  if (watch == nullptr) throw InvalidInput("监控目录不存在");

  // Taken after the watch is found. While a scan holds the worker lock, this fails with Busy.
  files::FileLock held(parts_.worker_lock, files::LockWait::no_wait);
  for (const auto& name : names) {
    if (!name.is_string()) throw InvalidInput("只允许选择此inbox中的文件名");
    const std::string& text = name.get_ref<const std::string&>();
    // Each name must be a single entry of the inbox: not empty, not "." or "..", and free of "/"
    // and NUL.
    if (text.empty() || text == "." || text == ".." || text.find('/') != std::string::npos ||
        text.find('\0') != std::string::npos)
      throw InvalidInput("只允许选择此inbox中的文件名");
  }
  const fs::path root = (*watch)["root"].get<std::string>();
  files::UniqueFd inbox_fd;
  try {
    inbox_fd = open_dir((root / "inbox").string());
  } catch (const std::system_error&) {
    throw InvalidInput("视频已认领或不存在，请刷新列表");
  }
  // Every name is checked before any row is written, so one missing video leaves all priorities
  // unchanged.
  for (const auto& name : names) {
    struct stat info {};
    const std::string& text = name.get_ref<const std::string&>();
    if (!is_video_name(text) || !stat_at(inbox_fd.get(), text, info) || !S_ISREG(info.st_mode))
      throw InvalidInput("视频已认领或不存在，请刷新列表");
  }
  // All rows are written in one transaction. A name given twice is written twice with the same
  // value.
  parts_.store.transact([&](Connection& db) {
    for (const auto& name : names)
      db.execute("INSERT OR REPLACE INTO inbox_priority (watch_id, name, priority) VALUES (?, ?, ?)",
                 {watch_id, name, priority});
  });
  // The count is the number of names as given, duplicates included.
  return {{"count", names.size()}};
}

}  // namespace vu::folders
