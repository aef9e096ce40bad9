#include "store/schema.h"

#include <set>
#include <string>

#include "store/database.h"

namespace vu::store {

namespace {

// The first layout. The UNIQUE(video_ref, platform, channel_id) rule allows only one task per
// video and channel, and enqueue's INSERT OR IGNORE depends on it. "offset" is quoted because
// OFFSET is an SQL keyword.
constexpr const char* kBaseTables = R"sql(
CREATE TABLE IF NOT EXISTS videos (
  id TEXT PRIMARY KEY,
  sha256 TEXT NOT NULL UNIQUE,
  size INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS targets (
  id TEXT PRIMARY KEY,
  video_ref TEXT NOT NULL REFERENCES videos(id),
  platform TEXT NOT NULL DEFAULT 'youtube',
  account TEXT NOT NULL,
  channel_id TEXT NOT NULL,
  path TEXT NOT NULL,
  metadata TEXT NOT NULL,
  state TEXT NOT NULL DEFAULT 'queued',
  session_uri TEXT,
  "offset" INTEGER NOT NULL DEFAULT 0,
  video_id TEXT,
  attempts INTEGER NOT NULL DEFAULT 0,
  next_attempt REAL NOT NULL DEFAULT 0,
  error_code TEXT,
  thumbnail_done INTEGER NOT NULL DEFAULT 0,
  playlist_done INTEGER NOT NULL DEFAULT 0,
  playlist_inflight INTEGER NOT NULL DEFAULT 0,
  schedule_done INTEGER NOT NULL DEFAULT 0,
  created_at REAL NOT NULL,
  updated_at REAL NOT NULL,
  UNIQUE(video_ref, platform, channel_id)
);
CREATE TABLE IF NOT EXISTS observations (
  watch_id TEXT NOT NULL,
  path TEXT NOT NULL,
  signature TEXT NOT NULL,
  since REAL NOT NULL,
  PRIMARY KEY(watch_id, path)
);
CREATE TABLE IF NOT EXISTS intakes (
  id TEXT PRIMARY KEY,
  root TEXT NOT NULL,
  account TEXT NOT NULL,
  video_name TEXT NOT NULL,
  files TEXT NOT NULL,
  defaults TEXT NOT NULL,
  original_dir TEXT NOT NULL,
  current_dir TEXT NOT NULL,
  state TEXT NOT NULL,
  task_id TEXT,
  destination TEXT,
  error_code TEXT
);
CREATE TABLE IF NOT EXISTS pauses (
  channel_id TEXT PRIMARY KEY,
  until REAL NOT NULL,
  reason TEXT
);
CREATE TABLE IF NOT EXISTS starts (
  task_id TEXT PRIMARY KEY,
  channel_id TEXT NOT NULL,
  slot REAL NOT NULL,
  started_at REAL NOT NULL
);
CREATE TABLE IF NOT EXISTS notified (
  key TEXT PRIMARY KEY,
  at REAL NOT NULL
);
CREATE TABLE IF NOT EXISTS events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  created_at REAL NOT NULL,
  kind TEXT NOT NULL,
  task_id TEXT,
  detail TEXT NOT NULL
);
)sql";

// Columns added to `targets` after its creation, in their order.
constexpr std::pair<const char*, const char*> kAddedColumns[] = {
    {"not_before", "REAL NOT NULL DEFAULT 0"},
    {"managed_path", "TEXT"},
    {"intake_id", "TEXT"},
    {"snapshot_sig", "TEXT"},
    {"hidden", "INTEGER NOT NULL DEFAULT 0"},
    {"purged", "INTEGER NOT NULL DEFAULT 0"},
    {"priority", "INTEGER NOT NULL DEFAULT 0"},
    {"queue_order", "REAL NOT NULL DEFAULT 0"},
    {"completed_at", "REAL"},
    {"remote_state", "TEXT NOT NULL DEFAULT 'unknown'"},
    {"remote_checked", "REAL NOT NULL DEFAULT 0"},
    {"remote_error", "TEXT"},
    {"remote_succeeded_at", "REAL"},
    {"cancel_requested", "INTEGER NOT NULL DEFAULT 0"},
    {"captions_state", "TEXT NOT NULL DEFAULT '{}'"},
};

// These run after the column loop because the target_queue index covers priority and queue_order,
// which exist only once kAddedColumns has been applied.
constexpr const char* kLaterTables = R"sql(
CREATE TABLE IF NOT EXISTS completions (
  task_id TEXT PRIMARY KEY,
  channel_id TEXT NOT NULL,
  completed_at REAL NOT NULL
);
CREATE TABLE IF NOT EXISTS batch_members (
  task_id TEXT PRIMARY KEY,
  channel_id TEXT NOT NULL,
  slot REAL NOT NULL,
  expires REAL NOT NULL
);
CREATE TABLE IF NOT EXISTS inbox_priority (
  watch_id TEXT NOT NULL,
  name TEXT NOT NULL,
  priority INTEGER NOT NULL,
  PRIMARY KEY(watch_id, name)
);
CREATE INDEX IF NOT EXISTS target_queue ON targets(state, priority, queue_order);
)sql";

