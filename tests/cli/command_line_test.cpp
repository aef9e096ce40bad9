/*
 * Runs the command-line layer in two ways: in-process through run_command_line, with captured
 * streams and a map environment, and as the built uplinker binary in a child process. Each test
 * checks the exit status and the exact JSON document printed. In-process runs get a --home inside
 * one shared temporary directory unless the case gives its own, so no run touches a real data
 * directory. The tests cover value checks made before any service is reached, notification
 * channels, queue commands on an empty data directory, home resolution, and run_guarded's mapping
 * from exception families to status and document. Process-level tests cover the busy lock, Ctrl-C
 * giving 130, symlinked data directories, and an interrupted Telegram alert.
 */
#include "cli/command_line.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <mutex>
#include <sstream>
#include <thread>

#include "files/private_files.h"
#include "store/task_store.h"

#include "cli/output.h"
#include "errors/errors.h"
#include "support/test_support.h"
#include "support/tls_server.h"

namespace vu::cli {
namespace {

// Result of one run: the exit status and the text written to standard output and standard error.
struct Run {
  int status;
  std::string out;
  std::string err;
};

// A data directory for commands run without --home, so that no test
// touches the user's own.
const std::filesystem::path& scratch_home() {
  // This function-local static is created on first use and shared by every run in this test
  // program, so anything written under it carries over between tests.
  static testing::TempDir dir;
  return dir.path();
}

Run run(std::vector<std::string> argv, const platform::Environment& env = platform::MapEnvironment()) {
  // Prepends --home only when argv does not already start with it, because the global option must
  // come before the command.
  if (argv.empty() || argv[0] != "--home") argv.insert(argv.begin(), {"--home", (scratch_home() / "home").string()});
  std::ostringstream out, err;
  int status = run_command_line(argv, {out, err, env});
  return {status, out.str(), err.str()};
}

// Every local failure prints this same fixed document whatever its cause, so tests compare it
// exactly.
const char* kLocalError = R"({
  "error": "local_error",
  "message": "本地参数、文件或数据库操作失败，请检查配置、空间与权限"
}
)";

TEST(CommandLine, ChecksThatNeedNoService) {
  struct Case {
    std::vector<std::string> argv;
    int status;
    std::string out;
  };
  const std::string bad_port = "{\n  \"error\": \"invalid_input\",\n  \"message\": \"端口必须在1024–65535之间\"\n}\n";
  const std::string bad_poll = "{\n  \"error\": \"invalid_input\",\n  \"message\": \"poll-seconds 必须在 1–60 秒之间\"\n}\n";
  // Every case fails with status 2 and an exact document. Port bounds are checked on both sides
  // (80, 1023 and 65536 are refused). Poll-seconds outside 1–60 is refused, including 0.5, 60.5
  // and nan, and also with --loop. A not-before without a time zone is invalid_input, while an
  // unparseable one is a local error.
  const Case cases[] = {
      {{"serve", "--port", "80"}, 2, bad_port},
      {{"serve", "--port", "1023"}, 2, bad_port},
      {{"serve", "--port", "65536"}, 2, bad_port},
      {{"work", "--poll-seconds", "0.5"}, 2, bad_poll},
      {{"work", "--loop", "--poll-seconds", "0.5"}, 2, bad_poll},
      {{"work", "--poll-seconds", "60.5"}, 2, bad_poll},
      {{"work", "--poll-seconds", "nan"}, 2, bad_poll},
      {{"enqueue", "x.mp4", "--made-for-kids", "yes", "--not-before", "2030-01-01T10:00"},
       2,
       "{\n  \"error\": \"invalid_input\",\n  \"message\": \"not-before 必须包含时区\"\n}\n"},
      {{"enqueue", "x.mp4", "--made-for-kids", "yes", "--not-before", "tomorrow"}, 2, kLocalError},
      // A bad not-before is reported before a bad metadata file.
      {{"enqueue", "x.mp4", "--made-for-kids", "yes", "--not-before", "tomorrow", "--metadata", "/nonexistent"},
       2,
       kLocalError},
      {{"enqueue", "x.mp4", "--made-for-kids", "yes", "--metadata", "/nonexistent"},
       2,
       "{\n  \"error\": \"invalid_input\",\n  \"message\": \"无法读取有效的 UTF-8 JSON 元数据文件\"\n}\n"},
  };
  for (const auto& c : cases) {
    // The command plus its last argument is enough to tell the cases apart in a failure.
    SCOPED_TRACE(c.argv[0] + " " + c.argv.back());
    auto r = run(c.argv);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
  }
}

