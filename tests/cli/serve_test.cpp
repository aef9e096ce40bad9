// `uplinker serve` as a person runs it: the address document, the browser a
// second later, the page and API on the loopback port, a clean stop on
// Ctrl-C or SIGTERM; and the web process at work against the fake Google
// server beside command-line processes.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <set>
#include <future>
#include <thread>

#include "cli/program_environment.h"
#include "support/fake_google.h"
#include "support/test_support.h"
#include "text/json_text.h"

namespace vu::cli {
namespace {

namespace fs = std::filesystem;
using text::Json;
using vu::testing::build_dir;

using vu::testing::free_port;

// A running `uplinker` whose output is collected when it ends.
class Served {
 public:
  // The program runs on a background thread, and the constructor blocks until run_program reports
  // the child's pid through the promise. This makes pid_ valid before the constructor returns, so
  // stop can signal at once. The promise is moved into the lambda because the task outlives this
  // constructor's locals.
  Served(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    std::promise<int> started;
    auto pid = started.get_future();
    run_ = std::async(std::launch::async, [args, env, started = std::move(started)]() mutable {
      return vu::testing::run_program(build_dir() + "/uplinker", args, env, false, 0,
                                      [&started](int pid) { started.set_value(pid); });
    });
    pid_ = pid.get();
  }
  // A still-valid future means stop was never called. In that case the child is killed outright
  // and waited for, so a failed test does not leave a server behind.
  ~Served() {
    if (run_.valid()) {
      ::kill(pid_, SIGKILL);
      run_.wait();
    }
  }
  // Sends the chosen signal, then waits for the program to exit and returns its status and
  // collected output. get() leaves run_ invalid, so the destructor then does nothing; call this at
  // most once.
  vu::testing::ProgramRun stop(int signal) {
    ::kill(pid_, signal);
    return run_.get();
  }

