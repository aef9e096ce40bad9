// Times list_tasks("all") and due() over 10,000 tasks, and checks that both
// give what reading each task with get() gives.
//
//   queue_bench [tasks (default 10000)] [directory (default /tmp)]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "crypto/random.h"
#include "store/task_store.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  const int count = argc > 1 ? std::atoi(argv[1]) : 10000;
  const fs::path home = fs::path(argc > 2 ? argv[2] : "/tmp") / "uplinker-queue-bench";
  fs::remove_all(home);
  vu::store::TaskStore store(home);
  // All rows go in through one transact() call, so the setup isn't dominated by a commit per row.
  store.transact([&](vu::store::Connection& db) {
    // Every target gets the same full metadata document, so the listing and due queries parse
    // realistic, sizeable JSON for each row.
    const std::string meta =
        R"({"captions": [], "path": "/videos/clip.mp4", "default_language": "zh", "default_audio_language": "zh", )"
        R"("title": "clip", "description": "", "tags": [], "category_id": "22", "thumbnail": null, )"
        R"("thumbnail_sha256": null, "playlist_id": null, "publish_at": null, "made_for_kids": false, )"
        R"("contains_synthetic_media": false, "mime": "video/mp4"})";
    for (int i = 0; i < count; ++i) {
      const std::string video = vu::crypto::random_uuid_hex();
      // The sha256 column holds the video id twice, and sizes run 1000, 1001, … so that each row
      // differs.
      db.execute("INSERT INTO videos (id, sha256, size) VALUES (?, ?, ?)", {video, video + video, 1000 + i});
      // Priority cycles 0, 1, 2 and state alternates, even i being "retry" and odd i "queued", so
      // both states and every priority are present.
      db.execute("INSERT INTO targets (id, video_ref, account, channel_id, path, metadata, created_at, updated_at, "
                 "priority, state) VALUES (?, ?, 'main', 'UC1', '/videos/clip.mp4', ?, ?, ?, ?, ?)",
                 {vu::crypto::random_uuid_hex(), video, meta, 1000.0 + i, 1000.0 + i, i % 3,
                  i % 2 ? "queued" : "retry"});
    }
  });

  auto start = std::chrono::steady_clock::now();
  const auto listed = store.list_tasks("all");
  const double list_time = seconds_since(start);
  start = std::chrono::steady_clock::now();
  const auto due = store.due();
  const double due_time = seconds_since(start);

  // Both queries must return every inserted task; the loop below then stops at the first entry
  // that differs.
  bool same = listed.size() == static_cast<std::size_t>(count) && due.size() == static_cast<std::size_t>(count);
  for (std::size_t i = 0; same && i < listed.size(); ++i) {
    // Listed entries are compared with the public form of get(), due entries with get() itself, so
    // due() must return the full task while list_tasks returns the public one.
    same = listed[i] == vu::store::public_task(store.get(listed[i]["id"].get<std::string>())) &&
           due[i] == store.get(due[i]["id"].get<std::string>());
  }
  fs::remove_all(home);
  std::printf("tasks: %d\n", count);
  std::printf("list_tasks(\"all\") %.3f s\n", list_time);
  std::printf("due()             %.3f s\n", due_time);
  std::printf("same as get(): %s\n", same ? "yes" : "NO");
  return same ? 0 : 1;
}