TEST(CommandLine, NotifyTestPrintsTheDeliveringChannels) {
  testing::TempDir tmp;
  // Both local channels are off and there is no notify.json, so the delivered list is empty yet
  // the status is still 0.
  platform::MapEnvironment env{{"VU_NOTIFY_MACOS", "0"}, {"VU_NOTIFY_DESKTOP", "0"}};
  auto r = run({"--home", (tmp / "home").string(), "notify-test"}, env);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "{\n  \"delivered\": [],\n  \"hint\": \"空列表表示没有渠道成功；Telegram 需要 VU_HOME/notify.json\"\n}\n");
  // Even notify-test creates the database in the data directory.
  EXPECT_TRUE(std::filesystem::exists(tmp / "home/uplinker.sqlite3"));

  // A desktop session with notify-send on the PATH: the desktop channel.
  std::filesystem::create_directories(tmp / "bin");
  // This notify-send exits 0, so the desktop channel counts as delivered when DISPLAY is set and
  // PATH holds only this directory.
  testing::write_file(tmp / "bin/notify-send", "#!/bin/sh\nexit 0\n", 0755);
  platform::MapEnvironment desktop{{"VU_NOTIFY_MACOS", "0"}, {"PATH", (tmp / "bin").string()}, {"DISPLAY", ":0"}};
  r = run({"--home", (tmp / "home").string(), "notify-test"}, desktop);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(text::parse_json(r.out)["delivered"], text::Json::array({"desktop"})) << r.out;
}

