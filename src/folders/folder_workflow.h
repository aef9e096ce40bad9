#pragma once
// Watch folders: a person drops a video and its same-named companions
// (sidecar JSON/YAML, cover, captions) into `<root>/inbox`; the workflow
// claims the group once it has stopped changing, queues it, and archives it
// to `done/` or `failed/` when its task ends.
//
// Layout of a watch root: `inbox`, `uploading/<intake id>`, `done/<intake
// id>`, `failed/<intake id>`, private folders on the root's device. Every
// move is a rename within that device that never replaces a name, and is
// preceded by a committed row of the intake journal (table `intakes`), so a
// crash at any point leaves a row that tells the next scan or archive pass
// what to finish: every file ends in exactly one place, none is overwritten
// and no group is claimed twice. A group is claimed after its signature
// (names, sizes, modification times, inodes) stayed the same across two
// scans at least `stable_seconds` apart.
//
// Journal states: "claiming" → "active" (task created) or "rejected";
// "active"/"rejected"/"archived_failed" → "archiving" → "archived_done" or
// "archived_failed". "discarded" and "cleaned" belong to storage cleanup;
// the archive pass leaves them alone.
//
// Errors: errors::Busy when the worker lock is held elsewhere (scan,
// archive, prioritize_inbox); errors::InvalidInput with the user's message;
// a database failure propagates and leaves the journal for the next pass.
// Failures inside one watch or one journal row are recorded as diagnostic
// events ("watch_error", "intake_error", "recovery_error") and the pass goes
// on. Ctrl-C (errors::Interrupted) always propagates.
// Thread-safety: no mutable state; every operation that changes anything
// runs under the worker lock, which excludes other threads and processes.

#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "auth/auth_store.h"
#include "config/config_store.h"
#include "config/template_store.h"
#include "files/file_descriptor.h"
#include "platform/clock.h"
#include "platform/environment.h"
#include "store/task_store.h"
#include "text/json_text.h"

namespace vu::folders {

namespace fs = std::filesystem;

// Records a diagnostic event: the failure's kind and code locations.
using Diagnostic =
    std::function<void(const std::string& kind, const std::optional<std::string>& task_id, const std::exception&)>;

// What the service lends the workflow.
struct WorkflowParts {
  const store::TaskStore& store;
  const config::ConfigStore& config;
  const config::TemplateStore& templates;
  const auth::AuthStore& auth;
  fs::path worker_lock;  // the lock file every journal writer takes
  Diagnostic diagnostic;
  const platform::Clock& clock;
  const platform::Environment& env;  // "~" in a template's fixed cover
};

class FolderWorkflow {
 public:
  explicit FolderWorkflow(WorkflowParts parts);

  // Finishes interrupted journal rows, then observes and claims the inbox of
  // every enabled watch whose account is authorised.
  void scan() const;
  // Finishes interrupted journal rows, then moves the folder of every
  // finished task: "done" into `done/`, "failed" or "cancelled" into
  // `failed/` (an archived failure moves on to `done/` once its retried task
  // is done).
  void archive() const;
  // The videos waiting in the inboxes of all watches, in claim order:
  // [{"watch_id", "name", "size", "priority", "waiting_metadata"}]. Takes no
  // lock and writes nothing.
  text::Json inbox() const;
  // Sets the inbox priority (0 to 1,000,000) of waiting videos of one watch,
  // all or none; {"count": n}.
  text::Json prioritize_inbox(const std::string& watch_id, const text::Json& names, const text::Json& priority) const;

 private:
  // The open folders of a watch root.
  struct Layout {
    files::UniqueFd root, inbox, uploading, done, failed;
  };
  // Checks and makes the layout: the root is no link; the four folders are
  // private, no links, on the root's device.
  Layout dirs(const fs::path& root) const;
  void scan_watch(const text::Json& watch) const;
  void report_late_sidecars(const text::Json& watch, int inbox_fd, const fs::path& root) const;
  // Writes a marker observation; true when the entry newly took it.
  bool set_marker(const std::string& watch_id, const std::string& path, const std::string& marker) const;
  void claim(const text::Json& watch, const fs::path& root, const std::string& video,
             const std::vector<std::string>& group) const;

  void finish_claim_safe(const text::Json& row) const;
  void finish_claim(const text::Json& row) const;
  void recover() const;
  void recovery_error(const text::Json& row, const std::exception& failure) const;
  void archive_row(const text::Json& row, const std::string& category) const;
  void finish_archive(const text::Json& row) const;

  std::vector<text::Json> rows(const std::string& sql, const std::vector<text::Json>& params = {}) const;
  text::Json row(const std::string& intake_id) const;
  void set(const std::string& intake_id, const text::Json& columns) const;

  WorkflowParts parts_;
};

}  // namespace vu::folders