 private:
  std::future<vu::testing::ProgramRun> run_;
  int pid_ = 0;
};

// The page once the server answers (empty when it never did).
std::string wait_for_page(int port) {
  // Polls every 50 ms for up to 600 tries, about 30 s. Only a 200 answer counts as ready;
  // connection failures simply retry.
  httplib::Client client("127.0.0.1", port);
  for (int i = 0; i < 600; ++i) {
    if (auto page = client.Get("/"); page && page->status == 200) return page->body;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return "";
}

// Takes the 43 characters after the meta-tag marker, or returns empty when the marker is absent.
// If the page ends sooner, substr returns fewer characters, which callers catch by checking the
// size.
std::string token_in(const std::string& page) {
  const std::string marker = "name=\"uplinker-token\" content=\"";
  const auto at = page.find(marker);
  if (at == std::string::npos) return "";
  return page.substr(at + marker.size(), 43);
}

// A browser that only writes down what it was asked to open.
fs::path recording_browser(const fs::path& dir) {
  // The script appends its first argument to dir/opened, so each URL the server opens becomes one
  // line. A missing file means nothing was opened.
  const fs::path script = dir / "browser.sh";
  vu::testing::write_file(script, "#!/bin/sh\necho \"$1\" >> \"" + (dir / "opened").string() + "\"\n", 0755);
  return script;
}

// With no arguments the program must serve on 8765, put a token in the page in place of the
// placeholder, and answer the API only when the token header is sent (403 without it). It must
// also print the address document, launch BROWSER with the URL, and exit 0 on SIGINT.
TEST(Serve, WithoutArgumentsServesOnTheDefaultPortOpensTheBrowserAndStopsOnCtrlC) {
  vu::testing::TempDir tmp;
  const fs::path dir = fs::canonical(tmp.path());
  Served served({}, {"VU_HOME=" + (dir / "home").string(), "VU_NOTIFY_MACOS=0", "VU_NOTIFY_DESKTOP=0",
                     "BROWSER=" + recording_browser(dir).string(), "PATH=/usr/bin:/bin"});
  const std::string page = wait_for_page(8765);
  ASSERT_FALSE(page.empty());
  const std::string token = token_in(page);
  ASSERT_EQ(token.size(), 43u) << page;
  EXPECT_EQ(page.find("__API_TOKEN__"), std::string::npos);

  httplib::Client client("127.0.0.1", 8765);
  auto state = client.Get("/api/state", {{"X-Uplinker-Token", token}});
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status, 200);
  EXPECT_EQ(text::parse_json(state->body)["version"], "0.3.5");
  EXPECT_EQ(client.Get("/api/state")->status, 403);

  // Waits up to 5 s for the browser's record, because stopping first could end the server before
  // it opens anything.
  for (int i = 0; i < 100 && !fs::exists(dir / "opened"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto run = served.stop(SIGINT);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "{\n  \"url\": \"http://127.0.0.1:8765\",\n  \"message\": \"本机 UI 已准备启动，Ctrl-C 停止服务\"\n}\n");
  EXPECT_EQ(vu::testing::read_file(dir / "opened"), "http://127.0.0.1:8765\n");
}

// With --no-browser, SIGTERM still gives exit 0 and the address document. A second serve on the
// same port fails with status 2 and invalid_input, and prints no URL.
TEST(Serve, StopsOnSigtermWithoutBrowserAndRefusesATakenPort) {
  vu::testing::TempDir tmp;
  const fs::path dir = fs::canonical(tmp.path());
  const int port = free_port();
  const std::vector<std::string> env = {"VU_HOME=" + (dir / "home").string(), "VU_NOTIFY_MACOS=0", "VU_NOTIFY_DESKTOP=0",
                                        "BROWSER=" + recording_browser(dir).string(), "PATH=/usr/bin:/bin"};
  Served served({"serve", "--port", std::to_string(port), "--no-browser"}, env);
  ASSERT_FALSE(wait_for_page(port).empty());

  // A second server on the same port says so instead of announcing itself.
  const auto second = vu::testing::run_program(build_dir() + "/uplinker",
                                               {"serve", "--port", std::to_string(port), "--no-browser"}, env);
  EXPECT_EQ(second.status, 2);
  EXPECT_EQ(text::parse_json(second.out)["error"], "invalid_input") << second.out;
  EXPECT_EQ(second.out.find("http://"), std::string::npos);

  // The 1.5 s pause outlasts the browser delay, so a missing opened file below shows that
  // --no-browser was honoured, not that time ran short.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const auto run = served.stop(SIGTERM);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(text::parse_json(run.out)["url"], "http://127.0.0.1:" + std::to_string(port));
  EXPECT_FALSE(fs::exists(dir / "opened"));
}

// The page's side of a served process: its token and JSON calls.
class Page {
 public:
  // Waits for the page and takes its token; ready() reports whether that worked. The 60 s read
  // timeout covers API calls that answer slowly.
  explicit Page(int port) : client_("127.0.0.1", port) {
    token_ = token_in(wait_for_page(port));
    client_.set_read_timeout(std::chrono::seconds(60));
  }
  bool ready() const { return token_.size() == 43; }
  // The answer's JSON, or {"status": code} when it was not 200.
  Json call(const std::string& method, const std::string& path, const Json& body = nullptr) {
    const httplib::Headers headers = {{"X-Uplinker-Token", token_}};
    const std::string text = body.is_null() ? "" : text::to_stored_text(body);
    // Any method other than GET or PUT is sent as POST. A null body is sent as empty text.
    httplib::Result result = method == "GET"   ? client_.Get(path, headers)
                             : method == "PUT" ? client_.Put(path, headers, text, "application/json")
                                               : client_.Post(path, headers, text, "application/json");
    // A transport failure yields status 0, distinct from any HTTP code. Callers that look for a
    // key such as tasks therefore see it missing.
    if (!result) return Json{{"status", 0}};
    if (result->status != 200) return Json{{"status", result->status}, {"body", result->body}};
    return text::parse_json(result->body);
  }
  // Sends GET ten times a second for up to the given number of seconds and returns the first value
  // that meets the condition. On timeout it returns the last value read, so the caller's
  // assertions show what was seen.
  template <typename Condition>
  Json wait_for(const std::string& path, Condition condition, int seconds) {
    Json value;
    for (int i = 0; i < seconds * 10; ++i) {
      value = call("GET", path);
      if (condition(value)) return value;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return value;
  }

 private:
  httplib::Client client_;
  std::string token_;
};

// A plan that starts every queued video at once.
Json open_plan(Page& page) {
  // Starts from the current config and replaces the whole channels map with a single main channel
  // in daily mode, with both limits at 100. The caller must still PUT the result.
  Json config = page.call("GET", "/api/config");
  config["channels"] = {{"main", {{"mode", "daily"}, {"daily_target", 100}, {"rolling_limit", 100}}}};
  return config;
}

// A data directory with the fake Google server's client file, one Google
// user with one channel, and the server running.
class ServeEndToEnd : public ::testing::Test {
 protected:
  // dir and home derive from tmp, and google is built on dir, so the members are declared in that
  // order. The fake server gets user alice, who owns UCalice, writes its client file into home,
  // and is started before the test runs any program.
  ServeEndToEnd() : dir(fs::canonical(tmp.path())), home(dir / "home"), google(dir) {
    google.add_user("alice", {{"UCalice", "Alice"}});
    google.write_client_secret(home);
    google.start();
  }

  vu::testing::TempDir tmp;
  const fs::path dir;
  const fs::path home;
  vu::testing::FakeGoogle google;
};

// Logs in through the page, saves a watch folder, enables automation, then drops a video and its
// sidecar into the inbox. The served process alone must then upload the video under the sidecar's
// title and create the done folder.
TEST_F(ServeEndToEnd, ALoginFromThePageAndAWatchFolderVideoUploadedWithoutACommand) {
  const int port = free_port();
  Served served({"serve", "--port", std::to_string(port), "--no-browser"}, environment(home, dir, google));
  Page page(port);
  ASSERT_TRUE(page.ready());

  // The login runs in the background; the page learns its end from the state.
  const Json job = page.call("POST", "/api/accounts/login", Json{{"account", "main"}});
  ASSERT_EQ(job["state"], "waiting") << job;
  const std::string job_id = job["job_id"];
  const Json state = page.wait_for(
      "/api/state", [&](const Json& s) { return s["auth_jobs"][job_id]["state"] != "waiting"; }, 30);
  ASSERT_EQ(state["auth_jobs"][job_id]["state"], "done") << state["auth_jobs"];
  EXPECT_EQ(state["auth_jobs"][job_id]["result"]["channel_id"], "UCalice");
  EXPECT_EQ(state["accounts"][0]["authorized"], true);

  Json config = open_plan(page);
  config["watches"] = {{{"id", "w1"},
                        {"root", (dir / "watch").string()},
                        {"account", "main"},
                        {"enabled", true},
                        {"stable_seconds", 1},
                        {"defaults", {{"made_for_kids", false}}}}};
  // The PUT answers with the saved config, so one watch in the reply shows the folder was
  // accepted.
  ASSERT_EQ(page.call("PUT", "/api/config", config)["watches"].size(), 1u);
  ASSERT_EQ(page.call("POST", "/api/automation", Json{{"enabled", true}}), Json({{"enabled", true}}));
  fs::create_directories(dir / "watch/inbox");
  vu::testing::write_file(dir / "watch/inbox/clip.mp4", std::string(300000, 'c'));
  vu::testing::write_file(dir / "watch/inbox/clip.json", R"({"title": "Dropped clip"})");

  // No command: the supervisor claims, uploads and archives it.
  const Json done = page.wait_for(
      "/api/state",
      [](const Json& s) { return s["tasks"].size() == 1 && s["tasks"][0]["state"] == "done"; }, 60);
  ASSERT_EQ(done["tasks"].size(), 1u) << done;
  EXPECT_EQ(done["tasks"][0]["state"], "done");
  EXPECT_EQ(done["tasks"][0]["title"], "Dropped clip");
  EXPECT_EQ(done["worker"]["error"], nullptr);
  const auto videos = google.videos();
  ASSERT_EQ(videos.size(), 1u);
  EXPECT_EQ(videos.begin()->second["snippet"]["title"], "Dropped clip");
  // Archiving can lag behind a task reaching done, so the done folder is awaited for up to 10 s.
  for (int i = 0; i < 100 && !fs::exists(dir / "watch/done"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(fs::exists(dir / "watch/done"));

  const auto run = served.stop(SIGTERM);
  EXPECT_EQ(run.status, 0) << run.err;
}

// The web process lives for minutes while short command-line processes
// queue, list, scan and work against the same data directory: nothing is
// lost, nothing is uploaded twice, the database stays whole.
TEST_F(ServeEndToEnd, ServesForMinutesBesideCommandLineProcessesWithNothingLost) {
  // Every program, served or short-lived, gets the same environment, so all of them share one data
  // directory and one fake Google.
  const auto env = environment(home, dir, google);
  auto program = [&](const std::string& name, const std::vector<std::string>& args) {
    return vu::testing::run_program(build_dir() + "/" + name, args, env);
  };
  // The account is authorised by youtube-auth before serving, so this test exercises only queueing
  // and uploading.
  ASSERT_EQ(program("youtube-auth", {"login"}).status, 0);

  const int port = free_port();
  Served served({"serve", "--port", std::to_string(port), "--no-browser"}, env);
  Page page(port);
  ASSERT_TRUE(page.ready());
  ASSERT_TRUE(page.call("PUT", "/api/config", open_plan(page)).contains("channels"));
  ASSERT_EQ(page.call("POST", "/api/automation", Json{{"enabled", true}}), Json({{"enabled", true}}));

  // The page polls the state all the while.
  std::atomic<bool> done{false};
  std::atomic<int> polls{0}, failed_polls{0};
  // A second Page polls /api/state every 200 ms on its own thread. A reply without tasks counts as
  // failed, whether from a transport error or a non-200 status.
  std::thread poller([&] {
    Page reader(port);
    while (!done.load()) {
      const Json state = reader.call("GET", "/api/state");
      ++polls;
      if (!state.contains("tasks")) ++failed_polls;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });

  std::set<std::string> ids;
  int busy = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  // Runs up to 80 rounds, stopping early at the two-minute deadline. Every fourth round also runs
  // work or scan in turn: rounds 0, 8 and 16 run work, rounds 4 and 12 run scan. The 1.4 s pause
  // stretches the run over minutes.
  for (int i = 0; std::chrono::steady_clock::now() < deadline && i < 80; ++i) {
    const fs::path video = dir / ("v" + std::to_string(i) + ".mp4");
    // The text and the length both vary with i, so every file is distinct.
    vu::testing::write_file(video, "video number " + std::to_string(i) + std::string(2000 + i, 'x'));
    const auto queued = program("uplinker", {"enqueue", video.string(), "--made-for-kids", "no", "--stable-seconds", "0"});
    ASSERT_EQ(queued.status, 0) << queued.out << queued.err;
    // Collects each enqueue's task id, because the final check needs exactly this set to be done.
    ids.insert(text::parse_json(queued.out)["id"].get<std::string>());
    const auto listed = program("uplinker", {"tasks"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    ASSERT_TRUE(text::parse_json(listed.out).is_array());
    if (i % 4 == 0) {
      // The worker lock decides between this process and the supervisor.
      const auto worked = program("uplinker", {i % 8 == 0 ? "work" : "scan"});
      // Status 2 with error busy is accepted while the supervisor holds the worker lock; any other
      // outcome must exit 0.
      if (worked.status == 2) {
        EXPECT_EQ(text::parse_json(worked.out)["error"], "busy") << worked.out;
        ++busy;
      } else {
        EXPECT_EQ(worked.status, 0) << worked.out << worked.err;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1400));
  }

  // Waits up to 90 s for the all-tasks view to list as many tasks as were queued, all of them
  // done.
  const Json all = page.wait_for(
      "/api/tasks?view=all",
      [&](const Json& tasks) {
        return tasks.is_array() && tasks.size() == ids.size() &&
               std::all_of(tasks.begin(), tasks.end(), [](const Json& t) { return t["state"] == "done"; });
      },
      90);
  // The poller is stopped only after the wait, so its counts cover the whole run.
  done.store(true);
  poller.join();
  ASSERT_TRUE(all.is_array()) << all;
  std::set<std::string> seen;
  for (const auto& task : all) {
    seen.insert(task["id"].get<std::string>());
    EXPECT_EQ(task["state"], "done") << task;
  }
  EXPECT_EQ(seen, ids);
  EXPECT_EQ(google.videos().size(), ids.size());  // one video per task, never two
  // At one poll per 200 ms plus request time, more than 100 polls needs over 20 s of polling,
  // which shows the state was read throughout.
  EXPECT_GT(polls.load(), 100);
  EXPECT_EQ(failed_polls.load(), 0);

  const auto run = served.stop(SIGINT);
  EXPECT_EQ(run.status, 0) << run.err;
  // The integrity check runs after the server has exited, so no program still holds the database
  // open.
  const auto check = vu::testing::run_program("/usr/bin/sqlite3", {(home / "uplinker.sqlite3").string(),
                                                                   "PRAGMA integrity_check;"}, {});
  EXPECT_EQ(check.out, "ok\n");
  std::cout << ids.size() << " videos queued by command-line processes, " << busy << " busy answers, "
            << polls.load() << " state polls\n";
}

}  // namespace
}  // namespace vu::cli
