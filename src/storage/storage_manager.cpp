// Storage settings, the inventory and the retention decisions. Deletion is
// in cleanup.cpp.

#include "storage/storage_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <unordered_map>

#include "captions/caption_checkpoint.h"
#include "crypto/sha256.h"
#include "errors/errors.h"
#include "files/file_descriptor.h"
#include "files/paths.h"
#include "files/private_files.h"
#include "text/unicode.h"
#include "video/file_identity.h"

namespace vu::storage {

using errors::InvalidInput;
using text::Json;

namespace {

// The exact key set a stored settings object must have: no more and no fewer.
constexpr const char* kSettingKeys[] = {"enabled", "retention_hours", "archive_enabled", "archive_retention_hours"};
// Cover names allowed inside an archive folder even though the intake's file list does not name
// them.
constexpr const char* kTemplateCovers[] = {"_template-cover.jpg", "_template-cover.png", "_template-cover.jpeg"};

Json default_settings() {
  return {{"enabled", true}, {"retention_hours", 24}, {"archive_enabled", false}, {"archive_retention_hours", 24}};
}

// Only JSON integers within the inclusive bounds pass, so 1.5, "3" and true are rejected.
bool integer_in(const Json& value, long long low, long long high) {
  return value.is_number_integer() && value.get<long long>() >= low && value.get<long long>() <= high;
}

// lstat does not follow a final symbolic link, so a link is reported as a link.
bool lstat_of(const fs::path& path, struct stat& info) { return ::lstat(path.c_str(), &info) == 0; }

// A folder that is itself a directory (not a link to one).
bool plain_dir(const fs::path& path) {
  struct stat info {};
  return lstat_of(path, info) && S_ISDIR(info.st_mode);
}

// The names in a folder (not followed if it is a link); none when it cannot
// be read.
std::vector<std::string> names_in(const fs::path& folder) {
  // A link or unreadable folder yields an empty list rather than an error, so the scan simply
  // skips it.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return {};
  const files::UniqueFd dir(fd);
  try {
    return files::list_dir(dir.get());
  } catch (const std::system_error&) {
    return {};
  }
}

// Exactly 64 lowercase hex characters. Staging copies named this way are matched against the
// videos' sha256 column.
bool is_content_name(const std::string& name) {
  return name.size() == 64 &&
         std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A missing or non-numeric field reads as 0, which decision treats as no confirmation time.
double number(const Json& row, const char* key) {
  const auto it = row.find(key);
  return it != row.end() && it->is_number() ? it->get<double>() : 0.0;
}

// A non-string gives null, an empty string parses as an empty object, and invalid JSON gives null
// rather than throwing.
Json parsed(const Json& text) {
  if (!text.is_string()) return nullptr;
  try {
    return text::parse_json(text.get<std::string>().empty() ? "{}" : text.get<std::string>());
  } catch (const text::JsonDecodeError&) {
    return nullptr;
  }
}

// Whether the file's contents hash to `sha` (read in 1 MiB blocks).
bool caption_matches(const fs::path& path, const Json& sha) {
  // A missing or non-string hash, an open failure or any read error gives false, and that keeps
  // the whole group.
  if (!sha.is_string()) return false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  files::UniqueFd file(fd);
  try {
    crypto::Sha256 hash;
    std::string block(1048576, '\0');
    long long offset = 0;
    while (true) {
      // Reads by explicit offset until a read returns 0 bytes, so the final short block is also
      // hashed.
      const std::size_t n = files::read_at(file.get(), block.data(), block.size(), offset);
      if (n == 0) break;
      hash.update(std::string_view(block.data(), n));
      offset += static_cast<long long>(n);
    }
    // The comparison is a plain string match, so a stored hash with uppercase letters never
    // matches.
    return hash.hex_digest() == sha.get<std::string>();
  } catch (const std::exception&) {
    return false;
  }
}

// Caption files a task's metadata places in an intake's folder: name ->
// expected hash (null when two tracks disagree), by intake id.
using CaptionOwners = std::unordered_map<std::string, std::map<std::string, Json>>;

}  // namespace

// Device and inode name the file, while size and nanosecond mtime change on most writes, so either
// kind of change breaks equality.
Identity Identity::of(const struct stat& info) {
  return {static_cast<unsigned long long>(info.st_dev), static_cast<unsigned long long>(info.st_ino),
          static_cast<long long>(info.st_size), video::nanoseconds(info.st_mtim)};
}

Json Entry::public_fields() const {
  return {{"id", id},
          {"name", name},
          {"kind", kind},
          {"size", size},
          {"eligible", eligible},
          {"eligible_at", eligible_at},
          {"reason", reason},
          {"force_allowed", force_allowed}};
}

// home_ is read from parts_ after the move, which requires parts_ to be declared before home_ in
// the class.
StorageManager::StorageManager(StorageParts parts) : parts_(std::move(parts)), home_(parts_.store.home()) {}

// Starts from the defaults and overlays each stored key that passes its own rule. Unknown keys are
// ignored. A missing file gives the defaults, and other read errors propagate.
Json StorageManager::settings() const {
  Json out = default_settings();
  try {
    const Json stored = files::read_json(home_ / "storage-settings.json");
    // A hand-edited value that breaks its rule keeps the default.
    if (stored.is_object())
      for (const auto& item : stored.items()) {
        const bool flag = item.key() == "enabled" || item.key() == "archive_enabled";
        const bool hours = item.key() == "retention_hours" || item.key() == "archive_retention_hours";
        if ((flag && item.value().is_boolean()) || (hours && integer_in(item.value(), 0, 720)))
          out[item.key()] = item.value();
      }
  } catch (const std::system_error& e) {
    if (e.code().value() != ENOENT) throw;
  }
  return out;
}

Json validated_settings(const Json& value) {
  // Extra or missing keys reject the whole object, unlike the lenient read above.
  bool keys_ok = value.is_object() && value.size() == std::size(kSettingKeys);
  if (keys_ok)
    for (const char* key : kSettingKeys) keys_ok = keys_ok && value.contains(key);
  if (!keys_ok) throw InvalidInput("空间设置字段无效");
  if (!value["enabled"].is_boolean() || !value["archive_enabled"].is_boolean() ||
      !integer_in(value["retention_hours"], 0, 720) || !integer_in(value["archive_retention_hours"], 0, 720))
    throw InvalidInput("保留时间需为0–720小时，开关需为是/否");
  Json stored = Json::object();
  for (const char* key : kSettingKeys) stored[key] = value[key];
  return stored;
}

// The value is validated before the lock is taken. The lock serialises writers, and the atomic
// write means readers never see a half-written file.
Json StorageManager::settings(const Json& value) const {
  const Json stored = validated_settings(value);
  files::FileLock lock(home_ / "storage-settings.lock", files::LockWait::wait);
  files::atomic_json(home_ / "storage-settings.json", stored);
  return stored;
}

// The checks run in order: no tasks, a task not done, captions not ready, and YouTube processing
// not confirmed. The first failing check gives the reason. When eligible, the time is the latest
// confirmation plus the retention. For example, success at 1000, a caption processed at 5000 and
// 24 hours give 5000 + 86400 = 91400.
Decision StorageManager::decision(const std::vector<Json>& tasks, double hours) {
  if (tasks.empty()) return {false, 0, "没有任务引用，等待孤立文件观察期"};
  for (const auto& task : tasks)
    if (task.value("state", Json(nullptr)) != "done") return {false, 0, "关联任务仍在上传、可恢复或待核对"};
  for (const auto& task : tasks)
    if (!captions::cleanup_ready(task)) return {false, 0, "字幕尚未完成、处理失败或结果待核对，保留整组素材"};
  for (const auto& task : tasks)
    if (task.value("remote_state", Json(nullptr)) != "succeeded" || !task.value("remote_error", Json(nullptr)).is_null())
      return {false, 0, "尚未确认YouTube处理成功"};
  double confirmed = 0;
  bool caption_times_ok = true;
  for (const auto& task : tasks) {
    const double succeeded = number(task, "remote_succeeded_at");
    // remote_succeeded_at is used when positive, otherwise remote_checked. Either way the latest
    // time across all tasks wins.
    confirmed = std::max(confirmed, succeeded > 0 ? succeeded : number(task, "remote_checked"));
    const Json checkpoint = parsed(task.value("captions_state", Json("{}")));
    if (!checkpoint.is_object()) continue;
    for (const auto& item : checkpoint.items()) {
      const Json& entry = item.value();
      // Caption entries without processed_at are ignored. A present but non-numeric, infinite or
      // non-positive one keeps the whole group.
      if (!entry.is_object() || !entry.contains("processed_at")) continue;
      const Json& at = entry["processed_at"];
      if (!at.is_number() || !std::isfinite(at.get<double>()) || !(at.get<double>() > 0)) {
        caption_times_ok = false;
        continue;
      }
      confirmed = std::max(confirmed, at.get<double>());
    }
  }
  if (confirmed == 0) return {false, 0, "缺少处理成功的确认时间"};
  if (!caption_times_ok) return {false, 0, "字幕处理确认时间无效，保留整组素材"};
  return {true, confirmed + hours * 3600, "已确认传输、后处理和YouTube处理成功"};
}

// Gathers every deletable thing with its eligibility. Settings and one database snapshot come
// first, then files in three folders, then caption ownership, then archive groups. Each call
// reflects the disk at that moment, and clean compares these identities again at deletion.
std::vector<Entry> StorageManager::inventory() const {
  const double now = parts_.clock.now();
  const Json config = settings();
  const double retention = number(config, "retention_hours");
  const double archive_retention = number(config, "archive_retention_hours");

  // One pass over the rows: every task with its content hash, and the
  // intakes.
  const auto [tasks, intakes] = parts_.store.transact([](store::Connection& db) {
    // The inner join drops any task whose video row is missing, so such a task protects nothing
    // here.
    return std::pair{db.query("SELECT t.id, t.state, t.account, t.channel_id, t.metadata, t.intake_id, t.snapshot_sig, "
                              "t.remote_state, t.remote_error, t.remote_succeeded_at, t.remote_checked, "
                              "t.captions_state, t.video_id, v.sha256 FROM targets t JOIN videos v ON v.id = t.video_ref "
                              "ORDER BY t.rowid"),
                     db.query("SELECT * FROM intakes ORDER BY rowid")};
  });
  std::unordered_map<std::string, std::vector<const Json*>> by_content;  // staged tasks by hash
  std::unordered_map<std::string, const Json*> by_id;
  for (const auto& task : tasks) {
    by_id[task["id"].get<std::string>()] = &task;
    // Only tasks without an intake claim staging copies, keyed by the content hash that a copy's
    // file name carries.
    if (task["intake_id"].is_null()) by_content[task["sha256"].get<std::string>()].push_back(&task);
  }

  std::vector<Entry> out;
  // Files: staging copies and temporaries of interrupted copies and writes.
  const fs::path folders[] = {home_ / "staging", home_, home_ / "tokens"};
  for (const auto& folder : folders) {
    if (!plain_dir(folder)) continue;
    const bool staging = folder == home_ / "staging";
    for (const auto& name : names_in(folder)) {
      const fs::path path = folder / name;
      struct stat info {};
      // Links and non-regular files are skipped, and entries that vanished since the listing are
      // skipped too.
      if (!lstat_of(path, info) || !S_ISREG(info.st_mode)) continue;
      const bool copy = staging && is_content_name(name);
      // In the staging folder temporaries start with ".stage-". In the home and tokens folders
      // they carry the shared write-temp prefix.
      const bool temporary = staging ? name.rfind(".stage-", 0) == 0 : name.rfind(files::kWriteTempPrefix, 0) == 0;
      if (!copy && !temporary) continue;
      Entry entry;
      // The id is a hash of the full path, so it stays the same across inventories while the path
      // stays.
      entry.id = std::string(copy ? "staging:" : "temporary:") + crypto::sha256_hex(path.string());
      entry.kind = copy ? "staging" : "temporary";
      entry.path = path;
      entry.size = static_cast<long long>(info.st_size);
      entry.identity = Identity::of(info);
      entry.force_allowed = true;
      entry.name = copy ? "上传副本" : name;
      // Temporaries never look up tasks, so they always take the orphan branch below.
      const auto users = copy ? by_content.find(name) : by_content.end();
      if (users != by_content.end() && !users->second.empty()) {
        for (const Json* task : users->second) entry.tasks.push_back(*task);
        // The display name comes from the first task's title, in rowid order.
        const Json meta = parsed(entry.tasks.front()["metadata"]);
        if (meta.is_object() && meta.contains("title") && meta["title"].is_string() &&
            !meta["title"].get<std::string>().empty())
          entry.name = meta["title"].get<std::string>();
        const Decision d = decision(entry.tasks, retention);
        entry.eligible = d.eligible;
        entry.eligible_at = d.at;
        entry.reason = d.reason;
        // Every task's stored snapshot signature must equal the file's current signature. A single
        // mismatch or an empty value blocks ordinary cleanup, while force_allowed stays true.
        if (entry.eligible) {
          const std::string signature = video::file_signature(info);
          for (const auto& task : entry.tasks)
            if (!task["snapshot_sig"].is_string() || task["snapshot_sig"].get<std::string>().empty() ||
                task["snapshot_sig"] != signature) {
              entry.eligible = false;
              entry.eligible_at = 0;
              entry.reason = "副本身份或内容状态已改变，普通清理不会删除；可核对后主动放弃";
            }
        }
      } else {
        // Orphans become eligible kStaleSeconds after their own mtime, so a write that is still
        // running keeps pushing the time forward.
        entry.eligible_at = static_cast<double>(info.st_mtim.tv_sec) + info.st_mtim.tv_nsec / 1e9 + kStaleSeconds;
        entry.eligible = now >= entry.eligible_at;
        entry.reason = copy ? "无任务引用的孤立副本" : "异常退出留下的临时残片（满1小时且未被进程占用）";
      }
      out.push_back(std::move(entry));
    }
  }

  // Caption files that tasks place in the intakes' folders.
  std::unordered_map<std::string, const Json*> by_original, by_current;
  // Folders map to intakes by both the original and the current path, so caption paths recorded
  // before or after the move resolve. When two intakes share a path, the later row wins.
  for (const auto& intake : intakes) {
    by_original[intake["original_dir"].get<std::string>()] = &intake;
    by_current[intake["current_dir"].get<std::string>()] = &intake;
  }
  CaptionOwners owned;
  std::unordered_map<std::string, std::set<std::string>> owners;  // intake id -> task ids owning captions there
  for (const auto& task : tasks) {
    const Json meta = parsed(task["metadata"]);
    if (!meta.is_object() || !meta.contains("captions") || !meta["captions"].is_array()) continue;
    std::map<std::string, std::map<std::string, Json>> mine;  // per intake, this task's names
    for (const auto& track : meta["captions"]) {
      if (!track.is_object() || !track.contains("path") || !track["path"].is_string()) continue;
      const fs::path path = track["path"].get<std::string>();
      const std::string folder = path.parent_path().string();
      const Json* intake = nullptr;
      if (auto it = by_original.find(folder); it != by_original.end()) intake = it->second;
      else if (auto current = by_current.find(folder); current != by_current.end()) intake = current->second;
      const std::string suffix = text::ascii_lower(files::suffix_of(path.filename().string()));
      // Only .srt and .vtt files, matched case-insensitively, inside an intake's folder count as
      // owned.
      if (intake == nullptr || (suffix != ".srt" && suffix != ".vtt")) continue;
      auto& names = mine[(*intake)["id"].get<std::string>()];
      const std::string name = path.filename().string();
      const Json sha = track.value("sha256", Json(nullptr));
      const auto found = names.find(name);
      // The same name listed twice with different hashes becomes null. caption_matches then fails,
      // so the group is kept. Equal hashes keep the hash.
      names[name] = found == names.end() || found->second == sha ? sha : Json(nullptr);
    }
    for (const auto& [intake_id, names] : mine) {
      owners[intake_id].insert(task["id"].get<std::string>());
      auto& all = owned[intake_id];
      for (const auto& [name, sha] : names) {
        const auto found = all.find(name);
        // The same rule merges names across tasks: two tasks that disagree on one caption's hash
        // protect the group.
        all[name] = found == all.end() || found->second == sha ? sha : Json(nullptr);
      }
    }
  }

  // Groups: the claimed folders of watch-folder intakes.
  for (const auto& intake : intakes) {
    const std::string id = intake["id"].get<std::string>();
    const fs::path root = intake["root"].get<std::string>();
    const fs::path current = intake["current_dir"].get<std::string>();
    // Only folders at root/done/<id>, root/failed/<id> or root/uploading/<id> are considered.
    // Others are not listed at all.
    if (current != root / "done" / id && current != root / "failed" / id && current != root / "uploading" / id)
      continue;
    // A link at the root, a link at the state folder, or a current folder that is not a plain
    // directory leaves the group out of the inventory.
    if (files::is_link(root) || files::is_link(current.parent_path()) || !plain_dir(current)) continue;
    Entry entry;
    entry.id = "archive:" + id;
    entry.kind = "archive";
    entry.name = intake["video_name"].get<std::string>();
    entry.path = current;
    entry.intake = intake;
    struct stat folder_info {};
    lstat_of(current, folder_info);
    // Size and time are stored as 0 because remove_group compares a folder only by device and
    // inode.
    entry.identity = {static_cast<unsigned long long>(folder_info.st_dev),
                      static_cast<unsigned long long>(folder_info.st_ino), 0, 0};
    bool safe = true;
    std::set<std::string> known;
    const Json files_list = parsed(intake["files"]);
    if (files_list.is_array())
      for (const auto& name : files_list)
        if (name.is_string()) known.insert(name.get<std::string>());
    std::set<std::string> task_ids;
    if (intake["task_id"].is_string()) task_ids.insert(intake["task_id"].get<std::string>());
    const auto own_captions = owned.find(id);
    if (own_captions != owned.end()) {
      for (const auto& [name, sha] : own_captions->second) known.insert(name);
      // Tasks owning captions here join the intake's own task, so each of them must pass decision
      // for the group to be eligible.
      for (const auto& task_id : owners[id]) task_ids.insert(task_id);
    }
    for (const auto& task_id : task_ids)
      if (auto it = by_id.find(task_id); it != by_id.end()) entry.tasks.push_back(*it->second);
    for (const auto& name : names_in(current)) {
      struct stat info {};
      // An entry that cannot be stat'ed makes the group unsafe, and it is not recorded as a
      // member.
      if (!lstat_of(current / name, info)) {
        safe = false;
        continue;
      }
      entry.members[name] = Identity::of(info);
      const bool template_cover =
          std::find(std::begin(kTemplateCovers), std::end(kTemplateCovers), name) != std::end(kTemplateCovers);
      // Any non-regular entry or unregistered name makes the group unsafe. It still appears in
      // members, so remove_group's exact name check still covers it.
      if (!S_ISREG(info.st_mode) || (!known.count(name) && !template_cover)) safe = false;
      if (S_ISREG(info.st_mode)) entry.size += static_cast<long long>(info.st_size);
    }
    const std::string state = intake["state"].get<std::string>();
    const Decision d = decision(entry.tasks, archive_retention);
    // An empty folder whose intake is already cleaned or discarded is handled separately: only its
    // tasks matter, not the files.
    const bool terminal_empty = entry.members.empty() && (state == "cleaned" || state == "discarded");
    if (terminal_empty) {
      // Each task must be cancelled or pass decision with zero retention, and an empty task list
      // passes. The time counts from the folder's mtime seconds plus the archive retention.
      entry.eligible = std::all_of(entry.tasks.begin(), entry.tasks.end(), [](const Json& task) {
        return task["state"] == "cancelled" || decision({task}, 0).eligible;
      });
      entry.eligible_at = static_cast<double>(folder_info.st_mtim.tv_sec) + archive_retention * 3600;
      entry.reason = "已结束素材组遗留的空目录，按归档保留时间清理";
    } else {
      // Besides the decision, the intake must be archived_done and the folder safe.
      entry.eligible = d.eligible && state == "archived_done" && safe;
      entry.eligible_at = d.at;
      entry.reason = d.reason;
      if (entry.eligible && !entry.members.empty()) {
        const fs::path video = current / entry.name;
        struct stat info {};
        // The intake's own task, when it exists, must have a non-empty snapshot signature equal to
        // the video file's current signature.
        const Json* own = intake["task_id"].is_string() && by_id.count(intake["task_id"].get<std::string>())
                              ? by_id[intake["task_id"].get<std::string>()]
                              : nullptr;
        const bool video_ok = lstat_of(video, info) && S_ISREG(info.st_mode) &&
                              (own == nullptr || ((*own)["snapshot_sig"].is_string() &&
                                                  !(*own)["snapshot_sig"].get<std::string>().empty() &&
                                                  (*own)["snapshot_sig"] == video::file_signature(info)));
        if (!video_ok) {
          entry.eligible = false;
          entry.reason = "归档视频已修改，普通清理保留；可核对后主动放弃";
        }
      }
      // Each owned caption present in the folder must hash to its recorded value. A caption that
      // is not present is not checked.
      if (entry.eligible && own_captions != owned.end())
        for (const auto& [name, sha] : own_captions->second)
          if (entry.members.count(name) && !caption_matches(current / name, sha)) {
            entry.eligible = false;
            entry.reason = "归档字幕已修改或身份不一致，普通清理保留整组素材";
          }
    }
    // Non-eligible entries report time 0, except empty terminal folders, which keep their computed
    // time.
    if (!entry.eligible && !terminal_empty) entry.eligible_at = 0;
    // An unsafe folder's reason overrides every other. Unfinished groups that are safe get their
    // own reason.
    if (!safe) entry.reason = "包含未登记文件、子目录或符号链接，不自动删除";
    else if (state != "archived_done" && !terminal_empty) entry.reason = "此组为未完成或失败素材，普通清理会保留";
    // Only a safe folder can be abandoned, even when its tasks are unfinished.
    entry.force_allowed = safe;
    out.push_back(std::move(entry));
  }
  return out;
}

Json StorageManager::status() const {
  const auto entries = inventory();
  Json files_out = Json::array();
  long long total = 0, reclaimable = 0;
  for (const auto& entry : entries) {
    files_out.push_back(entry.public_fields());
    total += entry.size;
    if (entry.eligible) reclaimable += entry.size;
  }
  struct statvfs disk {};
  Json disk_out = {{"total", 0}, {"free", 0}, {"used", 0}};
  if (::statvfs(home_.c_str(), &disk) == 0) {
    // total is f_blocks × f_frsize, and free uses f_bavail, which is space available to
    // unprivileged users. used is computed from f_bfree, so free + used can be less than total.
    const long long size = static_cast<long long>(disk.f_blocks) * static_cast<long long>(disk.f_frsize);
    const long long free = static_cast<long long>(disk.f_bavail) * static_cast<long long>(disk.f_frsize);
    disk_out = {{"total", size}, {"free", free},
                {"used", size - static_cast<long long>(disk.f_bfree) * static_cast<long long>(disk.f_frsize)}};
  }
  Json last = nullptr;
  try {
    last = files::read_json(home_ / "storage-last-cleanup.json");
  } catch (const std::system_error& e) {
    // A missing record gives null, while any other read error propagates.
    if (e.code().value() != ENOENT) throw;
  }
  // Protected bytes are whatever is not eligible, so sizes of unsafe or unfinished groups count
  // there.
  return {{"disk", disk_out},
          {"summary", {{"total_bytes", total}, {"reclaimable_bytes", reclaimable}, {"protected_bytes", total - reclaimable}}},
          {"settings", settings()},
          {"files", files_out},
          {"last_cleanup", last}};
}

}  // namespace vu::storage