// The current `starts` definition, without the per-channel slot uniqueness. It has no IF NOT
// EXISTS because it is created only right after the old table has been renamed away.
constexpr const char* kStartsTable = R"sql(
CREATE TABLE starts (
  task_id TEXT PRIMARY KEY,
  channel_id TEXT NOT NULL,
  slot REAL NOT NULL,
  started_at REAL NOT NULL
))sql";

std::set<std::string> column_names(Connection& db, const char* table) {
  std::set<std::string> names;
  for (const auto& row : db.query(std::string("PRAGMA table_info(") + table + ")"))
    names.insert(row["name"].get<std::string>());
  return names;
}

// Returns false when `starts` is missing or has no stored SQL. Otherwise it strips all whitespace
// before searching, so a statement written as "UNIQUE (channel_id, slot)" compacts to the searched
// "UNIQUE(channel_id,slot)" and still matches.
bool has_old_starts_constraint(Connection& db) {
  auto row = db.query_one("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'starts'");
  if (row.is_null() || !row["sql"].is_string()) return false;
  std::string compact;
  for (char c : row["sql"].get<std::string>())
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') compact.push_back(c);
  return compact.find("UNIQUE(channel_id,slot)") != std::string::npos;
}

}  // namespace

void migrate_database(const std::filesystem::path& path) {
  with_connection(path, [](Connection& db) {
    // Set before BEGIN because SQLite cannot change the journal mode inside a transaction. WAL
    // mode is stored in the file, so it persists.
    db.exec("PRAGMA journal_mode=WAL");
    // Processes that start together migrate one after the other.
    db.exec("BEGIN IMMEDIATE");
    db.exec(kBaseTables);
    const auto columns = column_names(db, "targets");
    for (const auto& [name, declaration] : kAddedColumns)
      if (!columns.count(name)) db.exec(std::string("ALTER TABLE targets ADD COLUMN ") + name + " " + declaration);
    // Gives rows that succeeded before the column existed their last check time. The IS NULL
    // condition makes a second run touch nothing.
    db.execute(
        "UPDATE targets SET remote_succeeded_at = remote_checked "
        "WHERE remote_state = 'succeeded' AND remote_succeeded_at IS NULL AND remote_checked > 0");
    db.exec("PRAGMA user_version=" + std::to_string(kSchemaVersion));
    db.exec(kLaterTables);
    if (has_old_starts_constraint(db)) {
      db.exec("ALTER TABLE starts RENAME TO starts_old");
      db.exec(kStartsTable);
      db.exec("INSERT INTO starts (task_id, channel_id, slot, started_at) "
              "SELECT task_id, channel_id, slot, started_at FROM starts_old");
      db.exec("DROP TABLE starts_old");
    }
    // Uses the last update time as the best known completion time. This has to come before the
    // completions insert, because that table's completed_at is NOT NULL. INSERT OR IGNORE keeps
    // any completion rows that already exist.
    db.execute("UPDATE targets SET completed_at = updated_at WHERE state = 'done' AND completed_at IS NULL");
    db.execute(
        "INSERT OR IGNORE INTO completions (task_id, channel_id, completed_at) "
        "SELECT id, channel_id, completed_at FROM targets WHERE state = 'done'");
    // The column is seeded from "offset" only when it was just added, so later runs never
    // overwrite the progress recorded since.
    if (!columns.count("progress_highwater")) {
      db.exec("ALTER TABLE targets ADD COLUMN progress_highwater INTEGER NOT NULL DEFAULT 0");
      db.execute("UPDATE targets SET progress_highwater = \"offset\"");
    }
  });
}

}  // namespace vu::store
