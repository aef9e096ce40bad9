#include <gtest/gtest.h>
#include <sqlite3.h>

#include "store/schema.h"
#include "store/task_store.h"
#include "support/test_support.h"

namespace vu::store {
namespace {

using text::Json;

// Vectors compare element by element, so both creation and migration must produce the targets
// columns in exactly this order.
const std::vector<std::string> kTargetColumns = {
    "id", "video_ref", "platform", "account", "channel_id", "path", "metadata", "state", "session_uri", "offset",
    "video_id", "attempts", "next_attempt", "error_code", "thumbnail_done", "playlist_done", "playlist_inflight",
    "schedule_done", "created_at", "updated_at", "not_before", "managed_path", "intake_id", "snapshot_sig",
    "hidden", "purged", "priority", "queue_order", "completed_at", "remote_state", "remote_checked",
    "remote_error", "remote_succeeded_at", "cancel_requested", "captions_state", "progress_highwater"};

std::vector<std::string> columns(TaskStore& store, const std::string& table) {
  std::vector<std::string> out;
  store.transact([&](Connection& db) {
    for (const auto& row : db.query("PRAGMA table_info(" + table + ")")) out.push_back(row["name"].get<std::string>());
  });
  return out;
}

// An old database as an early version left it: targets with columns 1-20.
void write_old_database(const std::filesystem::path& path, const std::string& starts_sql) {
  // The raw C API is used so that no TaskStore schema step runs before the old layout exists.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // The caller's starts definition is spliced in before the starts inserts. t1 is done with offset
  // 10 and t2 is uploading with offset 8388608.
  const std::string sql = R"sql(
    CREATE TABLE videos (id TEXT PRIMARY KEY, sha256 TEXT NOT NULL UNIQUE, size INTEGER NOT NULL);
    CREATE TABLE targets (id TEXT PRIMARY KEY, video_ref TEXT NOT NULL REFERENCES videos(id),
      platform TEXT NOT NULL DEFAULT 'youtube', account TEXT NOT NULL, channel_id TEXT NOT NULL,
      path TEXT NOT NULL, metadata TEXT NOT NULL, state TEXT NOT NULL DEFAULT 'queued', session_uri TEXT,
      "offset" INTEGER NOT NULL DEFAULT 0, video_id TEXT, attempts INTEGER NOT NULL DEFAULT 0,
      next_attempt REAL NOT NULL DEFAULT 0, error_code TEXT, thumbnail_done INTEGER NOT NULL DEFAULT 0,
      playlist_done INTEGER NOT NULL DEFAULT 0, playlist_inflight INTEGER NOT NULL DEFAULT 0,
      schedule_done INTEGER NOT NULL DEFAULT 0, created_at REAL NOT NULL, updated_at REAL NOT NULL,
      UNIQUE(video_ref, platform, channel_id));
    INSERT INTO videos VALUES ('v1', 'aaaa', 10), ('v2', 'bbbb', 20);
    INSERT INTO targets (id, video_ref, account, channel_id, path, metadata, state, "offset", created_at, updated_at)
      VALUES ('t1', 'v1', 'main', 'UC1', '/x/a.mp4', '{}', 'done', 10, 100.0, 200.5),
             ('t2', 'v2', 'main', 'UC1', '/x/b.mp4', '{}', 'uploading', 8388608, 100.0, 150.0);
  )sql" + starts_sql + R"sql(
    INSERT INTO starts VALUES ('t1', 'UC1', 1000.0, 999.0), ('t2', 'UC1', 2000.0, 1999.0);
  )sql";
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

TEST(Schema, NewDataDirectory) {
  testing::TempDir tmp;
  TaskStore store(tmp / "home");
  // A new data directory is expected at 0700 and its database file at 0600.
  EXPECT_EQ(testing::file_mode(tmp / "home"), 0700u);
  EXPECT_EQ(testing::file_mode(tmp / "home/uplinker.sqlite3"), 0600u);
  EXPECT_EQ(columns(store, "targets"), kTargetColumns);
  store.transact([&](Connection& db) {
    EXPECT_EQ(db.query_one("PRAGMA user_version")["user_version"], 5);
    EXPECT_EQ(db.query_one("PRAGMA journal_mode")["journal_mode"], "wal");
    std::vector<std::string> names;
    for (const auto& row : db.query("SELECT name FROM sqlite_master WHERE type IN ('table', 'index') "
                                    "AND name NOT LIKE 'sqlite_%' ORDER BY name"))
      names.push_back(row["name"].get<std::string>());
    // The names are sorted and cover tables and indexes together, excluding SQLite's internal
    // objects.
    EXPECT_EQ(names, (std::vector<std::string>{"batch_members", "completions", "events", "inbox_priority", "intakes",
                                               "notified", "observations", "pauses", "starts", "target_queue",
                                               "targets", "videos"}));
  });
}

TEST(Schema, MigratesOldLayoutOnceAndKeepsRows) {
  // The two definitions differ only in whitespace around UNIQUE(channel_id, slot), so the
  // migration must recognise the constraint in either spelling.
  for (const std::string starts : {"CREATE TABLE starts (task_id TEXT PRIMARY KEY, channel_id TEXT NOT NULL, "
                                   "slot REAL NOT NULL, started_at REAL NOT NULL, UNIQUE(channel_id,slot));",
                                   "CREATE TABLE starts (task_id TEXT PRIMARY KEY, channel_id TEXT NOT NULL, "
                                   "slot REAL NOT NULL, started_at REAL NOT NULL, UNIQUE ( channel_id , slot ));"}) {
    SCOPED_TRACE(starts);
    testing::TempDir tmp;
    std::filesystem::create_directory(tmp / "home");
    write_old_database(tmp / "home/uplinker.sqlite3", starts);
    { TaskStore first(tmp / "home"); }
    TaskStore store(tmp / "home");  // a second start changes nothing more

    EXPECT_EQ(columns(store, "targets"), kTargetColumns);
    store.transact([&](Connection& db) {
      auto t1 = db.query_one("SELECT * FROM targets WHERE id = 't1'");
      auto t2 = db.query_one("SELECT * FROM targets WHERE id = 't2'");
      EXPECT_EQ(t1["remote_state"], "unknown");
      EXPECT_EQ(t1["captions_state"], "{}");
      EXPECT_EQ(t1["hidden"], 0);
      EXPECT_EQ(t1["queue_order"], 0.0);
      // Only the done row t1 gets completed_at, copied from updated_at (200.5). The uploading t2
      // stays null.
      EXPECT_EQ(t1["completed_at"], 200.5);  // back-filled from updated_at
      // The high-water mark starts at each row's offset: 10 for t1 and 8388608 for t2.
      EXPECT_EQ(t1["progress_highwater"], 10);
      EXPECT_EQ(t2["progress_highwater"], 8388608);
      EXPECT_EQ(t2["completed_at"], nullptr);
      // Back-filling writes one completions row, for t1 alone, carrying its channel.
      EXPECT_EQ(db.query_one("SELECT COUNT(*) AS n FROM completions")["n"], 1);
      EXPECT_EQ(db.query_one("SELECT * FROM completions"),
                (Json{{"task_id", "t1"}, {"channel_id", "UC1"}, {"completed_at", 200.5}}));
      EXPECT_EQ(db.query_one("SELECT COUNT(*) AS n FROM starts")["n"], 2);
      // starts is rebuilt without any UNIQUE constraint, both old rows survive, and no starts_old
      // table is left behind.
      auto sql = db.query_one("SELECT sql FROM sqlite_master WHERE name = 'starts'")["sql"].get<std::string>();
      EXPECT_EQ(sql.find("UNIQUE"), std::string::npos) << sql;
      EXPECT_EQ(db.query_one("SELECT COUNT(*) AS n FROM sqlite_master WHERE name = 'starts_old'")["n"], 0);
      // Two starts may now share a slot.
      db.execute("INSERT INTO starts VALUES ('t3', 'UC1', 1000.0, 1.0)");
    });
  }
}

TEST(Schema, LeavesCurrentStartsAloneAndBackfillsSuccessTime) {
  testing::TempDir tmp;
  { TaskStore store(tmp / "home"); }
  std::string before;
  {
    TaskStore store(tmp / "home");
    store.transact([&](Connection& db) {
      // The starts definition is recorded to prove a later open does not rebuild the table.
      before = db.query_one("SELECT sql FROM sqlite_master WHERE name = 'starts'")["sql"].get<std::string>();
      db.execute("INSERT INTO videos VALUES ('v', 's', 1)");
      // The row is succeeded with remote_checked 42.5 but has no remote_succeeded_at. Its
      // high-water mark of 7 sits below its offset of 9.
      db.execute("INSERT INTO targets (id, video_ref, account, channel_id, path, metadata, created_at, updated_at, "
                 "remote_state, remote_checked, progress_highwater, \"offset\") "
                 "VALUES ('t', 'v', 'main', 'UC1', '/p', '{}', 1, 1, 'succeeded', 42.5, 7, 9)");
    });
  }
  TaskStore store(tmp / "home");
  store.transact([&](Connection& db) {
    EXPECT_EQ(db.query_one("SELECT sql FROM sqlite_master WHERE name = 'starts'")["sql"], before);
    auto row = db.query_one("SELECT remote_succeeded_at, progress_highwater FROM targets WHERE id = 't'");
    // The next open fills remote_succeeded_at from remote_checked.
    EXPECT_EQ(row["remote_succeeded_at"], 42.5);
    EXPECT_EQ(row["progress_highwater"], 7);  // an existing high-water mark is kept
  });
}

TEST(Schema, RefusesLinkedDataDirectoryAndDatabase) {
  testing::TempDir tmp;
  std::filesystem::create_directory(tmp / "real");
  std::filesystem::create_directory_symlink(tmp / "real", tmp / "link");
  // A data directory that is itself a link is refused with InvalidInput, unlike the linked
  // ancestor accepted in the database file tests.
  EXPECT_THROW(TaskStore(tmp / "link"), errors::InvalidInput);
  std::filesystem::create_directory(tmp / "home");
  testing::write_file(tmp / "elsewhere.db", "");
  std::filesystem::create_symlink(tmp / "elsewhere.db", tmp / "home/uplinker.sqlite3");
  // A database file that is a link fails with system_error when the store opens.
  EXPECT_THROW(TaskStore(tmp / "home"), std::system_error);
}

}  // namespace
}  // namespace vu::store
