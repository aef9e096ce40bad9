#pragma once
// Storage management: what the program may delete of what it created, and
// when. Three kinds of entries: the private content copies in `staging/`,
// temporary leftovers of interrupted copies and writes (".stage-",
// ".write-"), and the claimed folders of watch-folder groups.
//
// Ordinary cleanup never abandons work: it deletes only what is proven
// finished on YouTube (done, processed, captions serving) and unchanged on
// disk, after the retention time, or what no task references and nobody
// touched for an hour. Anything else needs an explicit, confirmed abandon,
// which cancels the tasks that use it (never a "done" one) before deleting.
// Every deletion rebuilds the inventory under the worker lock and
// `storage.lock` and compares each identity again through descriptors that
// a planted symbolic link cannot redirect; a group is deleted all or
// nothing as far as the file system allows; a file another process holds
// locked (a copy or write in progress) is left alone.
//
// Settings: `storage-settings.json` ({"enabled", "retention_hours",
// "archive_enabled", "archive_retention_hours"}); the latest cleanup result:
// `storage-last-cleanup.json`.
// Errors: errors::InvalidInput with the user's message; errors::Busy when a
// lock is held elsewhere (`clean`); the private-file errors.
// Thread-safety: no mutable state; deletions are serialised by the locks.

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "store/task_store.h"
#include "text/json_text.h"

namespace vu::storage {

namespace fs = std::filesystem;

// How old an unreferenced copy or a temporary file must be to count as
// orphaned.
inline constexpr double kStaleSeconds = 3600;

// The storage settings as stored: exactly the four keys, in their order;
// InvalidInput "空间设置字段无效" or "保留时间需为0–720小时，开关需为是/否"
// otherwise.
text::Json validated_settings(const text::Json& value);

struct StorageParts {
  const store::TaskStore& store;
  fs::path worker_lock;  // the lock file of the worker pass
  const platform::Clock& clock;
};

// A file's identity as the inventory saw it.
struct Identity {
  unsigned long long device = 0, inode = 0;
  long long size = 0, mtime_ns = 0;
  bool operator==(const Identity&) const = default;
  static Identity of(const struct stat& info);
};

// One inventory entry: the public fields `status` shows, and what a
// deletion checks again.
struct Entry {
  std::string id, name, kind;  // kind: "staging", "temporary" or "archive"
  long long size = 0;
  bool eligible = false;
  double eligible_at = 0;
  std::string reason;
  bool force_allowed = false;
  fs::path path;                         // the file, or the group folder
  std::vector<text::Json> tasks;         // the task rows that use it
  Identity identity;                     // a group: the folder's device and inode only
  std::map<std::string, Identity> members;  // a group: every entry of its folder
  text::Json intake;                     // a group: its intake row

  text::Json public_fields() const;
};

// The retention decision for a set of task rows.
struct Decision {
  bool eligible = false;
  double at = 0;
  std::string reason;
};

class StorageManager {
 public:
  explicit StorageManager(StorageParts parts);

  // The defaults overlaid with the file's object.
  text::Json settings() const;
  // Validates and saves a complete settings object; returns it.
  text::Json settings(const text::Json& value) const;
  // {"disk", "summary", "settings", "files", "last_cleanup"}.
  text::Json status() const;

  // Deletes the chosen inventory entries (`ids`; all eligible ones when
  // absent, groups only with `archive_enabled`); `automatic` keeps only
  // entries whose time has come and does nothing when disabled; `abandon`
  // accepts every entry that may be forced, cancelling its tasks first.
  // `worker_locked`: the caller already holds the worker lock. Returns
  // {"at", "deleted", "freed_bytes", "errors"}.
  text::Json clean(const std::optional<std::vector<std::string>>& ids = std::nullopt, bool automatic = false,
                   bool abandon = false, bool worker_locked = false) const;
  // Gives up every task that uses the entries and deletes them; the
  // cleanup result, or {"pending": true, "message"} while a worker pass
  // still holds the lock (the tasks are marked and stop at their next
  // checkpoint).
  text::Json abandon(const std::vector<std::string>& ids, bool confirm_abandon) const;
  // The automatic cleanup; null when a lock was busy.
  text::Json maintain() const;

  // The inventory, in report order.
  std::vector<Entry> inventory() const;
  static Decision decision(const std::vector<text::Json>& tasks, double hours);
  // Deletes one inventory entry after checking it again through
  // descriptors; the bytes freed. InvalidInput when it changed, OsError when
  // it is locked or gone. The caller holds the worker and storage locks.
  long long remove(const Entry& entry) const;

 private:
  long long remove_group(const Entry& entry) const;

  StorageParts parts_;
  fs::path home_;
};

}  // namespace vu::storage
