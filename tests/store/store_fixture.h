#pragma once
// A task store in a temporary data directory, with a clock the test drives
// and helpers that make real videos and tasks.

#include <gtest/gtest.h>

#include <string>

#include "store/task_store.h"
#include "support/test_support.h"

namespace vu::store::testing_support {

// 2026-12-16T12:00:00Z
inline constexpr double kNow = 1797422400;

class StoreTest : public ::testing::Test {
 protected:
  StoreTest() : clock_(kNow) {
    dir_ = std::filesystem::canonical(tmp_.path());
    home_ = dir_ / "home";
    std::filesystem::create_directory(dir_ / "videos");
  }

  TaskStore& store() {
    if (!store_) store_ = std::make_unique<TaskStore>(home_, clock_);
    return *store_;
  }

  // A video file with the given content under dir_/videos.
  std::filesystem::path video(const std::string& name, const std::string& content) {
    auto path = dir_ / "videos" / name;
    vu::testing::write_file(path, content);
    return path;
  }

  video::VideoSpec spec_for(const std::filesystem::path& path) {
    video::VideoSpec spec;
    spec.path = path.string();
    return spec;
  }

  // A queued task for new content.
  TaskRecord task(const std::string& content, const std::string& channel = "UC1") {
    return store().enqueue(spec_for(video("v" + std::to_string(++videos_) + ".mp4", content)), "main", channel);
  }

  std::string id_of(const std::string& content, const std::string& channel = "UC1") {
    return task(content, channel)["id"].get<std::string>();
  }

  int count(const std::string& sql) {
    return store().transact([&](Connection& db) { return db.query_one(sql)["n"].get<int>(); });
  }

  void set(const std::string& id, const text::Json& fields) { store().update(id, fields); }

  vu::testing::TempDir tmp_;
  std::filesystem::path dir_;
  std::filesystem::path home_;
  vu::testing::FakeClock clock_;
  std::unique_ptr<TaskStore> store_;
  int videos_ = 0;
};

inline std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const errors::InvalidInput& e) {
    return e.what();
  } catch (const errors::LocalError& e) {
    return std::string("local: ") + e.what();
  }
  return "";
}

}  // namespace vu::store::testing_support
