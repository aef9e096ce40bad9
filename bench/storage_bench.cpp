// The storage report and an automatic cleanup with nothing to delete over
// 10,000 staging copies referenced by 10,000 tasks (all still queued, so all
// protected) plus 500 finished watch-folder groups (not yet confirmed
// processed, so protected too), and 20,000 events.
//
//   storage_bench [copies (default 10000)] [groups (default 500)] [directory (default /tmp)]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "crypto/random.h"
#include "crypto/sha256.h"
#include "storage/storage_manager.h"
#include "store/task_store.h"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  using vu::text::Json;
  // Positional arguments: copies, groups, then the parent directory, each with its default when
  // absent.
  const int copies = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int groups = argc > 2 ? std::atoi(argv[2]) : 500;
  const fs::path dir = fs::path(argc > 3 ? argv[3] : "/tmp") / "uplinker-storage-bench";
  fs::remove_all(dir);
  const fs::path home = dir / "home", root = dir / "watch";
  vu::store::TaskStore store(home);
  fs::create_directories(home / "staging");
  store.transact([&](vu::store::Connection& db) {
    for (int i = 0; i < copies; ++i) {
      // Each staging file is named by the sha256 hex of its own content "copy i", so name and
      // content agree.
      const std::string sha = vu::crypto::sha256_hex("copy " + std::to_string(i));
      std::ofstream(home / "staging" / sha) << "copy " << i;
      const std::string id = vu::crypto::random_uuid_hex();
      db.execute("INSERT INTO videos (id, sha256, size) VALUES (?, ?, 8)", {id, sha});
      // State is left at the table's default, and every target points at its own staging copy
      // through a video whose sha256 matches that file's name.
      db.execute("INSERT INTO targets (id, video_ref, account, channel_id, path, metadata, created_at, updated_at, "
                 "snapshot_sig) VALUES (?, ?, 'main', 'UC1', '/v.mp4', '{\"title\": \"T\", \"captions\": []}', 1, 1, "
                 "'sig')",
                 {id, id});
    }
    // Each group gets a folder under done/ holding one clip, a target in state done, and an intake
    // row in state archived_done linked to that target.
    for (int i = 0; i < groups; ++i) {
      const std::string intake = vu::crypto::random_uuid_hex(), task = vu::crypto::random_uuid_hex();
      const fs::path folder = root / "done" / intake;
      fs::create_directories(folder);
      std::ofstream(folder / "clip.mp4") << "group " << i;
      db.execute("INSERT INTO videos (id, sha256, size) VALUES (?, ?, 8)",
                 {task, vu::crypto::sha256_hex("group " + std::to_string(i))});
      db.execute("INSERT INTO targets (id, video_ref, account, channel_id, path, metadata, created_at, updated_at, "
                 "state, intake_id) VALUES (?, ?, 'main', 'UC1', ?, '{\"captions\": []}', 1, 1, 'done', ?)",
                 {task, task, (folder / "clip.mp4").string(), intake});
      // The intake row is inserted without column names, so the values must follow the intakes
      // table's column order.
      db.execute("INSERT INTO intakes VALUES (?, ?, 'main', 'clip.mp4', '[\"clip.mp4\"]', '{}', ?, ?, "
                 "'archived_done', ?, NULL, NULL)",
                 {intake, root.string(), (root / "uploading" / intake).string(), folder.string(), task});
    }
    // All 20,000 events share created_at 1, kind probe and no task.
    for (int i = 0; i < 20000; ++i)
      db.execute("INSERT INTO events (created_at, kind, task_id, detail) VALUES (1, 'probe', NULL, '{}')");
  });
  const vu::storage::StorageManager manager({store, home / "worker.lock", vu::platform::system_clock()});

  // Runs a call five times, sorts the times and returns the middle one, times[2], together with
  // the result of the fifth call.
  auto median = [](auto&& run) {
    double times[5];
    Json last;
    for (double& t : times) {
      const auto start = std::chrono::steady_clock::now();
      last = run();
      t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    std::sort(std::begin(times), std::end(times));
    return std::pair{times[2], last};
  };
  const auto [status_time, status] = median([&] { return manager.status(); });
  // maintain() is timed after status(); with nothing deletable, each of its five runs sees the
  // same data.
  const auto [maintain_time, result] = median([&] { return manager.maintain(); });
  // The number of file entries and the reclaimable bytes come from the fifth status() result.
  std::printf("entries %zu (reclaimable %s bytes); status(): median %.3f s of 5\n", status["files"].size(),
              status["summary"]["reclaimable_bytes"].dump().c_str(), status_time);
  std::printf("maintain(): median %.3f s of 5, deleted %s\n", maintain_time, result["deleted"].dump().c_str());
  fs::remove_all(dir);
  return 0;
}
