// The background supervisor: what runs with automation off and on, a pass
// that stops when automation is switched off, quiet busy ticks, failures
// retried on the next iteration, and a bounded close.

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "folders/folder_fixture.h"
#include "service/runtime.h"

namespace vu::service::testing_support {
namespace {

using folders::testing_support::FolderTest;

class RuntimeTest : public FolderTest {
 protected:
  RuntimeTest() {
    // A plan that admits every due task of these tests at once.
    Json config = service().config().get();
    config["channels"] = {{"main", {{"mode", "daily"}, {"daily_target", 50}, {"rolling_limit", 100}}}};
    service().config().save(config);
  }
  std::shared_ptr<const UplinkerService> shared() {
    return std::shared_ptr<const UplinkerService>(service_.get(), [](const UplinkerService*) {});
  }
  RuntimeTiming quick() {
    RuntimeTiming timing;
    timing.wait = 0.02;
    return timing;
  }
  void automation(bool on) { service().config().set_automation(on); }
  // A done task whose processing status is still unknown, for the poll.
  std::string done_task() {
    const std::string id = add_task("done content");
    store().update(id, {{"state", "done"}, {"video_id", "v-done"}, {"remote_state", "unknown"}});
    return id;
  }
  // A leftover temporary file that storage maintenance deletes.
  fs::path stale_temporary() {
    const fs::path path = dir_ / "home/.write-stale";
    vu::testing::write_file(path, "x");
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(clock_.now() - 7200);
    times[0].tv_nsec = times[1].tv_nsec = 0;
    EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    return path;
  }
  int count(const std::string& call) {
    return static_cast<int>(std::count(script_.calls.begin(), script_.calls.end(), call));
  }
  template <typename Condition>
  bool eventually(Condition condition) {
    for (int i = 0; i < 500; ++i) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
  }
};

TEST_F(RuntimeTest, AutomationOffKeepsStorageAndRemoteStatusButTakesNothingIn) {
  automation(false);
  const std::string queued = add_task("queued content");
  done_task();
  const fs::path stale = stale_temporary();
  drop("clip.mp4");
  Runtime runtime(shared(), quick());
  runtime.start();
  ASSERT_TRUE(eventually([&] { return !fs::exists(stale); }));
  ASSERT_TRUE(runtime.close());
  EXPECT_EQ(count("get_status:v-done"), 1);  // polled in the first iteration
  EXPECT_EQ(count("upload"), 0);
  EXPECT_TRUE(intakes().empty());
  EXPECT_EQ(task(queued)["state"], "queued");
  EXPECT_FALSE(runtime.last_tick());
  EXPECT_FALSE(runtime.last_error());
}

TEST_F(RuntimeTest, AutomationOnScansWorksAndArchives) {
  automation(true);
  drop("clip.mp4");
  Runtime runtime(shared(), quick());
  runtime.tick();  // the group is seen
  clock_.advance(10);
  runtime.tick();  // claimed, queued and uploaded in the same tick
  ASSERT_EQ(intakes().size(), 1u);
  const std::string task_id = intakes()[0]["task_id"];
  EXPECT_EQ(task(task_id)["state"], "done");
  runtime.tick();
  EXPECT_EQ(intakes()[0]["state"], "archived_done");
  EXPECT_TRUE(fs::exists(root_ / "done" / intakes()[0]["id"].get<std::string>() / "clip.mp4"));
  EXPECT_EQ(runtime.last_tick(), clock_.now());
  EXPECT_EQ(runtime.health(), Json({{"busy", false}, {"last_tick", clock_.now()}, {"error", nullptr}}));
}

TEST_F(RuntimeTest, SwitchingAutomationOffStopsThePassBeforeTheNextTask) {
  automation(true);
  const std::string first = add_task("first");
  const std::string second = add_task("second");
  script_.upload = [this](store::TaskRecord& task, const Checkpoint& checkpoint) {
    automation(false);  // the user flips the switch while this task uploads
    checkpoint({{"offset", task["size"]}});
    return std::string("video-") + task["id"].get<std::string>();
  };
  Runtime runtime(shared(), quick());
  runtime.tick();
  EXPECT_EQ(count("upload"), 1);
  EXPECT_EQ(task(first)["state"], "done");
  EXPECT_EQ(task(second)["state"], "queued");
  // The second task was due all along: the next pass with automation on
  // takes it.
  automation(true);
  runtime.tick();
  EXPECT_EQ(count("upload"), 2);
  EXPECT_EQ(task(second)["state"], "done");
}

TEST_F(RuntimeTest, BusyTicksAreQuietAndOnlyACompleteTickClearsTheError) {
  Runtime runtime(shared(), quick());
  automation(true);
  const std::string config = vu::testing::read_file(dir_ / "home/config.json");
  vu::testing::write_file(dir_ / "home/config.json", "{broken", 0600);
  runtime.tick();
  const auto failed = runtime.last_error();
  ASSERT_TRUE(failed);
  EXPECT_FALSE(runtime.last_tick());
  EXPECT_EQ(events_of("supervisor_error").size(), 1u);

  vu::testing::write_file(dir_ / "home/config.json", config, 0600);
  {
    vu::testing::LockedElsewhere held(dir_ / "home/worker.lock");
    runtime.tick();
  }
  EXPECT_EQ(runtime.last_error(), failed);
  EXPECT_FALSE(runtime.last_tick());
  EXPECT_EQ(events_of("supervisor_error").size(), 1u);
  EXPECT_FALSE(runtime.busy());

  runtime.tick();
  EXPECT_FALSE(runtime.last_error());
  EXPECT_EQ(runtime.last_tick(), clock_.now());
}

TEST_F(RuntimeTest, AFailedIterationIsRetriedOnTheNextOneNotAfterItsInterval) {
  done_task();
  const fs::path stale = stale_temporary();
  const std::string config = vu::testing::read_file(dir_ / "home/config.json");
  vu::testing::write_file(dir_ / "home/config.json", "{broken", 0600);
  RuntimeTiming timing = quick();
  Runtime runtime(shared(), timing);
  runtime.start();
  ASSERT_TRUE(eventually([&] { return runtime.last_error().has_value(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The failing first step skipped the rest: nothing maintained or polled.
  EXPECT_TRUE(fs::exists(stale));
  vu::testing::write_file(dir_ / "home/config.json", config, 0600);
  // The clock stands still: only a retry on the next iteration (not after
  // 60 or 300 seconds) can run them now.
  ASSERT_TRUE(eventually([&] { return !fs::exists(stale); }));
  ASSERT_TRUE(runtime.close());
  EXPECT_EQ(count("get_status:v-done"), 1);
}

TEST_F(RuntimeTest, CloseIsBoundedAndNamesTheThread) {
  {
    Runtime never_started(shared(), quick());
    EXPECT_TRUE(never_started.close());
  }
  RuntimeTiming timing;  // the real 3-second wait: close must cut it short
  Runtime runtime(shared(), timing);
  runtime.start();
  bool named = eventually([] {
    for (const auto& entry : fs::directory_iterator("/proc/self/task"))
      if (vu::testing::read_file(entry.path() / "comm") == "uplinker-superv\n") return true;
    return false;
  });
  EXPECT_TRUE(named);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Inside its 3-second wait: only the stop signal can end it within the
  // 2 seconds close allows.
  EXPECT_TRUE(runtime.close());
}

}  // namespace
}  // namespace vu::service::testing_support
