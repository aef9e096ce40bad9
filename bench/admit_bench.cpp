// A worker-pass-like loop: admit() once for each of 10,000 queued tasks of
// one channel in slots mode, with one slot open and a capacity of 3.
//
//   admit_bench [tasks (default 10000)] [directory (default /tmp)]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "config/config_store.h"
#include "crypto/random.h"
#include "scheduler/scheduler.h"
#include "store/task_store.h"

// Builds a scratch store and config, queues `count` tasks for one channel, then times admit() on
// every due task against a frozen clock and exits 0 only if exactly three were admitted.
int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  using vu::text::Json;
  const int count = argc > 1 ? std::atoi(argv[1]) : 10000;
  const fs::path home = fs::path(argc > 2 ? argv[2] : "/tmp") / "uplinker-admit-bench";
  // Clearing the directory first keeps rows or config from an earlier run out of this one.
  fs::remove_all(home);

  vu::store::TaskStore store(home);
  vu::config::ConfigStore config(home);
  Json doc = vu::config::default_config();
  // One 10:00 slot with a count of 3; the final exit status checks for exactly that many
  // admissions, however many tasks are queued.
  doc["channels"]["main"] = {{"timezone", "UTC"}, {"slots", {"10:00"}}, {"slot_counts", {{"10:00", 3}}},
                             {"rolling_limit", 100}};
  config.save(doc);
  // 10:05 UTC on 2026-12-16: the 10:00 slot is open.
  const double now = 1797415500;
  // A clock pinned to one instant keeps the slot open for the whole loop, so the outcome doesn't
  // depend on when the benchmark is run.
  struct Fixed : vu::platform::Clock {
    double at;
    double now() const override { return at; }
  } clock;
  clock.at = now;

  std::vector<std::string> ids;
  store.transact([&](vu::store::Connection& db) {
    for (int i = 0; i < count; ++i) {
      const std::string id = vu::crypto::random_uuid_hex();
      ids.push_back(id);
      // The random id serves as the video's id and as its sha256 value, and the target reuses it
      // as both its own id and its video_ref.
      db.execute("INSERT INTO videos (id, sha256, size) VALUES (?, ?, 1)", {id, id});
      db.execute("INSERT INTO targets (id, video_ref, account, channel_id, path, metadata, created_at, updated_at) "
                 "VALUES (?, ?, 'main', 'UC1', '/v.mp4', '{\"captions\": []}', ?, ?)",
                 {id, id, 1000.0 + i, 1000.0 + i});
    }
  });

  vu::scheduler::Scheduler scheduler(store, config, clock);
  // Due tasks are read once before the timer starts, so only the admit() calls are timed.
  const auto due = store.due();
  int admitted = 0;
  const auto start = std::chrono::steady_clock::now();
  std::vector<double> each;
  // As a worker pass does: one reading connection for the pass.
  vu::store::Connection reader(store.db());
  for (const auto& task : due) {
    const auto t0 = std::chrono::steady_clock::now();
    admitted += scheduler.admit(task, true, &reader) ? 1 : 0;
    each.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  if (std::getenv("ADMIT_BENCH_DETAIL"))
    for (std::size_t i = 0; i < each.size(); i += each.size() / 10) std::printf("admit %zu: %.6f s\n", i, each[i]);
  // Measured from before the loop to here, so this total also includes the detail printing when it
  // is enabled.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  fs::remove_all(home);
  std::printf("tasks: %d, admitted: %d\n", count, admitted);
  std::printf("admit loop: %.3f s\n", seconds);
  // Fewer than three queued tasks also fail this check.
  return admitted == 3 ? 0 : 1;
}
