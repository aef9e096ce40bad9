// The web process under load: `GET /api/state` over a data directory of
// 1,000 tasks (200 with captions) and 200 events, each answer composed
// afresh; then 200 requests for the state over 16 connections while a
// worker pass of the same process uploads a file to the fake Google server
// (the server as it runs, sharing a composed state for up to a second),
// against the same upload alone.
//
//   cmake --build --preset default --target web_state_bench
//   build/bench/web_state_bench [upload MiB=1024] [rounds=3]

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "auth/auth_store.h"
#include "auth/oauth_credentials.h"
#include "bench/bench_support.h"
#include "support/fake_google.h"
#include "support/test_support.h"
#include "text/json_text.h"
#include "web/web_app.h"

namespace {

namespace fs = std::filesystem;
using vu::text::Json;

// Reports the reason on standard error and ends the benchmark with status 1.
[[noreturn]] void fail(const std::string& why) {
  std::cerr << "web_state_bench: " << why << std::endl;
  std::exit(1);
}

// Nearest-rank percentile on a sorted copy: the index is p × (n − 1) rounded, e.g. 50 samples at p
// = 0.9 give 0.9 × 49 + 0.5 = 44.6, index 44, and p = 1.0 gives the maximum; the min() keeps the
// index in range.
double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  const long long mib = argc > 1 ? std::atoll(argv[1]) : 1024;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;

  vu::testing::TempDir tmp;
  const fs::path dir = fs::canonical(tmp.path());
  const fs::path home = dir / "home";
  vu::testing::FakeGoogle google(dir);
  google.add_user("alice", {{"UCalice", "Alice"}});
  google.start();
  // Both apps hold a pointer to this environment through their options, so it must outlive them.
  const auto env = google.environment();
  vu::auth::AuthStore(home, vu::platform::system_clock(), env)
      .commit_login("main", vu::auth::OAuthCredentials::from_json(google.issue_credentials("alice", 36000)),
                    "UCalice", "Alice", std::nullopt);

  auto options = [&](double cache) {
    vu::web::AppOptions out;
    out.home = home;
    out.start_worker = false;
    out.env = &env;
    out.state_cache_seconds = cache;
    return out;
  };
  // Both apps use the same home and so serve the same tasks and events.
  vu::web::WebApp fresh(options(0));  // composes every answer
  vu::web::WebApp app(options(1));    // as `serve` runs
  const auto& store = app.service().store();

  // 1,000 finished tasks, 200 of them with two caption tracks, and 200 events.
  fs::create_directories(dir / "videos");
  const std::string srt = "1\n00:00:01,000 --> 00:00:02,000\nhello\n";
  vu::testing::write_file(dir / "videos/en.srt", srt);
  // The extra newline gives the second caption file different content from the first.
  vu::testing::write_file(dir / "videos/zh.srt", srt + "\n");
  const auto fill_start = std::chrono::steady_clock::now();
  for (int i = 0; i < 1000; ++i) {
    const fs::path video = dir / "videos" / ("v" + std::to_string(i) + ".mp4");
    vu::testing::write_file(video, "video " + std::to_string(i));
    vu::video::VideoSpec spec;
    spec.path = video.string();
    spec.title = "Video number " + std::to_string(i);
    // Every fifth task, i = 0, 5, 10, …, gets both caption tracks: 200 of the 1,000.
    if (i % 5 == 0)
      spec.captions = Json::array({{{"path", (dir / "videos/en.srt").string()}, {"language", "en"}},
                                   {{"path", (dir / "videos/zh.srt").string()}, {"language", "zh"}}});
    const std::string id = store.enqueue(spec, "main", "UCalice")["id"];
    // Each task is marked done with its own video id and completion time, and its video file is
    // then deleted, so the state lists 1,000 finished tasks whose files no longer exist.
    store.update(id, {{"state", "done"}, {"video_id", "old" + std::to_string(i)}, {"completed_at", 1.0}});
    fs::remove(video);
  }
  for (int i = 0; i < 200; ++i) store.event("bench_event", std::nullopt, {{"n", i}});
  std::cout << "filled 1000 tasks and 200 events in " << vu::bench::seconds_since(fill_start) << " s" << std::endl;

