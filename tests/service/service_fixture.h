/*
 * Builds an UplinkerService over a fresh temporary directory for each test, with every platform
 * call routed through RecordingAdapter into one Script the test can rewrite, a single recording
 * alert channel and a FakeClock. Every adapter the service creates shares the fixture's one
 * Script, so calls, adapters and closed add up across all adapters of a test, and equal adapters
 * and closed counts show that each adapter was closed. Tasks are added straight through the store,
 * and authorize writes a token file so that service-level enqueue accepts that account. Tests then
 * drive the service and read back the store, its events, the call log and alerts_.
 */
#pragma once
// A service on a temporary data directory with a recording adapter (the
// protocol is the seam), a recording alert channel and a clock the test
// drives.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "files/private_files.h"
#include "service/uplinker_service.h"
#include "support/test_support.h"

namespace vu::service::testing_support {

using text::Json;

// What the adapter does; each step may be replaced by a test.
struct Script {
  std::function<void(const std::string&)> ensure_channel = [](const std::string&) {};
  // Default upload: records a session URI, then reports the whole file as sent by checkpointing an
  // offset equal to the task's size, and returns a fixed id. A 7-byte file therefore ends with
  // offset 7.
  std::function<std::string(store::TaskRecord&, const Checkpoint&)> upload = [](store::TaskRecord& task,
                                                                               const Checkpoint& checkpoint) {
    checkpoint({{"session_uri", "https://www.googleapis.com/upload/youtube/v3/videos?upload_id=s1"}});
    checkpoint({{"offset", task["size"]}});
    return std::string("video1");
  };
  std::function<void(store::TaskRecord&, const Checkpoint&)> finalize = [](store::TaskRecord&, const Checkpoint&) {};
  std::function<Json(const std::string&)> get_status = [](const std::string&) { return Json::object(); };
  std::function<Json(const store::TaskRecord&, const std::string&)> verify =
      [](const store::TaskRecord&, const std::string& id) { return Json{{"id", id}}; };
  std::function<void()> close = [] {};
  // Every adapter call appends its name here, followed by a colon and the channel or video id
  // where there is one. Tests compare the whole sequence.
  std::vector<std::string> calls;
  // adapters counts constructions and closed counts close calls, across all adapters of the test.
  // Equal values mean none was left open.
  int adapters = 0;
  int closed = 0;
};

class RecordingAdapter : public Uplinker {
 public:
  // Holds the Script by reference, so a hook replaced after the service is built still takes
  // effect on the next call.
  explicit RecordingAdapter(Script& script) : script_(script) { ++script_.adapters; }
  std::string platform() const override { return "youtube"; }
  void ensure_channel(const std::string& channel) override {
    script_.calls.push_back("ensure_channel:" + channel);
    script_.ensure_channel(channel);
  }
  std::string upload(store::TaskRecord& task, const Checkpoint& checkpoint) override {
    // The call is logged before the hook runs, so it appears in calls even when the hook throws.
    script_.calls.push_back("upload");
    return script_.upload(task, checkpoint);
  }
  void finalize(store::TaskRecord& task, const Checkpoint& checkpoint) override {
    // Logs the id the task holds when finalize starts. An absent video_id is logged as an empty
    // id.
    script_.calls.push_back("finalize:" + task.value("video_id", Json("")).get<std::string>());
    script_.finalize(task, checkpoint);
  }
  Json get_status(const std::string& video_id) override {
    script_.calls.push_back("get_status:" + video_id);
    return script_.get_status(video_id);
  }
  Json verify_video(const store::TaskRecord& task, const std::string& video_id) override {
    script_.calls.push_back("verify:" + video_id);
    return script_.verify(task, video_id);
  }
  void close() override {
    // Counted and logged before the hook runs, so a close hook that throws still counts as closed.
    ++script_.closed;
    script_.calls.push_back("close");
    script_.close();
  }

 private:
  Script& script_;
};

// 2026-12-16T12:00:00Z
inline constexpr double kNow = 1797422400;

class ServiceTest : public ::testing::Test {
 protected:
  // max_attempts defaults to 8. A subclass can pass a lower value to reach the retry limit
  // quickly.
  explicit ServiceTest(int max_attempts = 8) : clock_(kNow) {
    // dir_ is the resolved form of the temporary path, and every other path in the tests is built
    // from it.
    dir_ = std::filesystem::canonical(tmp_.path());
    std::filesystem::create_directory(dir_ / "videos");
    ServiceOptions options;
    options.home = dir_ / "home";
    options.max_attempts = max_attempts;
    options.clock = &clock_;
    // The factory ignores its platform argument and gives every adapter the same Script.
    options.adapter_factory = [this](const std::string&) { return std::make_unique<RecordingAdapter>(script_); };
    // The only alert channel. It records title and body joined by a bar, or throws a runtime_error
    // or Interrupted when the matching flag is set, with the runtime_error checked first.
    options.notifier_channels = notify::Channels{{"memo", [this](const std::string& title, const std::string& body) {
                                                   if (notifier_throws_) throw std::runtime_error("notifier down");
                                                   if (notifier_interrupted_) throw errors::Interrupted();
                                                   alerts_.push_back(title + "|" + body);
                                                   return true;
                                                 }}};
    service_ = std::make_unique<UplinkerService>(options);
  }

  // A queued task for new content, through the store (no account needed).
  std::string add_task(const std::string& content, const std::string& title = "") {
    // Each call writes a new file, v1.mp4, v2.mp4 and so on, and moves the clock forward one
    // second. After the first call, now is kNow + 1. The task is enqueued for account main and
    // channel UC1.
    const auto path = dir_ / "videos" / ("v" + std::to_string(++videos_) + ".mp4");
    vu::testing::write_file(path, content);
    video::VideoSpec spec;
    spec.path = path.string();
    if (!title.empty()) spec.title = title;
    clock_.advance(1);
    return store().enqueue(spec, "main", "UC1")["id"].get<std::string>();
  }
  // An authorised token record for `account` bound to `channel`.
  void authorize(const std::string& account, const std::string& channel) {
    // The token file is named after the platform and the account under home/tokens, and binds the
    // account to channel.
    files::atomic_json(dir_ / "home/tokens" / ("youtube_" + account + ".json"),
                       {{"schema", 1}, {"channel_id", channel}, {"channel_title", "T"},
                        {"revision", "0123456789abcdef0123456789abcdef"},
                        {"credentials", {{"token", "t"}, {"refresh_token", "r"}}}});
  }

  const store::TaskStore& store() const { return service_->store(); }
  UplinkerService& service() { return *service_; }
  Json task(const std::string& id) { return store().get(id); }
  // Searches only what events(500) returns, keeping those whose kind matches.
  std::vector<Json> events_of(const std::string& kind) {
    std::vector<Json> out;
    for (const auto& e : store().events(500))
      if (e["kind"] == kind) out.push_back(e);
    return out;
  }

  vu::testing::TempDir tmp_;
  std::filesystem::path dir_;
  vu::testing::FakeClock clock_;
  Script script_;
  // Each alert sent, as title|body, in the order sent.
  std::vector<std::string> alerts_;
  bool notifier_throws_ = false;
  bool notifier_interrupted_ = false;  // Ctrl-C arrives while an alert is sent
  std::unique_ptr<UplinkerService> service_;
  // Numbers the video files written by add_task.
  int videos_ = 0;
};

using vu::testing::message_of;

}  // namespace vu::service::testing_support
