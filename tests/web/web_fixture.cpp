/*
 * Sets up a temporary tree for each web test: an assets folder with a page, a script and a
 * stylesheet in a subfolder, a secret file next to it, and an environment whose HOME and PATH
 * point inside the tree. start() builds a WebApp from the fixture's fields, binds a free port,
 * runs listen() on a thread and waits until it answers. stop() undoes this in reverse, and the
 * destructor calls it. call() talks through httplib and adds the token header, call_json() adds
 * status and JSON checks on top of it, and raw() writes bytes over a plain socket.
 */
#include "web/web_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace vu::web::testing_support {

WebTest::WebTest() {
  // canonical resolves any links in the temporary path, so dir_ and every path built from it are
  // real paths.
  dir_ = fs::canonical(tmp_.path());
  assets_ = dir_ / "static";
  fs::create_directories(assets_ / "sub");
  fs::create_directories(dir_ / "bin");
  fs::create_directories(dir_ / "user");
  vu::testing::write_file(assets_ / "index.html",
                          "<!doctype html><meta name=\"t\" content=\"__API_TOKEN__\"><script src=\"/static/app.js\">"
                          "</script><p>__API_TOKEN__</p>");
  vu::testing::write_file(assets_ / "app.js", "console.log('page');\n");
  vu::testing::write_file(assets_ / "sub" / "style.css", "p{}\n");
  vu::testing::write_file(dir_ / "secret.txt", "outside the assets\n");
  env_ = platform::MapEnvironment{{"HOME", (dir_ / "user").string()}, {"PATH", (dir_ / "bin").string()},
                                  {"BROWSER", "/bin/true"}};
}

WebTest::~WebTest() { stop(); }

void WebTest::start(bool start_worker, service::RuntimeTiming timing) {
  AppOptions options;
  options.home = home();
  options.start_worker = start_worker;
  options.assets = assets_;
  // The app keeps a pointer to the fixture's environment, so the fixture must outlive it; the
  // destructor's stop() ensures that.
  options.env = env_override_ ? &*env_override_ : &env_;
  options.timing = timing;
  options.login = login_;
  options.service.adapter_factory = adapter_factory_;
  app_ = std::make_unique<WebApp>(std::move(options));
  // Binding port 0 lets the system pick a free port, and the result is kept for every later
  // request.
  port_ = app_->bind(0);
  server_ = std::thread([this] { app_->listen(); });
  httplib::Client client("127.0.0.1", port_);
  // Up to 500 tries 10 ms apart, about 5 seconds; the script is probed because assets need no
  // token.
  for (int i = 0; i < 500; ++i) {
    if (client.Get("/static/app.js")) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  FAIL() << "the server did not answer";
}

void WebTest::stop() {
  if (!app_) return;
  // The app is stopped before the join so that listen() returns, and reset only after the join so
  // the thread never uses a freed app; a second call finds app_ empty and returns.
  app_->stop();
  if (server_.joinable()) server_.join();
  app_.reset();
}

httplib::Result WebTest::call(const std::string& method, const std::string& path, const std::string& body,
                              httplib::Headers headers, bool with_token) {
  httplib::Client client("127.0.0.1", port_);
  client.set_read_timeout(std::chrono::seconds(60));
  // The headers are a copy, so adding the token never changes the caller's map.
  if (with_token) headers.emplace("X-Uplinker-Token", app_->api_token());
  if (method == "GET") return client.Get(path, headers);
  if (method == "DELETE") return client.Delete(path, headers, body, "application/json");
  if (method == "PUT") return client.Put(path, headers, body, "application/json");
  // Any method other than GET, DELETE or PUT is sent as POST.
  return client.Post(path, headers, body, "application/json");
}

Json WebTest::call_json(const std::string& method, const std::string& path, const Json& body, int expected_status) {
  auto result = call(method, path, body.is_null() ? std::string() : text::to_stored_text(body));
  EXPECT_TRUE(result) << method << " " << path;
  // On no answer or a body that is not JSON, a failure is recorded and null is returned, so
  // indexing it in the caller yields null rather than a crash.
  if (!result) return nullptr;
  EXPECT_EQ(result->status, expected_status) << method << " " << path << ": " << result->body;
  try {
    return text::parse_json(result->body);
  } catch (const std::exception&) {
    ADD_FAILURE() << "not JSON: " << result->body;
    return nullptr;
  }
}

RawResponse WebTest::raw(const std::string& request) {
  RawResponse out;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port_));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    ADD_FAILURE() << "connect failed";
    return out;
  }
  std::size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may answer and close before reading everything
    sent += static_cast<std::size_t>(n);
  }
  // No half-close: the server treats a read end at EOF as a client gone
  // and would not answer. Every raw request asks to close the connection.
  std::string answer;
  char buffer[4096];
  // A 10-second receive timeout ends the read loop if the server never closes.
  timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  while (true) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // The head stops before the blank line, and without one the whole answer becomes the head. A
  // status line "HTTP/1.1 403 Forbidden" gives 403 from the three characters after offset 9. When
  // there is no such line, status keeps its initial value, which the tests read as 0 for no
  // answer.
  const auto end = answer.find("\r\n\r\n");
  out.head = answer.substr(0, end);
  if (end != std::string::npos) out.body = answer.substr(end + 4);
  if (answer.rfind("HTTP/1.1 ", 0) == 0) out.status = std::stoi(answer.substr(9, 3));
  return out;
}

void WebTest::authorize(const std::string& account, const std::string& channel) {
  // Writes youtube_<account>.json under the home's tokens folder with a fixed revision and dummy
  // credentials for the given channel.
  files::private_dir(home() / "tokens");
  files::atomic_json(home() / "tokens" / ("youtube_" + account + ".json"),
                     {{"schema", 1}, {"channel_id", channel}, {"channel_title", "T"},
                      {"revision", "0123456789abcdef0123456789abcdef"},
                      {"credentials", {{"token", "t"}, {"refresh_token", "r"}}}});
}

}  // namespace vu::web::testing_support
