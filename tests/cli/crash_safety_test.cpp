// The worker process killed at the dangerous moments of an upload; the
// next runs must settle the task without a duplicate on YouTube.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <iostream>
#include <map>
#include <random>
#include <thread>

#include "auth/auth_store.h"
#include "store/task_store.h"
#include "support/fake_google.h"
#include "support/test_support.h"
#include "text/json_text.h"

namespace vu::cli {
namespace {

namespace fs = std::filesystem;
using text::Json;
using Hold = vu::testing::FakeGoogle::Hold;

using vu::testing::build_dir;

// Where the worker dies: while the fake holds the `nth` request for `key`
// (before or after its effect), or, without a key, `after_ms` after it
// started, wherever it is then.
struct KillPoint {
  std::string key;
  int nth = 0;
  Hold when = Hold::before_effect;
  std::string expected = "";  // the settled state, when it is known in advance
  int after_ms = 0;
};

std::string describe(const KillPoint& point) {
  if (point.key.empty()) return "killed after " + std::to_string(point.after_ms) + " ms";
  return point.key + " #" + std::to_string(point.nth) +
         (point.when == Hold::before_effect ? " before effect" : " after effect");
}

// One run: a task with a playlist and two captions, the worker killed at
// `point`, then `work` again until the task settles. Returns the state the
// killed pass left ("" when the pass ended before the kill).
std::string crash_and_settle(const KillPoint& point, unsigned seed) {
  SCOPED_TRACE(describe(point));
  vu::testing::TempDir tmp;
  const fs::path dir = fs::canonical(tmp.path());
  const fs::path home = dir / "home";
  vu::testing::FakeGoogle google(dir);
  google.add_user("alice", {{"UCalice", "Alice"}});
  google.add_playlist("PL1", "UCalice");
  google.start();
  {
    auth::AuthStore auth(home);
    auth.commit_login("main", auth::OAuthCredentials::from_json(google.issue_credentials("alice", 3600)), "UCalice",
                      "Alice", std::nullopt);
  }
  // Two transfer requests at the default chunk size of 8 MiB.
  std::string content(8 * 1024 * 1024 + 4096, '\0');
  std::mt19937 random(seed);
  for (auto& c : content) c = static_cast<char>(random());
  vu::testing::write_file(dir / "clip.mp4", content);
  vu::testing::write_file(dir / "en.srt", "1\n00:00:01,000 --> 00:00:02,000\nHi\n");
  vu::testing::write_file(dir / "fr.srt", "1\n00:00:01,000 --> 00:00:02,000\nSalut\n");
  video::VideoSpec spec;
  spec.path = (dir / "clip.mp4").string();
  spec.playlist_id = "PL1";
  spec.captions = Json::array({{{"path", (dir / "en.srt").string()}, {"language", "en"}},
                               {{"path", (dir / "fr.srt").string()}, {"language", "fr"}}});
  const std::string id = store::TaskStore(home).enqueue(spec, "main", "UCalice")["id"].get<std::string>();

  const std::vector<std::string> env = {"VU_HOME=" + home.string(), "HOME=" + dir.string(),
                                        "VU_CONNECT_TO=" + google.connect_to(),
                                        "VU_CA_FILE=" + google.ca_file().string(), "VU_NOTIFY_MACOS=0", "VU_NOTIFY_DESKTOP=0"};
  const std::string uplinker = build_dir() + "/uplinker";
  std::string killed_state = "killed";
  if (!point.key.empty()) {
    google.hold(point.key, point.nth, point.when);
    const int pid = vu::testing::spawn_program(uplinker, {"work"}, env);
    const bool held = google.wait_until_held(20);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    google.release();
    EXPECT_TRUE(held) << "the worker never reached the kill point";
    if (!held) return "";
  } else {
    const int pid = vu::testing::spawn_program(uplinker, {"work"}, env);
    std::this_thread::sleep_for(std::chrono::milliseconds(point.after_ms));
    ::kill(pid, SIGKILL);  // a no-op when the pass already ended
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFSIGNALED(status)) killed_state.clear();
  }

