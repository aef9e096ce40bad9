#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/fake_google.h"
#include "support/test_support.h"
#include "text/json_text.h"

namespace vu::auth {
namespace {

namespace fs = std::filesystem;
using text::Json;

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

std::string build_dir() {
  const char* dir = std::getenv("UPLINKER_BINARY_DIR");
  return dir ? dir : ".";
}

// Runs the real youtube-auth with exactly `env` as its environment.
Outcome youtube_auth(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  int out_pipe[2], err_pipe[2];
  if (::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0) throw std::runtime_error("pipe");
  const std::string program = build_dir() + "/youtube-auth";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) ::close(fd);
    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = env;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  auto drain = [](int fd) {
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return text;
  };
  Outcome run{0, drain(out_pipe[0]), drain(err_pipe[0])};
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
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

  Outcome first = youtube_auth({"login"}, env);
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out,
            "{\n  \"account\": \"main\",\n  \"channel_id\": \"UCalice\",\n  \"channel_title\": \"Alice\",\n"
            "  \"authorized\": true\n}\n");
  EXPECT_NE(first.err.find("请在浏览器完成授权：https://accounts.google.com/"), std::string::npos);
  const std::string bound = vu::testing::read_file(home / "tokens/youtube_main.json");

  google.consent_as("bob");
  Outcome second = youtube_auth({"login", "--account", "main"}, env);
  EXPECT_EQ(second.status, 2);
  EXPECT_EQ(second.out, R"({"error": "channel_mismatch", "message": "实际授权频道与目标频道不同；原凭据未更改"})" "\n");
  EXPECT_EQ(vu::testing::read_file(home / "tokens/youtube_main.json"), bound);

  Outcome status = youtube_auth({"status"}, env);
  EXPECT_EQ(status.status, 0) << status.out;
  EXPECT_EQ(text::parse_json(status.out)["channel_id"], "UCalice");

  Outcome bad_alias = youtube_auth({"status", "--account", "a.b"}, env);
  EXPECT_EQ(bad_alias.status, 2);
  EXPECT_EQ(bad_alias.out,
            R"({"error": "invalid_input", "message": "账号名只能包含 1–64 个字母、数字、下划线和连字符"})" "\n");

  Outcome logout_missing = youtube_auth({"logout", "--account", "nobody"}, env);
  EXPECT_EQ(logout_missing.status, 0);
  EXPECT_EQ(text::parse_json(logout_missing.out),
            (Json{{"account", "nobody"}, {"authorized", false}, {"local_only", true}}));

  Outcome grammar = youtube_auth({"dance"}, env);
  EXPECT_EQ(grammar.status, 2);
  EXPECT_EQ(grammar.out, "");
  EXPECT_NE(grammar.err.find("Usage"), std::string::npos);

  // An unreadable private file is an operating-system failure.
  fs::remove(home / "tokens/youtube_main.json");
  fs::create_directory_symlink(tmp.path(), home / "tokens/youtube_main.json");
  Outcome linked = youtube_auth({"status"}, env);
  EXPECT_EQ(linked.status, 2);
  EXPECT_EQ(linked.out,
            R"({"error": "local_error", "message": "无法读取私密文件或创建本机 OAuth 回调，请检查路径与权限"})" "\n");
}

}  // namespace
}  // namespace vu::auth
