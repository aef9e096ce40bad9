/*
 * Tests Notifier, which sends a keyed notification through named channels and records delivery in
 * the task store. The fixture builds a home directory, a FakeClock at kNow, a TaskStore, and a TLS
 * server that answers sendMessage under api.telegram.org and records each path and body under a
 * mutex. It also writes an executable script that stores its arguments, NUL-separated, in
 * "<script>.args" and exits with $EXIT. send returns the names of the channels that delivered. A
 * failed attempt becomes a notify_error event, and a key already delivered is not sent again until
 * its repeat period has passed.
 */
#include "notify/notifier.h"

#include <gtest/gtest.h>

#include <mutex>

#include "files/private_files.h"
#include "support/test_support.h"
#include "support/tls_server.h"

namespace vu::notify {
namespace {

using text::Json;
namespace fs = std::filesystem;

// 2026-12-16T12:00:00Z
constexpr double kNow = 1797422400;

class NotifierTest : public ::testing::Test {
 protected:
  // Members are built in declaration order: home_ needs tmp_, store_ needs home_ and clock_, and
  // bot_ needs certificates_.
  NotifierTest()
      : home_(fs::path(tmp_.path()) / "home"),
        clock_(kNow),
        store_(home_, clock_),
        certificates_(tmp_.path(), {"api.telegram.org"}),
        bot_(certificates_) {
    // The handler runs on the server's thread, hence mutex_ around the recorded paths and bodies.
    // It answers with whatever status the test last set.
    bot_.http().Post(R"(/bot([^/]+)/sendMessage)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      paths_.push_back(req.path);
      bodies_.push_back(req.body);
      res.status = bot_status_;
      res.set_content(R"({"ok": true})", "application/json");
    });
    bot_.start();
    // A stand-in for osascript that records its arguments, one per line.
    tool_ = tmp_ / "osascript";
    // NUL separators keep arguments with newlines or spaces intact. Mode 0755 makes the script
    // executable.
    vu::testing::write_file(tool_,
                            "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$0.args\"\nexit ${EXIT:-0}\n",
                            0755);
  }

  // VU_NOTIFY_MACOS switches the banner channel. In these tests "0" turns it off, while "1",
  // "false" and "" leave it on.
  platform::MapEnvironment environment(const std::string& macos) const {
    return {{"VU_NOTIFY_MACOS", macos},
            {"VU_CONNECT_TO", bot_.connect_to("api.telegram.org")},
            {"VU_CA_FILE", certificates_.ca_file.string()}};
  }
  // The default token has the digits-colon-text shape that the request path accepts.
  // TelegramStatusesAndSettings passes one that it refuses.
  void telegram_settings(const Json& chat_id, const std::string& token = "123456:ABC-def_g") {
    files::atomic_json(home_ / "notify.json", {{"telegram", {{"bot_token", token}, {"chat_id", chat_id}}}});
  }
  // Every argument ends with a NUL, so nothing is left in current after the loop.
  std::vector<std::string> tool_arguments() {
    const std::string raw = vu::testing::read_file(tool_.string() + ".args");
    std::vector<std::string> out;
    std::string current;
    for (char c : raw) {
      if (c == '\0') out.push_back(current), current.clear();
      else current.push_back(c);
    }
    return out;
  }
  std::vector<Json> events() { return store_.events(); }

  vu::testing::TempDir tmp_;
  fs::path home_;
  vu::testing::FakeClock clock_;
  store::TaskStore store_;
  vu::testing::TestCertificates certificates_;
  vu::testing::TlsTestServer bot_;
  fs::path tool_;
  std::mutex mutex_;
  std::vector<std::string> paths_, bodies_;
  int bot_status_ = 200;
};

// The banner is off, there is no notify.json and no desktop session variable, so nothing is
// delivered. No event is written and no row is added to notified. channels() still lists all three
// channels in this order.
TEST_F(NotifierTest, NothingConfiguredDeliversNothingAndRecordsNothing) {
  const auto env = environment("0");
  Notifier notifier(home_, store_, std::nullopt, clock_, env, {tool_.string()});
  EXPECT_TRUE(notifier.send("auth:UC1", "t", "b").empty());
  EXPECT_TRUE(events().empty());
  store_.transact([](store::Connection& db) {
    EXPECT_EQ(db.query_one("SELECT COUNT(*) AS n FROM notified")["n"], 0);
  });
  std::vector<std::string> names;
  for (const auto& [name, channel] : notifier.channels()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"macos", "desktop", "telegram"}));
}

