/*
 * Gives each test a fresh temporary home folder holding a task store, a configuration store and a
 * scheduler, all reading one fake clock that starts at 10:05 Los Angeles time on 2026-06-01. Tests
 * set a channel policy with policy(), create queued tasks with add(), call admit(), and then read
 * the task row, the starts table or the batch_members table to see what admission decided. Members
 * are constructed in declaration order, so tmp_ exists before the stores open inside it, and the
 * scheduler is built after the three objects it is given.
 */
#pragma once
// A scheduler over a real task database and configuration in a temporary
// directory, with a fake clock and helpers to write queued tasks and the
// scheduler's tables directly.

#include <date/tz.h>
#include <gtest/gtest.h>

#include "crypto/random.h"
#include "scheduler/scheduler.h"
#include "support/test_support.h"

namespace vu::scheduler {

using store::Connection;
using text::Json;
namespace fs = std::filesystem;

// The instant of a local wall time in a zone (first occurrence).
inline double local(const char* zone, int y, unsigned m, unsigned d, int hh, int mm, int ss = 0) {
  // choose::earliest picks the first instant of a repeated wall time, so 01:30 on 2026-11-01 in
  // Los Angeles is the daylight-time 01:30, an hour before the standard-time one.
  const date::local_seconds wall =
      date::local_days{date::year{y} / date::month{m} / date::day{d}} + std::chrono::hours{hh} +
      std::chrono::minutes{mm} + std::chrono::seconds{ss};
  // Seconds since the epoch as a double, the same unit the fake clock is set in and the times the
  // tests compare against.
  return static_cast<double>(
      date::locate_zone(zone)->to_sys(wall, date::choose::earliest).time_since_epoch().count());
}
inline double la(int y, unsigned m, unsigned d, int hh, int mm, int ss = 0) {
  return local("America/Los_Angeles", y, m, d, hh, mm, ss);
}

class SchedulerTest : public ::testing::Test {
 public:
  SchedulerTest()
      : clock_(la(2026, 6, 1, 10, 5)),
        store_(fs::path(tmp_.path()) / "home", clock_),
        config_(fs::path(tmp_.path()) / "home"),
        scheduler_(store_, config_, clock_) {}

  // Replaces the alias's whole entry under channels, so fields from an earlier call are not kept.
  void policy(const Json& fields, const std::string& alias = "main") {
    Json doc = config_.get();
    doc["channels"][alias] = fields;
    config_.save(doc);
  }

  // A queued task of the channel, created in order.
  std::string add(const Json& fields = Json::object(), const std::string& channel = "UC1",
                  const std::string& account = "main") {
    const std::string id = crypto::random_uuid_hex();
    store_.transact([&](Connection& db) {
      db.execute("INSERT INTO videos (id, sha256, size) VALUES (?, ?, 1)", {id, id});
      // created_ is incremented before use and a braced list is evaluated left to right, so
      // created_at and updated_at get the same value: 1001 for the first task, 1002 for the next,
      // which fixes their creation order.
      db.execute("INSERT INTO targets (id, video_ref, account, channel_id, path, metadata, created_at, updated_at) "
                 "VALUES (?, ?, ?, ?, '/v.mp4', '{\"captions\": []}', ?, ?)",
                 {id, id, account, channel, ++created_, created_});
    });
    // Extra fields such as state or priority are written after the insert, in a separate update.
    if (!fields.empty()) store_.update(id, fields);
    return id;
  }
  bool admit(const std::string& id, bool respect_due = false) { return scheduler_.admit({{"id", id}}, respect_due); }
  Json row(const std::string& id) { return store_.get(id); }
  double next_attempt(const std::string& id) { return row(id)["next_attempt"].get<double>(); }
  Json start_of(const std::string& id) {
    return store_.transact([&](Connection& db) { return db.query_one("SELECT * FROM starts WHERE task_id = ?", {id}); });
  }
  Json member_of(const std::string& id) {
    return store_.transact(
        [&](Connection& db) { return db.query_one("SELECT * FROM batch_members WHERE task_id = ?", {id}); });
  }
  void other_starts(int n, double at, const std::string& channel = "UC1") {
    store_.transact([&](Connection& db) {
      for (int i = 0; i < n; ++i)
        db.execute("INSERT INTO starts VALUES (?, ?, ?, ?)", {"other" + std::to_string(i), channel, at + i, at + i});
    });
  }

  vu::testing::TempDir tmp_;
  vu::testing::FakeClock clock_;
  store::TaskStore store_;
  config::ConfigStore config_;
  Scheduler scheduler_;
  double created_ = 1000;
};

}  // namespace vu::scheduler
