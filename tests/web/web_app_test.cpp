// The frame of the local web server over real HTTP: the protection steps in
// their order, the security headers, the page and its assets, routing
// answers and the mapping of failures.

#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include "support/test_support.h"
#include "web/protection.h"
#include "web/web_fixture.h"

namespace vu::web::testing_support {
namespace {

// The full Content-Security-Policy value that every answer which passed the protection steps must
// carry; it is compared as one whole string, so any change to a directive or to their order fails
// the tests.
constexpr const char* kPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; frame-ancestors 'none'; "
    "object-src 'none'; base-uri 'none'; form-action 'self'";

// Searches for CRLF, the name and ": ", so the status line never matches and the name must begin a
// header line in exact case; an absent header gives "", which the callers read as "not sent". For
// the last header of a head from raw(), no CRLF follows, so the length becomes npos - start and
// substr takes the rest of the string.
std::string header_value(const std::string& head, const std::string& name) {
  const std::string key = "\r\n" + name + ": ";
  const auto at = head.find(key);
  if (at == std::string::npos) return "";
  const auto start = at + key.size();
  return head.substr(start, head.find("\r\n", start) - start);
}

class WebAppTest : public WebTest {};

// 32 random bytes in unpadded base64 make 43 characters (32 × 4 / 3 = 42.67, rounded up), drawn
// only from the URL-safe alphabet; same_token must reject a 42-character prefix and an empty
// string as well as a different token.
TEST(TokenTest, IsUrlSafeBase64OfThirtyTwoRandomBytes) {
  const std::string a = make_token();
  const std::string b = make_token();
  EXPECT_EQ(a.size(), 43u);
  EXPECT_EQ(a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  EXPECT_NE(a, b);
  EXPECT_TRUE(same_token(a, a));
  EXPECT_FALSE(same_token(a, b));
  EXPECT_FALSE(same_token(a.substr(0, 42), a));
  EXPECT_FALSE(same_token("", a));
}

// The cases show the order of the steps: the host check runs first and answers 400 even with a
// good token. The token check follows with a 403 that carries a message. The origin check comes
// next with a 403 that carries none. The body checks run only after the token.
TEST_F(WebAppTest, ProtectionStepsRefuseInTheirOrder) {
  start();
  const std::string token = app_->api_token();
  const std::string own = "127.0.0.1:" + std::to_string(port_);
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string body;  // exact, or "" for any
  };
  // Every request asks to close the connection so that raw() can read until the server closes;
  // extra must end in CRLF when it is not empty.
  auto get = [&](const std::string& path, const std::string& host, const std::string& extra) {
    return "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra + "Connection: close\r\n\r\n";
  };
  const std::string with_token = "X-Uplinker-Token: " + token + "\r\n";
  // 1048577 is 1048576 + 1, one byte over the declared limit; the last case sends that length
  // without a token and must get the token's 403 rather than 413.
  const Case cases[] = {
      {"foreign host with a good token", get("/api/state", "evil.example:" + std::to_string(port_), with_token), 400,
       "Invalid host header"},
      {"foreign host on the page", get("/", "evil.example", ""), 400, "Invalid host header"},
      {"host that only starts like ours", get("/api/state", "127.0.0.1.evil.example", with_token), 400,
       "Invalid host header"},
      {"missing token", get("/api/state", own, ""), 403,
       R"({"error": "forbidden", "message": "页面已过期，请刷新后重试"})"},
      {"token of an earlier process", get("/api/state", own, "X-Uplinker-Token: " + make_token() + "\r\n"), 403,
       R"({"error": "forbidden", "message": "页面已过期，请刷新后重试"})"},
      {"bad token before a foreign origin",
       get("/api/state", own, "Origin: https://evil.example\r\n"), 403,
       R"({"error": "forbidden", "message": "页面已过期，请刷新后重试"})"},
      {"foreign origin", get("/api/state", own, with_token + "Origin: https://evil.example\r\n"), 403,
       R"({"error": "forbidden"})"},
      {"origin of another port", get("/api/state", own, with_token + "Origin: http://127.0.0.1:1\r\n"), 403,
       R"({"error": "forbidden"})"},
      {"own origin", get("/api/state", own, with_token + "Origin: http://" + own + "\r\n"), 200, ""},
      {"localhost with any port", get("/api/state", "localhost:1234", with_token), 200, ""},
      {"length one byte over the limit",
       "POST /api/scan HTTP/1.1\r\nHost: " + own + "\r\n" + with_token +
           "Content-Type: application/json\r\nContent-Length: 1048577\r\nConnection: close\r\n\r\n",
       413, R"({"error": "request_too_large"})"},
      {"non-numeric length",
       "POST /api/scan HTTP/1.1\r\nHost: " + own + "\r\n" + with_token +
           "Content-Length: ten\r\nConnection: close\r\n\r\n",
       400, R"({"error": "invalid_length"})"},
      {"negative length",
       "POST /api/scan HTTP/1.1\r\nHost: " + own + "\r\n" + with_token +
           "Content-Length: -1\r\nConnection: close\r\n\r\n",
       400, R"({"error": "invalid_length"})"},
      {"chunked body",
       "POST /api/scan HTTP/1.1\r\nHost: " + own + "\r\n" + with_token +
           "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       411, R"({"error": "length_required"})"},
      {"POST without a declared length",
       "POST /api/scan HTTP/1.1\r\nHost: " + own + "\r\n" + with_token + "Connection: close\r\n\r\n", 411,
       R"({"error": "length_required"})"},
      {"compressed body",
       "POST /api/scan HTTP/1.1\r\nHost: " + own + "\r\n" + with_token +
           "Content-Encoding: gzip\r\nContent-Length: 4\r\nConnection: close\r\n\r\nabcd",
       415, R"({"error": "unsupported_media_type"})"},
      {"form-encoded body",
       "POST /api/automation HTTP/1.1\r\nHost: " + own + "\r\n" + with_token +
           "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 12\r\nConnection: close\r\n\r\n"
           "enabled=true",
       415, R"({"error": "unsupported_media_type"})"},
      {"a body sent to the page",
       "POST / HTTP/1.1\r\nHost: " + own + "\r\nContent-Length: 4\r\nConnection: close\r\n\r\nabcd", 405,
       "method_not_allowed"},
      {"length checked after the token",
       "POST /api/scan HTTP/1.1\r\nHost: " + own + "\r\nContent-Length: 1048577\r\nConnection: close\r\n\r\n", 403,
       R"({"error": "forbidden", "message": "页面已过期，请刷新后重试"})"},
  };
  for (const auto& c : cases) {
    // raw() writes the bytes exactly as given, so foreign Host values, bad lengths and chunked
    // bodies reach the server unchanged.
    const auto response = raw(c.request);
    EXPECT_EQ(response.status, c.status) << c.name << "\n" << response.head;
    if (!c.body.empty()) {
      EXPECT_EQ(response.body, c.body) << c.name;
    }
    // Refusals carry no security headers; answers that passed carry all.
    const bool passed = c.status == 200;
    // Only the 200 cases expect the policy; every refusal, including the 405 for a body sent to
    // the page, must come back without it.
    EXPECT_EQ(header_value(response.head, "Content-Security-Policy"), passed ? kPolicy : "") << c.name;
  }
  // Nothing was scanned or changed by the refused requests.
  EXPECT_EQ(app_->service().store().events(10).size(), 0u);
}

// The page embeds the token, so any process that can fetch it could call the API; the server must
// tell local users apart and refuse the others.
TEST_F(WebAppTest, AnotherUserOfThisMachineIsRefused) {
  start();
  const std::string page_request =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(raw(page_request).status, 200);
  // Changing the user id needs root, so without root only the first check of this test runs.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // A child process of another user asks for the page (and so the token).
  const int status = vu::testing::run_in_child([&] {
    // The group is dropped first because a process that has already left root may no longer change
    // its group. The exit codes 90 to 93 each name the step that went wrong.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 90;
    const auto answer = raw(page_request);
    if (answer.status == 0) return 91;
    // Even a refused answer must not contain the token anywhere in its body.
    if (answer.body.find(app_->api_token()) != std::string::npos) return 92;
    return answer.status == 403 ? 0 : 93;
  });
  EXPECT_EQ(status, 0);
}

TEST_F(WebAppTest, AnswersThatPassedCarryTheSecurityHeaders) {
  start();
  // call() adds the token by default, so the page, an asset, an API answer and an API 404 all pass
  // the protection steps and must all carry the four headers.
  for (const std::string path : {"/", "/static/app.js", "/api/state", "/api/nothing-here"}) {
    auto response = call("GET", path);
    ASSERT_TRUE(response) << path;
    EXPECT_EQ(response->get_header_value("Cache-Control"), "no-store") << path;
    EXPECT_EQ(response->get_header_value("X-Content-Type-Options"), "nosniff") << path;
    EXPECT_EQ(response->get_header_value("Referrer-Policy"), "no-referrer") << path;
    EXPECT_EQ(response->get_header_value("Content-Security-Policy"), kPolicy) << path;
  }
}

TEST_F(WebAppTest, ServesThePageWithItsTokenAndOnlyFilesOfTheAssetsFolder) {
  // A link inside the assets folder that points at the secret file beside it, and a dot file, are
  // both served as 404 below.
  fs::create_symlink(dir_ / "secret.txt", assets_ / "link.txt");
  vu::testing::write_file(assets_ / ".hidden", "hidden\n");
  start();
  // The page and its assets are fetched without the token; both placeholders in the fixture's page
  // must be replaced by the live token.
  auto page = call("GET", "/", "", {}, false);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  const std::string token = app_->api_token();
  EXPECT_EQ(page->body, "<!doctype html><meta name=\"t\" content=\"" + token +
                            "\"><script src=\"/static/app.js\"></script><p>" + token + "</p>");

  auto script = call("GET", "/static/app.js", "", {}, false);
  ASSERT_TRUE(script);
  EXPECT_EQ(script->status, 200);
  EXPECT_EQ(script->body, "console.log('page');\n");
  EXPECT_EQ(script->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
  // Files in subfolders of the assets folder are served.
  EXPECT_EQ(call("GET", "/static/sub/style.css", "", {}, false)->status, 200);

  // Escapes, links, folders and hidden files are not served; raw requests
  // keep the dots that a client would collapse.
  const std::string own = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\nConnection: close\r\n\r\n";
  // Each path must give 404 rather than another status, and no body may contain the text of the
  // secret file, whether the escape is plain, percent-encoded, doubled or goes through the link.
  for (const std::string path : {"/static/../secret.txt", "/static/%2e%2e/secret.txt", "/static/sub/../../secret.txt",
                                 "/static/link.txt", "/static/sub", "/static/sub/", "/static/", "/static/.hidden",
                                 "/static//app.js", "/secret.txt", "/static/missing.js"}) {
    const auto response = raw("GET " + path + " HTTP/1.1\r\n" + own);
    EXPECT_EQ(response.status, 404) << path << "\n" << response.head;
    EXPECT_EQ(response.body.find("outside the assets"), std::string::npos) << path;
  }
}

TEST_F(WebAppTest, UnknownPathsAndMethodsAnswer404And405) {
  start();
  auto missing = call("GET", "/api/nothing-here");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  auto wrong_method = call("DELETE", "/api/state");
  ASSERT_TRUE(wrong_method);
  EXPECT_EQ(wrong_method->status, 405);
  // A 405 lists the methods the path accepts: GET alone for the state, GET and POST for the tasks.
  EXPECT_EQ(wrong_method->get_header_value("Allow"), "GET");
  auto wrong_on_tasks = call("PUT", "/api/tasks");
  ASSERT_TRUE(wrong_on_tasks);
  EXPECT_EQ(wrong_on_tasks->status, 405);
  EXPECT_EQ(wrong_on_tasks->get_header_value("Allow"), "GET, POST");
  // The 404 of an API path still needs the token: it is not a way to probe.
  EXPECT_EQ(call("GET", "/api/nothing-here", "", {}, false)->status, 403);
}

TEST_F(WebAppTest, MapsFailuresToTheirStatusWithoutLeakingText) {
  authorize("main", "UC1");
  vu::testing::write_file(dir_ / "v.mp4", "video bytes");
  start();
  const Json task = call_json("POST", "/api/tasks",
                              Json{{"path", (dir_ / "v.mp4").string()}, {"made_for_kids", false}, {"stable_seconds", 0}});
  std::string staged;
  const Json storage = call_json("GET", "/api/storage", nullptr);
  // Keeps the id of the last staged file that may be forced, which the abandon request below
  // needs.
  for (const auto& entry : storage["files"])
    if (entry["force_allowed"] == true) staged = entry["id"];
  ASSERT_FALSE(staged.empty()) << storage;
  // The error family: 400 with its code and message.
  EXPECT_EQ(call_json("GET", "/api/tasks?view=bogus", nullptr, 400)["error"], "invalid_input");

  // A held worker lock: 409 busy.
  {
    // The worker lock stays held until the end of this block, so the scan meets it and answers 409
    // with its fixed message.
    vu::testing::LockedElsewhere held(home() / "worker.lock");
    EXPECT_EQ(call_json("POST", "/api/scan", nullptr, 409),
              Json({{"error", "busy"}, {"message", "另一个进程正在操作，请稍后重试"}}));
    // Abandoning answers with a pending notice instead of 409.
    const Json abandon =
        call_json("POST", "/api/storage/abandon", Json{{"ids", {staged}}, {"confirm_abandon", true}});
    EXPECT_EQ(abandon.value("pending", false), true) << abandon;
    EXPECT_TRUE(abandon["message"].is_string());
  }

  // Anything else: 500 with the fixed message, never the failure's text.
  vu::testing::write_file(home() / "config.json", "{broken", 0600);
  auto failed = call("GET", "/api/config");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 500);
  EXPECT_EQ(failed->body, R"({"error": "internal_error", "message": "本地操作失败，请检查事件记录与磁盘权限"})");
}

}  // namespace
}  // namespace vu::web::testing_support
