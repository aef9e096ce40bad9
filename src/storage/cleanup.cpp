// Deletion: cleanup, abandon and maintenance. Every deletion follows a fresh
// inventory under the worker lock and the storage lock, and each identity is
// compared again through descriptors at the moment of the unlink.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "errors/error_kind.h"
#include "errors/errors.h"
#include "files/file_descriptor.h"
#include "files/private_files.h"
#include "storage/storage_manager.h"

namespace vu::storage {

using errors::InvalidInput;
using text::Json;

namespace {

// Returned by abandon when a worker or another cleanup holds the locks. The tasks are already
// flagged by then.
constexpr const char* kPending = "已请求停止关联任务，等待当前网络请求结束。请稍后刷新并再次清理。";

// O_DIRECTORY and O_NOFOLLOW make the open fail if the last component is not a real directory, for
// example a link to one. A failure throws with errno.
files::UniqueFd open_dir(int at, const std::string& name) {
  const int fd = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) errors::throw_errno("open folder");
  return files::UniqueFd(fd);
}

// Opens a member read-only without following a link and locks it without
// waiting: a copy or write in progress holds that lock.
files::UniqueFd open_locked(int dir_fd, const std::string& name) {
  // O_NOFOLLOW makes a symlink fail with ELOOP, which remove_group checks for. O_NONBLOCK keeps
  // the open from hanging on a special file.
  const int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) errors::throw_errno("open");
  files::UniqueFd file(fd);
  // LOCK_NB makes a held lock an immediate error rather than a wait. The lock lasts as long as the
  // returned descriptor.
  if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) errors::throw_errno("flock");
  return file;
}

// Duplicates shrink the set: {"a","a"} gives a set of size 1, not 2, so the result is false.
bool distinct(const std::vector<std::string>& ids) {
  return std::set<std::string>(ids.begin(), ids.end()).size() == ids.size();
}

}  // namespace