TEST_F(NotifierTest, BannerGetsTheTextsAsArguments) {
  // Each value uses its own key, "k" plus the value, so suppression of repeats does not swallow
  // the later rounds.
  for (const std::string value : {"1", "false", ""}) {
    const auto env = environment(value);
    Notifier notifier(home_, store_, std::nullopt, clock_, env, {tool_.string()});
    // Quotes, backslashes, a newline and shell syntax must reach the tool as literal arguments.
    const std::string title = "标题 \"quoted\" \\ back", body = "line one\nline 'two' & $(rm -rf /)";
    EXPECT_EQ(notifier.send("k" + value, title, body), std::vector<std::string>{"macos"}) << value;
    // The script is passed as three -e lines, and the texts follow as run arguments: body first as
    // item 1, then title as item 2.
    EXPECT_EQ(tool_arguments(),
              (std::vector<std::string>{"-e", "on run argv", "-e",
                                        "display notification (item 1 of argv) with title (item 2 of argv)", "-e",
                                        "end run", body, title}));
  }
}

TEST_F(NotifierTest, DesktopNotificationThroughNotifySendWhenASessionIsPresent) {
  // A stand-in notify-send on its own PATH that records its arguments.
  const fs::path bin = tmp_ / "bin";
  fs::create_directories(bin);
  vu::testing::write_file(bin / "notify-send",
                          "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$0.args\"\nexit ${EXIT:-0}\n",
                          0755);
  // Same NUL splitting as tool_arguments. It starts with one empty element and drops the empty
  // element that follows the last NUL.
  const auto arguments = [&] {
    const std::string raw = vu::testing::read_file((bin / "notify-send.args").string());
    std::vector<std::string> out(1);
    for (char c : raw) {
      if (c == '\0') out.emplace_back();
      else out.back().push_back(c);
    }
    out.pop_back();
    return out;
  };
  struct Case {
    platform::MapEnvironment env;
    bool delivered;
  };
  const std::string path = bin.string();
  // Any one of DISPLAY, WAYLAND_DISPLAY or DBUS_SESSION_BUS_ADDRESS counts as a session, and an
  // empty DISPLAY does not. VU_NOTIFY_DESKTOP=0 turns the channel off, and no notify-send on PATH
  // means no delivery.
  const Case cases[] = {
      {{{"VU_NOTIFY_MACOS", "0"}, {"PATH", path}, {"DISPLAY", ":0"}}, true},
      {{{"VU_NOTIFY_MACOS", "0"}, {"PATH", path}, {"WAYLAND_DISPLAY", "wayland-0"}}, true},
      {{{"VU_NOTIFY_MACOS", "0"}, {"PATH", path}, {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus"}}, true},
      // No session: nobody to show it to.
      {{{"VU_NOTIFY_MACOS", "0"}, {"PATH", path}, {"DISPLAY", ""}}, false},
      // Turned off.
      {{{"VU_NOTIFY_MACOS", "0"}, {"VU_NOTIFY_DESKTOP", "0"}, {"PATH", path}, {"DISPLAY", ":0"}}, false},
      // Not installed.
      {{{"VU_NOTIFY_MACOS", "0"}, {"PATH", (tmp_ / "empty").string()}, {"DISPLAY", ":0"}}, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    fs::remove(bin / "notify-send.args");
    Notifier notifier(home_, store_, std::nullopt, clock_, c.env, {tool_.string()});
    // A title starting with "-v" must not be read as an option, which is why "--" comes before the
    // texts.
    const std::string title = "-v 标题", body = "line one\n$(rm -rf /)";
    const auto delivered = notifier.send("desktop" + std::to_string(n++), title, body);
    EXPECT_EQ(delivered, c.delivered ? std::vector<std::string>{"desktop"} : std::vector<std::string>{}) << n;
    if (c.delivered) {
      EXPECT_EQ(arguments(), (std::vector<std::string>{"--app-name=YouTube Uplinker", "--", title, body}));
    } else {
      EXPECT_FALSE(fs::exists(bin / "notify-send.args")) << n;
    }
  }
  // None of the undelivered cases wrote an event: a missing session, switch or tool counts as
  // unconfigured, not as a failure.
  EXPECT_TRUE(events().empty());

  // A failing tool is a notify_error event naming the channel; a repeat of
  // the same key inside the period is not sent again.
  vu::testing::write_file(bin / "notify-send", "#!/bin/sh\nexit 3\n", 0755);
  const platform::MapEnvironment env{{"VU_NOTIFY_MACOS", "0"}, {"PATH", path}, {"DISPLAY", ":0"}};
  Notifier notifier(home_, store_, std::nullopt, clock_, env, {tool_.string()});
  EXPECT_TRUE(notifier.send("fails", "t", "b").empty());
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0]["detail"], R"({"channel": "desktop", "exception_type": "CalledProcessError"})");
  vu::testing::write_file(bin / "notify-send", "#!/bin/sh\nexit 0\n", 0755);
  EXPECT_EQ(notifier.send("once", "t", "b"), std::vector<std::string>{"desktop"});
  // The same key within its period returns empty without running the tool.
  EXPECT_TRUE(notifier.send("once", "t", "b").empty());
}

TEST_F(NotifierTest, FailingBannerIsAnEventAndTelegramIsStillTried) {
  const auto env = environment("1");
  vu::testing::write_file(tool_, "#!/bin/sh\nexit 1\n", 0755);
  // A numeric chat id is sent as a string, as the expected body shows.
  telegram_settings(-1001234567890);
  Notifier notifier(home_, store_, std::nullopt, clock_, env, {tool_.string()});
  // The banner exits 1, but that failure does not stop the Telegram channel from delivering.
  EXPECT_EQ(notifier.send("task:t1:failed", "Title", "Body"), std::vector<std::string>{"telegram"});
  const auto logged = events();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["kind"], "notify_error");
  EXPECT_EQ(logged[0]["task_id"], nullptr);
  EXPECT_EQ(logged[0]["detail"], R"({"channel": "macos", "exception_type": "CalledProcessError"})");
  std::lock_guard lock(mutex_);
  ASSERT_EQ(bodies_.size(), 1u);
  EXPECT_EQ(paths_[0], "/bot123456:ABC-def_g/sendMessage");
  EXPECT_EQ(text::parse_json(bodies_[0]), (Json{{"chat_id", "-1001234567890"}, {"text", "Title\nBody"}}));
}

TEST_F(NotifierTest, HangingBannerIsKilledAndRecorded) {
  const auto env = environment("1");
  vu::testing::write_file(tool_, "#!/bin/sh\nsleep 30\n", 0755);
  // The third option is a 200 ms tool time-out. The script's 30 s sleep is cut short and recorded
  // as TimeoutExpired.
  Notifier notifier(home_, store_, std::nullopt, clock_, env, {tool_.string(), "api.telegram.org", std::chrono::milliseconds(200)});
  EXPECT_TRUE(notifier.send("k", "t", "b").empty());
  const auto logged = events();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["detail"], R"({"channel": "macos", "exception_type": "TimeoutExpired"})");
}

