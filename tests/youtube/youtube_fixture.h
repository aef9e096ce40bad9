/*
 * A gtest fixture on the fake Google server that registers alice with channel UCalice, starts the
 * server and commits an hour-long login as account "main" before each test. A test calls add_task
 * to write a random clip and queue it, then builds a YouTubeApi with api() and hands checkpoint()
 * to the code under test. Each checkpoint writes its fields to the store, copies them into task_
 * and records them in checkpoints_. Both depend on task_, so add_task must run first, and only the
 * latest task is tracked.
 */
#pragma once
// A task store, an authorised account and the fake Google server, for the
// tests of the YouTube integration.

#include <gtest/gtest.h>

#include <random>

#include "auth/auth_store.h"
#include "errors/errors.h"
#include "support/fake_google_test.h"
#include "youtube/youtube_api.h"

namespace vu::youtube::testing_support {

using text::Json;
namespace fs = std::filesystem;

class YouTubeTest : public vu::testing::FakeGoogleTest {
 protected:
  YouTubeTest() : store_(home_), auth_(home_) {
    google_.add_user("alice", {{"UCalice", "Alice"}});
    google_.start();
    const auto creds = auth::OAuthCredentials::from_json(google_.issue_credentials("alice", 3600));
    auth_.commit_login("main", creds, "UCalice", "Alice", std::nullopt);
  }

  // A queued task for `bytes` of random content, with `fields` of its
  // metadata (thumbnail, playlist_id, publish_at...).
  std::string add_task(std::size_t bytes, const Json& fields = Json::object()) {
    std::string content(bytes, '\0');
    // The seed mixes the size with a running task count, so two clips of equal size still get
    // different bytes, and each run repeats the same bytes.
    std::mt19937 random(static_cast<unsigned>(bytes) + static_cast<unsigned>(++tasks_) * 7919u);
    for (auto& c : content) c = static_cast<char>(random());
    const auto path = tmp_ / ("clip" + std::to_string(tasks_) + ".mp4");
    vu::testing::write_file(path, content);
    video::VideoSpec spec;
    spec.path = path.string();
    spec.tags = Json::array({"travel"});
    // Only these four keys reach the spec; any other key in fields is ignored.
    for (const auto& item : fields.items()) {
      if (item.key() == "thumbnail") spec.thumbnail = item.value();
      if (item.key() == "playlist_id") spec.playlist_id = item.value();
      if (item.key() == "publish_at") spec.publish_at = item.value();
      if (item.key() == "captions") spec.captions = item.value();
    }
    task_ = store_.enqueue(spec, "main", "UCalice");
    return task_["id"].get<std::string>();
  }
  // Each call builds a new api with its own QuotaLedger over home_.
  YouTubeApi api() { return YouTubeApi(auth_.credentials("main"), http_, QuotaLedger(home_), "main"); }
  service::Checkpoint checkpoint() {
    return [this](const Json& fields) {
      store_.update(task_["id"].get<std::string>(), fields);
      // Keeps task_ in step with the store, so later checkpoints and assertions see the update
      // without reading the store again.
      for (const auto& item : fields.items()) task_[item.key()] = item.value();
      checkpoints_.push_back(fields);
    };
  }

  store::TaskStore store_;
  auth::AuthStore auth_;
  store::TaskRecord task_;
  std::vector<Json> checkpoints_;
  int tasks_ = 0;
};

}  // namespace vu::youtube::testing_support