TEST(CommandLine, QueueCommandsOnAnEmptyHome) {
  testing::TempDir tmp;
  const std::string home = (tmp / "home").string();
  const std::string no_task = "{\n  \"error\": \"invalid_input\",\n  \"message\": \"任务不存在\"\n}\n";
  struct Case {
    std::vector<std::string> argv;
    int status;
    std::string out;
  };
  // On a fresh data directory, tasks and a work pass print empty arrays and scan reports ok.
  // Commands naming a task report that it does not exist, and enqueue reports auth_required even
  // though the clip file was never created.
  const Case cases[] = {
      {{"--home", home, "tasks"}, 0, "[]\n"},
      {{"--home", home, "work"}, 0, "[]\n"},
      {{"--home", home, "scan"}, 0, "{\n  \"ok\": true\n}\n"},
      {{"--home", home, "retry", "nope"}, 2, no_task},
      {{"--home", home, "resolve", "nope", "--video-id", "v"}, 2, no_task},
      {{"--home", home, "remote-status", "nope"}, 2, no_task},
      {{"--home", home, "enqueue", (tmp / "clip.mp4").string(), "--made-for-kids", "no"},
       2,
       "{\n  \"error\": \"auth_required\",\n  \"message\": \"请先 login 绑定并授权目标频道\"\n}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv[2]);
    auto r = run(c.argv);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
  }
  // The database these commands create must be owner-only, mode 0600.
  EXPECT_EQ(testing::file_mode(tmp / "home/uplinker.sqlite3"), 0600u);
}

TEST(CommandLine, WorkReturnsOneWhenATaskNeedsAPerson) {
  testing::TempDir tmp;
  testing::write_file(tmp / "clip.mp4", "video");
  video::VideoSpec spec;
  spec.path = (tmp / "clip.mp4").string();
  // The task is inserted directly through TaskStore for account main, and no credentials are ever
  // stored for that account.
  const auto queued = store::TaskStore(tmp / "home").enqueue(spec, "main", "UC1");
  // The account was never authorised: the task waits for a login.
  platform::MapEnvironment env{{"VU_NOTIFY_MACOS", "0"}, {"VU_NOTIFY_DESKTOP", "0"}};
  auto r = run({"--home", (tmp / "home").string(), "work"}, env);
  // Status 1 marks a pass that left a task waiting for a person. The printed array still holds
  // that task with its state and error_code.
  EXPECT_EQ(r.status, 1);
  const auto printed = text::parse_json(r.out);
  ASSERT_EQ(printed.size(), 1u);
  EXPECT_EQ(printed[0]["id"], queued["id"]);
  EXPECT_EQ(printed[0]["state"], "auth_required");
  EXPECT_EQ(printed[0]["error_code"], "auth_required");
}

TEST(CommandLine, GrammarErrorsAndHelp) {
  // A grammar error prints usage to standard error, nothing to standard output, and exits 2. Help
  // goes to standard output and exits 0.
  auto r = run({"enqueue", "x.mp4"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Usage"), std::string::npos);
  r = run({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("YouTube Uplinker"), std::string::npos);
  EXPECT_EQ(r.err, "");
}

TEST(CommandLine, HomeResolution) {
  platform::MapEnvironment none{{"HOME", "/home/ann"}};
  // Without VU_HOME the default is .video_uplinker under HOME. An explicit home is returned
  // untouched, even with a leading tilde, while a tilde in VU_HOME is expanded against HOME.
  EXPECT_EQ(resolve_home(std::nullopt, none), "/home/ann/.video_uplinker");
  EXPECT_EQ(resolve_home(std::string("~/unchanged"), none), "~/unchanged");
  platform::MapEnvironment with_vu{{"HOME", "/home/ann"}, {"VU_HOME", "~/vu"}};
  EXPECT_EQ(resolve_home(std::nullopt, with_vu), "/home/ann/vu");
  EXPECT_EQ(resolve_home(std::string("/data"), with_vu), "/data");
  platform::MapEnvironment absolute{{"HOME", "/home/ann"}, {"VU_HOME", "/srv/vu"}};
  EXPECT_EQ(resolve_home(std::nullopt, absolute), "/srv/vu");
}

TEST(RunGuarded, MapsEveryFailureFamily) {
  struct Case {
    std::function<int()> body;
    int status;
    std::string out;
    std::string err_contains;
  };
  // Busy and QuotaWait keep their own error codes. LocalError, OsError, filesystem_error and a
  // JSON type error all print kLocalError, dropping their details. Interrupted gives 130 and the
  // stopped document. Any other exception gives 1, no output, and a single stderr line that does
  // not repeat the exception's message.
  const Case cases[] = {
      {[] { return 0; }, 0, "", ""},
      {[]() -> int { throw errors::Busy("另一个进程正在操作，请稍后重试"); }, 2,
       "{\n  \"error\": \"busy\",\n  \"message\": \"另一个进程正在操作，请稍后重试\"\n}\n", ""},
      {[]() -> int { throw errors::QuotaWait(); }, 2, "{\n  \"error\": \"quota_wait\",\n  \"message\": \"配额等待\"\n}\n", ""},
      {[]() -> int { throw errors::LocalError("detail that stays private"); }, 2, kLocalError, ""},
      {[]() -> int { throw errors::OsError(ENOSPC, "write"); }, 2, kLocalError, ""},
      {[]() -> int { throw std::filesystem::filesystem_error("x", std::make_error_code(std::errc::io_error)); }, 2,
       kLocalError, ""},
      {[]() -> int { return text::Json("text").get<int>(); }, 2, kLocalError, ""},
      {[]() -> int { throw errors::Interrupted(); }, 130,
       "{\n  \"state\": \"stopped\",\n  \"message\": \"已停止；再次运行 work 会查询原续传会话\"\n}\n", ""},
      {[]() -> int { throw std::logic_error("https://secret.example/session"); }, 1, "", "unexpected failure RuntimeError"},
  };
  for (const auto& c : cases) {
    std::ostringstream out, err;
    EXPECT_EQ(run_guarded(c.body, out, err), c.status);
    EXPECT_EQ(out.str(), c.out);
    if (c.err_contains.empty()) {
      EXPECT_EQ(err.str(), "");
    } else {
      const std::string text = err.str();
      EXPECT_NE(text.find(c.err_contains), std::string::npos) << text;
      EXPECT_EQ(text.find("secret"), std::string::npos);
      // Exactly one newline, so the unexpected-failure report stays a single line.
      EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
    }
  }
}

// The real program, as a person or a script runs it.
std::string binary() { return testing::build_dir() + "/uplinker"; }

// The child gets VU_HOME in its own folder under the shared scratch directory, with both local
// notification channels off. close_stdout and interrupt_after_ms are passed straight to
// run_program.
Run run_binary(const std::vector<std::string>& argv, bool close_stdout = false, int interrupt_after_ms = 0) {
  const auto run = testing::run_program(
      binary(), argv, {"VU_HOME=" + (scratch_home() / "binary-home").string(), "VU_NOTIFY_MACOS=0", "VU_NOTIFY_DESKTOP=0"}, close_stdout,
      interrupt_after_ms);
  return {run.status, run.out, run.err};
}

TEST(Program, ExitStatusesAndDocuments) {
  auto r = run_binary({"serve", "--port", "80"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "{\n  \"error\": \"invalid_input\",\n  \"message\": \"端口必须在1024–65535之间\"\n}\n");

  r = run_binary({"bogus"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Usage"), std::string::npos);

  // Printing never fails, even without a standard output.
  r = run_binary({"work", "--poll-seconds", "0"}, true);
  EXPECT_EQ(r.status, 2);
}

TEST(Program, WorkIsBusyWhileAnotherProcessWorksAndStopsOnCtrlC) {
  const auto home = scratch_home() / "binary-home";
  auto r = run_binary({"work"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "[]\n");

  {
    // While worker.lock is held from outside, a second work process refuses at once with busy.
    const testing::LockedElsewhere worker(home / "worker.lock");
    r = run_binary({"work"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "{\n  \"error\": \"busy\",\n  \"message\": \"另一个进程正在操作，请稍后重试\"\n}\n");
  }

  // Ctrl-C while the loop sleeps: the stopped document and 130; the next
  // run works again.
  r = run_binary({"work", "--loop", "--poll-seconds", "5"}, false, 700);
  EXPECT_EQ(r.status, 130);
  EXPECT_EQ(r.out, "{\n  \"state\": \"stopped\",\n  \"message\": \"已停止；再次运行 work 会查询原续传会话\"\n}\n");
  // The interrupted process no longer holds the lock, so the next pass runs normally.
  r = run_binary({"work"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "[]\n");
}

TEST(Program, ADataDirectoryBelowALinkWorksAndALinkItselfIsRefused) {
  testing::TempDir tmp;
  namespace fs = std::filesystem;
  fs::create_directory(tmp / "real");
  // Mode 0755 is set so the later check can show that the link's target was left unchanged.
  fs::permissions(tmp / "real", fs::perms(0755));
  fs::create_directory_symlink(tmp / "real", tmp / "link");
  const std::vector<std::string> env = {"VU_NOTIFY_MACOS=0", "VU_NOTIFY_DESKTOP=0"};

  // A data directory below the link is created through it, and its database lands under the real
  // directory.
  auto r = testing::run_program(binary(), {"--home", (tmp / "link/below").string(), "tasks"}, env);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "[]\n");
  EXPECT_TRUE(fs::exists(tmp / "real/below/uplinker.sqlite3"));

  // The link itself, with or without a trailing separator: refused, and its
  // target is left as it was.
  for (const std::string& home : {(tmp / "link").string(), (tmp / "link").string() + "/"}) {
    SCOPED_TRACE(home);
    r = testing::run_program(binary(), {"--home", home, "tasks"}, env);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "{\n  \"error\": \"invalid_input\",\n  \"message\": \"数据目录不能是符号链接\"\n}\n");
    EXPECT_EQ(testing::file_mode(tmp / "real"), 0755u);
    EXPECT_FALSE(fs::exists(tmp / "real/uplinker.sqlite3"));
  }
}

TEST(Program, CtrlCDuringATelegramAlertStopsNotifyTest) {
  testing::TempDir tmp;
  const auto home = tmp / "home";
  // notify.json configures Telegram, so notify-test sends an alert over HTTPS to the local TLS
  // server. The server is reached through VU_CONNECT_TO and trusted through VU_CA_FILE.
  files::atomic_json(home / "notify.json", {{"telegram", {{"bot_token", "123456:ABC-def_g"}, {"chat_id", "42"}}}});
  testing::TestCertificates certificates(tmp.path(), {"api.telegram.org"});
  testing::TlsTestServer bot(certificates);
  // The alert is held at the bot until the test lets it go; Ctrl-C comes
  // while it is on its way.
  std::mutex mutex;
  std::condition_variable changed;
  bool arrived = false, release = false;
  // The handler records that the request arrived, then blocks for up to 20 seconds until release
  // is set, which keeps the alert in flight.
  bot.http().Post(R"(/bot([^/]+)/sendMessage)", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(mutex);
    arrived = true;
    changed.notify_all();
    changed.wait_for(lock, std::chrono::seconds(20), [&] { return release; });
    res.set_content(R"({"ok": true})", "application/json");
  });
  bot.start();
  std::thread interrupter;
  const auto r = testing::run_program(
      binary(), {"--home", home.string(), "notify-test"},
      {"VU_NOTIFY_MACOS=0", "VU_NOTIFY_DESKTOP=0", "VU_CONNECT_TO=" + bot.connect_to("api.telegram.org"),
       "VU_CA_FILE=" + certificates.ca_file.string()},
      false, 0, [&](int pid) {
        // This thread is started from run_program's pid callback. It waits until the request has
        // reached the handler, then sends SIGINT, so the interrupt arrives while the HTTPS call is
        // still pending.
        interrupter = std::thread([&, pid] {
          std::unique_lock lock(mutex);
          changed.wait_for(lock, std::chrono::seconds(20), [&] { return arrived; });
          ::kill(pid, SIGINT);
        });
      });
  // release is set only after the program has finished, and the handler's 20-second wait bounds
  // the test if the signal does not end the run.
  interrupter.join();
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  EXPECT_EQ(r.status, 130) << r.out << r.err;
  EXPECT_EQ(r.out, "{\n  \"state\": \"stopped\",\n  \"message\": \"已停止；再次运行 work 会查询原续传会话\"\n}\n");
  // An alert cut short by Ctrl-C must not be logged as a notify_error event.
  for (const auto& event : store::TaskStore(home).events(500)) EXPECT_NE(event["kind"], "notify_error");
}

}  // namespace
}  // namespace vu::cli