// Deletes one entry and returns the bytes freed. Links in the parent or grandparent stop it.
// Archives go to remove_group. Other entries are opened and locked through the folder descriptor,
// checked against the inventoried identity, and then unlinked by name relative to that same
// folder.
long long StorageManager::remove(const Entry& entry) const {
  const fs::path parent = entry.path.parent_path();
  if (files::is_link(parent) || files::is_link(parent.parent_path())) throw InvalidInput("清理路径发生变化");
  if (entry.kind == "archive") return remove_group(entry);

  const files::UniqueFd folder = open_dir(AT_FDCWD, parent.string());
  const std::string name = entry.path.filename().string();
  const files::UniqueFd file = open_locked(folder.get(), name);
  struct stat opened {}, named {};
  if (::fstat(file.get(), &opened) != 0) errors::throw_errno("fstat");
  if (::fstatat(folder.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) errors::throw_errno("fstatat");
  // Both comparisons are needed. fstat proves the opened file is the inventoried one and
  // unmodified, because size and mtime are part of Identity. fstatat proves the name still points
  // at that file, not at a replacement made after the open.
  if (!S_ISREG(opened.st_mode) || Identity::of(opened) != entry.identity || Identity::of(named) != entry.identity)
    throw InvalidInput("文件已改变，停止清理");
  if (::unlinkat(folder.get(), name.c_str(), 0) != 0) errors::throw_errno("unlink");
  // Syncing the folder makes the unlink durable before the size is reported as freed.
  files::sync_dir(folder.get());
  // The file's lock is released when its descriptor closes on return, after the unlink.
  return static_cast<long long>(opened.st_size);
}

long long StorageManager::remove_group(const Entry& entry) const {
  const files::UniqueFd category = open_dir(AT_FDCWD, entry.path.parent_path().string());
  const std::string folder_name = entry.path.filename().string();
  const files::UniqueFd folder = open_dir(category.get(), folder_name);
  struct stat folder_info {};
  if (::fstat(folder.get(), &folder_info) != 0) errors::throw_errno("fstat");
  // A folder's identity holds only device and inode, because inventory stores 0 for its size and
  // time.
  if (static_cast<unsigned long long>(folder_info.st_dev) != entry.identity.device ||
      static_cast<unsigned long long>(folder_info.st_ino) != entry.identity.inode)
    throw InvalidInput("归档目录已更换，请刷新后核对");

  // The names now, read through the open folder.
  std::vector<std::string> expected;
  for (const auto& [name, identity] : entry.members) expected.push_back(name);
  // The comparison is exact, so an added name, a missing name or a different order of names stops
  // the whole group.
  if (files::list_dir(folder.get()) != expected) throw InvalidInput("素材组内容已改变，请刷新");

  // Every member checked and held before the first unlink.
  std::vector<std::pair<std::string, files::UniqueFd>> held;
  long long total = 0;
  // Every member is opened, locked and verified before anything is deleted. The first failure
  // throws with nothing removed.
  for (const auto& [name, identity] : entry.members) {
    files::UniqueFd file;
    try {
      file = open_locked(folder.get(), name);
    } catch (const std::system_error& e) {
      // ELOOP here comes from O_NOFOLLOW and means a member has become a symbolic link.
      if (e.code().value() == ELOOP) throw InvalidInput("素材组出现非普通文件");
      throw;
    }
    struct stat opened {}, named {};
    if (::fstat(file.get(), &opened) != 0) errors::throw_errno("fstat");
    if (::fstatat(folder.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) errors::throw_errno("fstatat");
    if (Identity::of(opened) != identity || Identity::of(named) != identity)
      throw InvalidInput("素材组文件已更换或修改，请重新核对");
    if (!S_ISREG(opened.st_mode)) throw InvalidInput("素材组出现非普通文件");
    total += static_cast<long long>(opened.st_size);
    held.emplace_back(name, std::move(file));
  }
  // Unlinks happen while every lock is still held. If one fails partway, the members already
  // unlinked stay deleted.
  for (const auto& [name, file] : held)
    if (::unlinkat(folder.get(), name.c_str(), 0) != 0) errors::throw_errno("unlink");
  files::sync_dir(folder.get());
  // Closing the descriptors releases the member locks before the folder itself is removed.
  held.clear();
  // AT_REMOVEDIR removes only an empty directory, so a name created after the unlinks makes this
  // fail and leaves the folder in place.
  if (::unlinkat(category.get(), folder_name.c_str(), AT_REMOVEDIR) != 0) errors::throw_errno("remove folder");
  // Recorded at once: a folder that is gone is never inventoried again.
  parts_.store.transact([&](store::Connection& db) {
    db.execute("UPDATE intakes SET state = 'cleaned' WHERE id = ?", {entry.intake["id"]});
  });
  files::sync_dir(category.get());
  return total;
}

// ids absent means every eligible entry. automatic means scheduled runs: it returns early when
// disabled and skips entries not yet due. abandon selects by force_allowed instead of eligible.
// worker_locked tells the method that the caller already holds the worker lock.
Json StorageManager::clean(const std::optional<std::vector<std::string>>& ids, bool automatic, bool abandon,
                           bool worker_locked) const {
  const Json config = settings();
  const double now = parts_.clock.now();
  Json result = {{"at", now}, {"deleted", 0}, {"freed_bytes", 0}, {"errors", Json::array()}};
  // A disabled automatic run returns zeros and writes no last-cleanup record.
  if (automatic && config["enabled"] != true) return result;
  // An explicit selection must hold 1 to 1000 distinct ids. An empty list is rejected and does not
  // mean all.
  if (ids && (ids->empty() || ids->size() > 1000 || !distinct(*ids))) throw InvalidInput("请选择1–1000项文件");

  std::optional<files::FileLock> worker;
  // Both locks are taken without waiting. abandon and maintain treat errors::Busy from this method
  // as a reason to try later.
  if (!worker_locked) worker.emplace(parts_.worker_lock, files::LockWait::no_wait);
  files::FileLock storage_lock(home_ / "storage.lock", files::LockWait::no_wait);

  // The inventory is taken only after both locks are held, so the identities that remove checks
  // are fresh.
  const auto entries = inventory();
  std::vector<const Entry*> chosen;
  if (ids) {
    for (const auto& id : *ids) {
      const auto found = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.id == id; });
      if (found == entries.end()) throw InvalidInput("文件已不存在或不属于程序管理范围，请刷新");
      // One protected entry in an explicit selection rejects the whole request before anything is
      // changed.
      if (abandon ? !found->force_allowed : !found->eligible)
        throw InvalidInput("所选包含受保护的文件；要放弃任务，请使用单独的放弃并删除入口");
      chosen.push_back(&*found);
    }
  } else {
    // With no selection, archives are included only when archive cleanup is enabled.
    for (const auto& entry : entries)
      if (entry.eligible && (entry.kind != "archive" || config["archive_enabled"] == true)) chosen.push_back(&entry);
  }
  // eligible_at is compared with the time read at the start of this call.
  if (automatic)
    chosen.erase(std::remove_if(chosen.begin(), chosen.end(), [&](const Entry* e) { return e->eligible_at > now; }),
                 chosen.end());

  // Tasks and intakes are marked before any file is removed, so they stay cancelled or discarded
  // even if a removal below fails.
  if (abandon)
    for (const Entry* entry : chosen) {
      for (const auto& task : entry->tasks)
        if (task["state"] != "done")
          parts_.store.update(task["id"].get<std::string>(),
                              {{"state", "cancelled"}, {"cancel_requested", 1}, {"error_code", "user_abandoned"}});
      if (entry->kind == "archive")
        parts_.store.transact([&](store::Connection& db) {
          db.execute("UPDATE intakes SET state = 'discarded' WHERE id = ?", {entry->intake["id"]});
        });
    }

  long long deleted = 0, freed = 0;
  // A failure is recorded against its entry only, and the remaining entries are still tried.
  for (const Entry* entry : chosen) {
    try {
      freed += remove(*entry);
      ++deleted;
    } catch (const InvalidInput&) {
      result["errors"].push_back({{"id", entry->id}, {"error", "InvalidInput"}});
    } catch (const errors::Interrupted&) {
      throw;
    } catch (const std::exception& e) {
      // The operating system's kind (a held lock, a missing file...), or a
      // database failure: this entry stays, the others are tried.
      result["errors"].push_back({{"id", entry->id}, {"error", errors::kind_name(e)}});
    }
  }
  result["deleted"] = deleted;
  result["freed_bytes"] = freed;
  // A scheduled run that did nothing and had no errors leaves the previous record in place. Manual
  // runs always write.
  if (deleted > 0 || !result["errors"].empty() || !automatic)
    files::atomic_json(home_ / "storage-last-cleanup.json", result);
  return result;
}

