/*
 * Runs the built youtube-auth program against a fake Google server with a controlled environment
 * and checks its exit status, standard output and error text. One test walks through several cases
 * in turn: a login, a refused relogin to another channel, status, a bad alias, logout of an
 * unknown alias, an unknown command and an unreadable token file. The other test interrupts a
 * login that is waiting for the browser.
 */
#include <gtest/gtest.h>

#include "support/fake_google.h"
#include "support/test_support.h"
#include "text/json_text.h"

namespace vu::auth {
namespace {

namespace fs = std::filesystem;
using text::Json;

using vu::testing::build_dir;

// Runs the real youtube-auth with exactly `env` as its environment.
vu::testing::ProgramRun youtube_auth(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  // Only the listed variables reach the program, so nothing from the environment of the test
  // runner changes its behaviour.
  return vu::testing::run_program(build_dir() + "/youtube-auth", args, env);
}

TEST(AccountCommand, LoginThroughTheBrowserBindsAndRefusesAnotherChannel) {
  vu::testing::TempDir tmp;
  const fs::path home = fs::path(tmp.path()) / "home";
  vu::testing::FakeGoogle google(tmp.path());
  google.add_user("alice", {{"UCalice", "Alice"}});
  google.add_user("bob", {{"UCbob", "Bob"}});
  google.write_client_secret(home);
  google.start();
  const std::vector<std::string> env = {"VU_HOME=" + home.string(), "HOME=" + tmp.path().string(),
                                        "VU_CONNECT_TO=" + google.connect_to(),
                                        "VU_CA_FILE=" + google.ca_file().string(),
                                        "BROWSER=" + build_dir() + "/tests/fake_browser", "PATH=/usr/bin:/bin"};

  // No --account is given and the output names the alias main, so main is the default alias.
  vu::testing::ProgramRun first = youtube_auth({"login"}, env);
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out,
            "{\n  \"account\": \"main\",\n  \"channel_id\": \"UCalice\",\n  \"channel_title\": \"Alice\",\n"
            "  \"authorized\": true\n}\n");
  EXPECT_NE(first.err.find("请在浏览器完成授权：https://accounts.google.com/"), std::string::npos);
  const std::string bound = vu::testing::read_file(home / "tokens/youtube_main.json");

  // The fake server now consents as the second user, so relogging main reaches a different
  // channel. That relogin must be refused with status 2, and the token file must stay
  // byte-for-byte as before.
  google.consent_as("bob");
  vu::testing::ProgramRun second = youtube_auth({"login", "--account", "main"}, env);
  EXPECT_EQ(second.status, 2);
  EXPECT_EQ(second.out, R"({"error": "channel_mismatch", "message": "实际授权频道与目标频道不同；原凭据未更改"})" "\n");
  EXPECT_EQ(vu::testing::read_file(home / "tokens/youtube_main.json"), bound);

  vu::testing::ProgramRun status = youtube_auth({"status"}, env);
  EXPECT_EQ(status.status, 0) << status.out;
  EXPECT_EQ(text::parse_json(status.out)["channel_id"], "UCalice");

  vu::testing::ProgramRun bad_alias = youtube_auth({"status", "--account", "a.b"}, env);
  // Refusals print a single JSON error object on standard output and exit with status 2. The
  // unknown command further down instead prints nothing there and a usage text on standard error.
  EXPECT_EQ(bad_alias.status, 2);
  EXPECT_EQ(bad_alias.out,
            R"({"error": "invalid_input", "message": "账号名只能包含 1–64 个字母、数字、下划线和连字符"})" "\n");

  vu::testing::ProgramRun logout_missing = youtube_auth({"logout", "--account", "nobody"}, env);
  // Logging out an alias that was never authorised is not an error.
  EXPECT_EQ(logout_missing.status, 0);
  EXPECT_EQ(text::parse_json(logout_missing.out),
            (Json{{"account", "nobody"}, {"authorized", false}, {"local_only", true}}));

  vu::testing::ProgramRun grammar = youtube_auth({"dance"}, env);
  EXPECT_EQ(grammar.status, 2);
  EXPECT_EQ(grammar.out, "");
  EXPECT_NE(grammar.err.find("Usage"), std::string::npos);

  // An unreadable private file is an operating-system failure.
  fs::remove(home / "tokens/youtube_main.json");
  // Replacing the token file with a symlink to a directory makes it unreadable as a file, and
  // status then reports a local_error rather than an authorisation problem.
  fs::create_directory_symlink(tmp.path(), home / "tokens/youtube_main.json");
  vu::testing::ProgramRun linked = youtube_auth({"status"}, env);
  EXPECT_EQ(linked.status, 2);
  EXPECT_EQ(linked.out,
            R"({"error": "local_error", "message": "无法读取私密文件或创建本机 OAuth 回调，请检查路径与权限"})" "\n");
}

TEST(AccountCommand, CtrlCWhileWaitingForTheBrowserStopsTheLogin) {
  vu::testing::TempDir tmp;
  const fs::path home = fs::path(tmp.path()) / "home";
  vu::testing::FakeGoogle google(tmp.path());
  google.write_client_secret(home);
  const std::vector<std::string> env = {"VU_HOME=" + home.string(), "HOME=" + tmp.path().string(),
                                        "PATH=/usr/bin:/bin"};
  // With --no-browser and no BROWSER variable the program waits for consent until the run is cut
  // off.
  const auto r = vu::testing::run_program(build_dir() + "/youtube-auth", {"login", "--no-browser"}, env, false, 1500);
  // 130 is the shell convention for a process stopped by an interrupt: 128 plus SIGINT's number,
  // 2.
  EXPECT_EQ(r.status, 130);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("请在浏览器完成授权："), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("youtube-auth: stopped"), std::string::npos) << r.err;
  // A stopped login leaves no token file behind.
  EXPECT_FALSE(fs::exists(home / "tokens/youtube_main.json"));
}

}  // namespace
}  // namespace vu::auth