  // Binding port 0 lets the system pick a free port; each server then listens on its own thread.
  const int fresh_port = fresh.bind(0);
  std::thread fresh_server([&] { fresh.listen(); });
  const int port = app.bind(0);
  std::thread server([&] { app.listen(); });
  const httplib::Headers headers = {{"X-Uplinker-Token", app.api_token()}};
  const httplib::Headers fresh_headers = {{"X-Uplinker-Token", fresh.api_token()}};
  httplib::Client client("127.0.0.1", fresh_port);
  client.set_read_timeout(std::chrono::seconds(60));
  // Waits for the fresh server to answer, trying up to 200 times 20 ms apart, about 4 s, and
  // stopping at the first answer.
  for (int i = 0; i < 200 && !client.Get("/api/state", fresh_headers); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));

  // 1. One client, one request at a time.
  std::vector<double> single;
  std::size_t bytes = 0;
  // Fifty sequential requests, each timed in milliseconds; only the first answer's task count is
  // checked.
  for (int i = 0; i < 50; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto response = client.Get("/api/state", fresh_headers);
    single.push_back(vu::bench::seconds_since(start) * 1000);
    if (!response || response->status != 200) fail("state failed");
    bytes = response->body.size();
    if (i == 0 && Json::parse(response->body)["tasks"].size() != 1000) fail("not 1000 tasks in the state");
  }
  std::cout << "GET /api/state, 1000 tasks (" << bytes / 1024 << " KiB): median " << vu::bench::median(single)
            << " ms, p90 " << percentile(single, 0.9) << " ms, max " << percentile(single, 1.0) << " ms"
            << std::endl;

  // The fresh server is stopped before the upload phase, so only the server under test runs during
  // uploads.
  fresh.stop();
  fresh_server.join();

  // 2. A worker pass uploading, alone and with 200 requests for the state
  // over 16 connections.
  const fs::path upload_file = dir / "upload.mp4";
  // Writes new random content from the given seed, queues it, and times only work_once(), so
  // writing the file and enqueuing it are not counted.
  auto upload = [&](unsigned seed) {
    vu::bench::make_random_file(upload_file.string(), mib, seed);
    vu::video::VideoSpec spec;
    spec.path = upload_file.string();
    app.service().enqueue(spec, "main", std::nullopt, 0);
    const auto start = std::chrono::steady_clock::now();
    const auto worked = app.service().work_once();
    const double seconds = vu::bench::seconds_since(start);
    if (worked.size() != 1 || worked[0]["state"] != "done") fail("the upload did not finish");
    return seconds;
  };
  // The running server has composed its state long before an upload
  // starts (the page asks at once); so does this one.
  if (auto warm = httplib::Client("127.0.0.1", port).Get("/api/state", headers); !warm || warm->status != 200)
    fail("state failed");
  std::vector<double> alone, loaded, latencies;
  int failures = 0;
  for (int round = 0; round < rounds; ++round) {
    // The unloaded upload uses seed 100 + round and the loaded one 200 + round, so every upload
    // carries new bytes.
    alone.push_back(upload(100 + round));
    std::mutex mutex;
    std::vector<std::thread> readers;
    std::atomic<int> started{0};
    std::atomic<bool> go{false};
    for (int c = 0; c < 16; ++c)
      readers.emplace_back([&] {
        httplib::Client reader("127.0.0.1", port);
        reader.set_read_timeout(std::chrono::seconds(60));
        while (!go.load()) std::this_thread::yield();
        // fetch_add returns the earlier count, so claims 0 to 199 go ahead and 200 requests are
        // made in all across the 16 threads; each thread stops at its first claim of 200 or more.
        while (started.fetch_add(1) < 200) {
          const auto start = std::chrono::steady_clock::now();
          auto response = reader.Get("/api/state", headers);
          const double ms = vu::bench::seconds_since(start) * 1000;
          // The lock guards latencies and failures, which all 16 threads update.
          std::lock_guard lock(mutex);
          latencies.push_back(ms);
          if (!response || response->status != 200) ++failures;
        }
      });
    vu::bench::make_random_file(upload_file.string(), mib, 200 + round);
    {
      vu::video::VideoSpec spec;
      spec.path = upload_file.string();
      app.service().enqueue(spec, "main", std::nullopt, 0);
    }
    const auto start = std::chrono::steady_clock::now();
    go.store(true);  // the requests start with the upload
    const auto worked = app.service().work_once();
    // The loaded time ends when the upload finishes; readers still running are joined after it,
    // outside the timing.
    loaded.push_back(vu::bench::seconds_since(start));
    if (worked.size() != 1 || worked[0]["state"] != "done") fail("the upload did not finish");
    for (auto& reader : readers) reader.join();
    std::cout << "round " << round + 1 << ": upload alone " << alone.back() << " s, with state load "
              << loaded.back() << " s" << std::endl;
  }
  // Throughput uses the median upload time, e.g. 1024 MiB in a median of 2 s gives 512 MiB/s.
  const double mib_s_alone = static_cast<double>(mib) / vu::bench::median(alone);
  const double mib_s_loaded = static_cast<double>(mib) / vu::bench::median(loaded);
  std::cout << latencies.size() << " GET /api/state (" << rounds << " x 200 over 16 connections) during uploads: "
            << failures
            << " not 200; median " << vu::bench::median(latencies) << " ms, p99 " << percentile(latencies, 0.99)
            << " ms, max " << percentile(latencies, 1.0) << " ms" << std::endl;
  // The slowdown is 1 − loaded ÷ alone, e.g. 500 MiB/s alone and 400 MiB/s loaded print 20 %
  // slower.
  std::cout << "upload of " << mib << " MiB: alone " << mib_s_alone << " MiB/s, under load " << mib_s_loaded
            << " MiB/s (" << (1 - mib_s_loaded / mib_s_alone) * 100 << " % slower)" << std::endl;
  app.stop();
  server.join();
  return 0;
}