// Requires explicit confirmation and 1 to 1000 distinct ids, each of which must be force_allowed
// in a fresh inventory.
Json StorageManager::abandon(const std::vector<std::string>& ids, bool confirm_abandon) const {
  if (!confirm_abandon) throw InvalidInput("请确认放弃所有关联任务并永久删除本地素材");
  if (ids.empty() || ids.size() > 1000 || !distinct(ids)) throw InvalidInput("请选择需要放弃的文件");
  const auto entries = inventory();
  std::vector<const Entry*> chosen;
  for (const auto& id : ids) {
    const auto found = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.id == id; });
    if (found == entries.end() || !found->force_allowed) throw InvalidInput("包含不受程序管理或无法安全清理的文件");
    chosen.push_back(&*found);
  }
  // Marked without the worker lock, so an upload running under it in any
  // process stops at its next checkpoint.
  for (const Entry* entry : chosen)
    for (const auto& task : entry->tasks)
      if (task["state"] != "done") parts_.store.update(task["id"].get<std::string>(), {{"cancel_requested", 1}});
  // clean takes the worker lock itself here. If a worker holds it, the flags set above stay, and
  // the caller gets pending instead of an error.
  try {
    return clean(ids, false, true);
  } catch (const errors::Busy&) {
    return {{"pending", true}, {"message", kPending}};
  }
}

// Returns null when another worker or cleanup holds a lock, so a busy moment is skipped rather
// than treated as a failure.
Json StorageManager::maintain() const {
  try {
    return clean(std::nullopt, true);
  } catch (const errors::Busy&) {
    return nullptr;
  }
}

}  // namespace vu::storage
