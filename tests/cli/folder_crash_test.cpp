// The watch-folder workflow as real `uplinker scan` processes run it: two
// started together, and many killed at random moments while they claim and
// archive. Afterwards every video has exactly one task and every file is in
// exactly one place.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <map>
#include <random>
#include <thread>

#include "files/private_files.h"
#include "store/task_store.h"
#include "support/test_support.h"
#include "text/json_text.h"

namespace vu::cli {
namespace {

namespace fs = std::filesystem;
using text::Json;

class FolderProcesses : public ::testing::Test {
 protected:
  FolderProcesses() : dir_(fs::canonical(tmp_.path())), home_(dir_ / "home"), root_(dir_ / "watch") {
    files::private_dir(home_ / "tokens");
    files::atomic_json(home_ / "tokens/youtube_main.json",
                       {{"schema", 1}, {"channel_id", "UC1"}, {"channel_title", "T"},
                        {"revision", "0123456789abcdef0123456789abcdef"},
                        {"credentials", {{"token", "t"}, {"refresh_token", "r"}}}});
    Json policy = {{"enabled", true},       {"timezone", "America/Los_Angeles"}, {"slots", {"10:00"}},
                   {"rolling_limit", 8},    {"grace_minutes", 45},               {"mode", "slots"},
                   {"daily_target", 3},     {"slot_counts", Json::object()}};
    files::atomic_json(home_ / "config.json",
                       {{"schema", 1},
                        {"automation_enabled", false},
                        {"channels", {{"main", policy}}},
                        {"watches", Json::array({{{"id", "w1"},
                                                  {"root", root_.string()},
                                                  {"account", "main"},
                                                  {"enabled", true},
                                                  {"stable_seconds", 1},
                                                  {"require_metadata", false},
                                                  {"defaults", {{"made_for_kids", false}}}}})},
                        {"retention_days", 30}});
    fs::create_directories(root_ / "inbox");
  }

  std::vector<std::string> env() const { return {"VU_HOME=" + home_.string(), "VU_NOTIFY_MACOS=0", "VU_NOTIFY_DESKTOP=0"}; }
  std::string binary() const { return vu::testing::build_dir() + "/uplinker"; }
  vu::testing::ProgramRun scan() { return vu::testing::run_program(binary(), {"scan"}, env()); }

  // `groups` videos, each with a sidecar and a cover, all distinct content.
  std::vector<std::string> drop_groups(int groups) {
    std::vector<std::string> all;
    for (int i = 0; i < groups; ++i) {
      const std::string stem = "clip" + std::to_string(i);
      vu::testing::write_file(root_ / "inbox" / (stem + ".mp4"), "video " + std::to_string(i));
      vu::testing::write_file(root_ / "inbox" / (stem + ".json"), R"({"title": "T"})");
      vu::testing::write_file(root_ / "inbox" / (stem + ".jpg"), "jpg");
      for (const char* suffix : {".mp4", ".json", ".jpg"}) all.push_back(stem + suffix);
    }
    return all;
  }

  // Kills `rounds` scans at random moments, then lets one finish; how many
  // kills left a journal row half done.
  std::size_t kill_scans(int rounds, unsigned seed, int max_delay_ms) {
    std::size_t interrupted = 0;
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> delay(0, max_delay_ms);
    for (int round = 0; round < rounds; ++round) {
      const int pid = vu::testing::spawn_program(binary(), {"scan"}, env());
      std::this_thread::sleep_for(std::chrono::milliseconds(delay(random)));
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      // How often a kill left a journal row half done (for the record).
      interrupted += query("SELECT id FROM intakes WHERE state IN ('claiming', 'archiving')").size();
    }
    std::cout << "[ kills    ] " << rounds << " scans killed within " << max_delay_ms << " ms; " << interrupted
              << " left a journal row half done" << std::endl;
    const auto last = scan();
    EXPECT_EQ(last.status, 0) << last.out << last.err;
    return interrupted;
  }

  std::vector<Json> query(const std::string& sql) {
    return store::TaskStore(home_).transact([&](store::Connection& db) { return db.query(sql); });
  }

  // Every file in exactly one place, every intake whole in its folder, one
  // task per video.
  void expect_every_file_once(const std::vector<std::string>& all, const std::string& state) {
    std::map<std::string, int> seen;
    for (const auto& entry : fs::recursive_directory_iterator(root_))
      if (entry.is_regular_file()) ++seen[entry.path().filename().string()];
    for (const auto& name : all) EXPECT_EQ(seen[name], 1) << name;
    EXPECT_EQ(seen.size(), all.size());
    const auto intakes = query("SELECT * FROM intakes");
    EXPECT_EQ(intakes.size(), all.size() / 3);
    for (const auto& intake : intakes) {
      EXPECT_EQ(intake["state"], state) << intake.dump();
      for (const auto& name : text::parse_json(intake["files"].get<std::string>()))
        EXPECT_TRUE(fs::exists(fs::path(intake["current_dir"].get<std::string>()) / name.get<std::string>()))
            << intake.dump();
    }
    EXPECT_EQ(query("SELECT id FROM targets").size(), all.size() / 3);
    EXPECT_EQ(query("SELECT id FROM targets WHERE intake_id IS NULL OR intake_id NOT IN (SELECT id FROM intakes)").size(),
              0u);
    const auto check = vu::testing::run_program("/usr/bin/sqlite3", {(home_ / "uplinker.sqlite3").string(),
                                                                      "PRAGMA integrity_check"}, {});
    EXPECT_EQ(check.out, "ok\n");
  }

  vu::testing::TempDir tmp_;
  fs::path dir_, home_, root_;
};

TEST_F(FolderProcesses, TwoScansStartedTogetherClaimOnce) {
  const auto all = drop_groups(4);
  ASSERT_EQ(scan().status, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  int busy = 0;
  for (int round = 0; round < 3; ++round) {
    const int first = vu::testing::spawn_program(binary(), {"scan"}, env());
    const int second = vu::testing::spawn_program(binary(), {"scan"}, env());
    for (int pid : {first, second}) {
      int status = 0;
      ::waitpid(pid, &status, 0);
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_TRUE(WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 2);  // 2: the other one held the lock
      busy += WEXITSTATUS(status) == 2;
    }
  }
  std::cout << "[ overlap  ] " << busy << " of 6 scans found the other one working" << std::endl;
  expect_every_file_once(all, "active");
}

TEST_F(FolderProcesses, ScansKilledAtRandomMomentsLoseNothing) {
  const auto all = drop_groups(60);
  // The kills spread over about the time a scan needs to start and observe
  // the inbox (measured here, so that a slower build is hit in the middle of
  // its work too): each killed scan claims or archives a few groups at most.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(scan().status, 0);  // observes
  const int span = std::max<int>(
      60, static_cast<int>(
              std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count()));
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  std::size_t half_done = kill_scans(40, 1234, span * 3 / 2);
  expect_every_file_once(all, "active");

  // Every task done: the archive passes of killed scans move the folders.
  store::TaskStore store(home_);
  for (const auto& task : query("SELECT id FROM targets")) store.update(task["id"].get<std::string>(), {{"state", "done"}});
  half_done += kill_scans(40, 99, span);
  expect_every_file_once(all, "archived_done");
  // Some kills did land in the middle of the journal's work (each phase
  // leaves one to seven such rows in a run here).
  EXPECT_GT(half_done, 0u);
  for (const auto& intake : query("SELECT id, current_dir FROM intakes"))
    EXPECT_EQ(intake["current_dir"], (root_ / "done" / intake["id"].get<std::string>()).string());
}

}  // namespace
}  // namespace vu::cli
