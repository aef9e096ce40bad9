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

#include <chrono>
#include <future>
#include <thread>

#include "support/fake_google.h"
#include "support/test_support.h"
#include "text/json_text.h"

namespace vu::cli {
namespace {

namespace fs = std::filesystem;
using text::Json;
using vu::testing::build_dir;

int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

// A running `uplinker` whose output is collected when it ends.
class Served {
 public:
  Served(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    std::promise<int> started;
    auto pid = started.get_future();
    run_ = std::async(std::launch::async, [args, env, started = std::move(started)]() mutable {
      return vu::testing::run_program(build_dir() + "/uplinker", args, env, false, 0,
                                      [&started](int pid) { started.set_value(pid); });
    });
    pid_ = pid.get();
  }
  ~Served() {
    if (run_.valid()) {
      ::kill(pid_, SIGKILL);
      run_.wait();
    }
  }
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
  httplib::Client client("127.0.0.1", port);
  for (int i = 0; i < 600; ++i) {
    if (auto page = client.Get("/"); page && page->status == 200) return page->body;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return "";
}

std::string token_in(const std::string& page) {
  const std::string marker = "name=\"uplinker-token\" content=\"";
  const auto at = page.find(marker);
  if (at == std::string::npos) return "";
  return page.substr(at + marker.size(), 43);
}

// A browser that only writes down what it was asked to open.
fs::path recording_browser(const fs::path& dir) {
  const fs::path script = dir / "browser.sh";
  vu::testing::write_file(script, "#!/bin/sh\necho \"$1\" >> \"" + (dir / "opened").string() + "\"\n", 0755);
  return script;
}

TEST(Serve, WithoutArgumentsServesOnTheDefaultPortOpensTheBrowserAndStopsOnCtrlC) {
  vu::testing::TempDir tmp;
  const fs::path dir = fs::canonical(tmp.path());
  Served served({}, {"VU_HOME=" + (dir / "home").string(), "VU_NOTIFY_MACOS=0",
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

  for (int i = 0; i < 100 && !fs::exists(dir / "opened"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto run = served.stop(SIGINT);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "{\n  \"url\": \"http://127.0.0.1:8765\",\n  \"message\": \"本机 UI 已准备启动，Ctrl-C 停止服务\"\n}\n");
  EXPECT_EQ(vu::testing::read_file(dir / "opened"), "http://127.0.0.1:8765\n");
}

TEST(Serve, StopsOnSigtermWithoutBrowserAndRefusesATakenPort) {
  vu::testing::TempDir tmp;
  const fs::path dir = fs::canonical(tmp.path());
  const int port = free_port();
  const std::vector<std::string> env = {"VU_HOME=" + (dir / "home").string(), "VU_NOTIFY_MACOS=0",
                                        "BROWSER=" + recording_browser(dir).string(), "PATH=/usr/bin:/bin"};
  Served served({"serve", "--port", std::to_string(port), "--no-browser"}, env);
  ASSERT_FALSE(wait_for_page(port).empty());

  // A second server on the same port says so instead of announcing itself.
  const auto second = vu::testing::run_program(build_dir() + "/uplinker",
                                               {"serve", "--port", std::to_string(port), "--no-browser"}, env);
  EXPECT_EQ(second.status, 2);
  EXPECT_EQ(text::parse_json(second.out)["error"], "invalid_input") << second.out;
  EXPECT_EQ(second.out.find("http://"), std::string::npos);

  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const auto run = served.stop(SIGTERM);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(text::parse_json(run.out)["url"], "http://127.0.0.1:" + std::to_string(port));
  EXPECT_FALSE(fs::exists(dir / "opened"));
}

}  // namespace
}  // namespace vu::cli