  if (!killed_state.empty()) killed_state = store::TaskStore(home).get(id)["state"].get<std::string>();
  std::string state;
  for (int run = 0; run < 8; ++run) {
    store::TaskStore store(home);
    store.update(id, {{"next_attempt", 0}});  // time passes
    vu::testing::run_program(uplinker, {"work"}, env);
    state = store.get(id)["state"].get<std::string>();
    if (state != "retry" && state != "uploading" && state != "queued") break;
  }
  const auto task = store::TaskStore(home).get(id);
  if (!point.expected.empty()) {
    EXPECT_EQ(state, point.expected);
  }
  const auto videos = google.videos();
  EXPECT_LE(videos.size(), 1u) << "duplicate video";
  EXPECT_LE(google.playlist_items("PL1").size(), 1u);
  if (state == "done") {
    EXPECT_EQ(videos.size(), 1u);
    if (videos.empty()) return killed_state;
    const std::string video = videos.begin()->first;
    EXPECT_EQ(task["video_id"], video);
    EXPECT_EQ(google.video_sha256(video), task["sha256"]);
    EXPECT_EQ(google.playlist_items("PL1").size(), 1u);
    EXPECT_EQ(google.captions(video).size(), 2u);
  } else {
    // What cannot be proven stops for a person.
    EXPECT_EQ(state, "uncertain") << task["error_code"];
    if (!videos.empty()) {
      EXPECT_LE(google.captions(videos.begin()->first).size(), 2u);
    }
  }
  return killed_state;
}

TEST(CrashSafety, KilledAtEveryDangerousMoment) {
  const std::vector<KillPoint> points = {
      // Session made, its address never stored: a new session, one video.
      {"POST /upload/youtube/v3/videos", 1, Hold::after_effect, "done"},
      // In the middle of a chunk, and a chunk stored with its answer lost.
      {"PUT /upload/youtube/v3/videos", 1, Hold::before_effect, "done"},
      {"PUT /upload/youtube/v3/videos", 1, Hold::after_effect, "done"},
      // Final chunk: the video exists but the answer was lost.
      {"PUT /upload/youtube/v3/videos", 2, Hold::after_effect, "done"},
      // Playlist item and caption inserted, answers lost: found, not repeated.
      {"POST /youtube/v3/playlistItems", 1, Hold::after_effect, "done"},
      {"POST /upload/youtube/v3/captions", 1, Hold::after_effect, "done"},
      // Marked in flight but never sent: cannot be proven, a person decides.
      {"POST /youtube/v3/playlistItems", 1, Hold::before_effect, "uncertain"},
      {"POST /upload/youtube/v3/captions", 2, Hold::before_effect, "uncertain"},
  };
  unsigned seed = 1;
  for (const auto& point : points) crash_and_settle(point, seed++);
}

TEST(CrashSafety, RandomKillPoints) {
  std::mt19937 random(20261216);
  const std::vector<std::string> keys = {"PUT /upload/youtube/v3/videos", "POST /youtube/v3/playlistItems",
                                         "POST /upload/youtube/v3/captions"};
  for (int i = 0; i < 16; ++i) {
    const std::string key = keys[random() % keys.size()];
    const int most = key.rfind("PUT", 0) == 0 || key.find("captions") != std::string::npos ? 2 : 1;
    crash_and_settle({key, 1 + static_cast<int>(random() % most),
                      random() % 2 ? Hold::after_effect : Hold::before_effect},
                     100 + i);
  }
}

// Killed after a random delay, wherever the pass is then: inside a SQLite
// write, between a request and its checkpoint, mid-transfer. A whole pass of
// this task takes about 100 ms in the release build, so the delays spread
// over all of it (a slower build is killed earlier in its pass).
TEST(CrashSafety, KilledAtRandomMoments) {
  std::mt19937 random(1216);
  std::map<std::string, int> left;  // what the killed passes left behind
  for (int i = 0; i < 40; ++i) {
    KillPoint point;
    point.after_ms = static_cast<int>(random() % 130);
    ++left[crash_and_settle(point, 200 + static_cast<unsigned>(i))];
  }
  std::string summary;
  for (const auto& [state, count] : left) summary += (state.empty() ? "ended first" : state) + ": " + std::to_string(count) + "; ";
  RecordProperty("killed_passes", summary);
  std::cout << "killed passes left: " << summary << std::endl;
}

}  // namespace
}  // namespace vu::cli