TEST_F(NotifierTest, TelegramStatusesAndSettings) {
  const auto env = environment("0");
  Notifier notifier(home_, store_, std::nullopt, clock_, env, {tool_.string()});
  telegram_settings("42");
  EXPECT_EQ(notifier.send("a", "t", "b"), std::vector<std::string>{"telegram"});

  // A 401 from the bot is neither a delivery nor an event.
  bot_status_ = 401;  // wrong token: not delivered, not an event
  EXPECT_TRUE(notifier.send("b", "t", "b").empty());
  EXPECT_TRUE(events().empty());

  bot_status_ = 200;
  // An empty, null or zero chat id leaves Telegram unconfigured. Each round uses its own key, and
  // none of them adds an event, as checked below.
  for (const Json& chat : {Json(""), Json(nullptr), Json(0)}) {
    telegram_settings(chat);
    EXPECT_TRUE(notifier.send("c" + chat.dump(), "t", "b").empty()) << chat.dump();
  }
  vu::testing::write_file(home_ / "notify.json", "{not json", 0600);
  EXPECT_TRUE(notifier.send("d", "t", "b").empty());
  EXPECT_TRUE(events().empty());

  // A token that would change the request path is refused as a failure,
  // and the token never reaches the event.
  telegram_settings("1", "123:abc/../../other?x=");
  EXPECT_TRUE(notifier.send("e", "t", "b").empty());
  const auto logged = events();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["detail"].get<std::string>().find("abc"), std::string::npos);

  vu::testing::write_file(home_ / "notify.json", "[]", 0600);
  EXPECT_TRUE(notifier.send("f", "t", "b").empty());
  EXPECT_EQ(events().size(), 2u);  // a top-level value that is not an object is a failure
}

// Passing Channels replaces the built-in channels with this one recording function. Its return
// value decides whether the channel counts as delivered.
TEST_F(NotifierTest, RepeatSuppressionAtExactlyEvery) {
  int calls = 0;
  bool deliver = true;
  Channels recording = {{"memo", [&](const std::string&, const std::string&) {
                           ++calls;
                           return deliver;
                         }}};
  Notifier notifier(home_, store_, recording, clock_);
  EXPECT_EQ(notifier.send("auth:UC1", "t", "b"), std::vector<std::string>{"memo"});
  clock_.advance(10);
  EXPECT_TRUE(notifier.send("auth:UC1", "t", "b").empty());
  // 21599.999 s after the first delivery is still inside the 21600 s period, and exactly 21600 s
  // is not, so a send is due once the elapsed time reaches the period.
  clock_.set(kNow + 21599.999);
  EXPECT_TRUE(notifier.send("auth:UC1", "t", "b").empty());
  clock_.set(kNow + 21600);
  EXPECT_EQ(notifier.send("auth:UC1", "t", "b"), std::vector<std::string>{"memo"});
  EXPECT_EQ(calls, 2);

  // Nothing delivered: nothing recorded, so the next send tries again.
  deliver = false;
  // The fifth argument sets this key's period to 86400 s. A send that no channel delivered records
  // nothing, so the retry just after it goes out.
  EXPECT_TRUE(notifier.send("task:x:uncertain", "t", "b", 86400).empty());
  deliver = true;
  EXPECT_EQ(notifier.send("task:x:uncertain", "t", "b", 86400), std::vector<std::string>{"memo"});
}

}  // namespace
}  // namespace vu::notify
