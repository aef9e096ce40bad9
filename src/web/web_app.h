#pragma once
// The local web UI of one process: an HTTP server on 127.0.0.1 that serves
// the page, its assets and the JSON API over the one service of the data
// directory, with the background supervisor beside it.
//
// Every request passes, in order: the trusted Host (else 400, plain text);
// the connection's owner, which must be the user running the server where
// the system can tell (Linux; else 403); for "/api/" paths the token header,
// the Origin and the body's declared length, encoding and type (see
// protection.h); other paths take GET and HEAD only, without a body; then
// the route. Route failures are mapped: Busy 409
// {"error": "busy", "message"}; the error family 400 {"error": code,
// "message"}; an invalid body 422 (body_model.h); unknown path 404, known
// path with another method 405; anything else 500 {"error":
// "internal_error", "message": "本地操作失败，请检查事件记录与磁盘权限"},
// never the failure's own text. Responses of requests that passed the
// protection carry no-store, nosniff, no-referrer and the content security
// policy. `GET /` is the page with "__API_TOKEN__" replaced by the token;
// `/static/...` are the asset files. Nothing is logged per request.
// Lifetime: the token, supervisor and login jobs live as long as the app;
// `listen` starts the supervisor (unless built without its worker) and
// `stop` ends the server and closes the supervisor (waiting at most 2 s).
// Thread-safety: `stop` may be called from any thread, also before
// `listen` runs.

#include <mutex>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "auth/accounts.h"
#include "service/runtime.h"
#include "service/uplinker_service.h"
#include "web/login_jobs.h"
#include "youtube/quota_ledger.h"

namespace httplib {
class Server;
}

namespace vu::web {

namespace fs = std::filesystem;

class Api;

struct AppOptions {
  std::optional<fs::path> home;  // default: VU_HOME, else ~/.video_uplinker
  bool start_worker = true;
  service::ServiceOptions service;  // its `home` and `env` are set from here
  service::RuntimeTiming timing;
  std::optional<fs::path> assets;  // default: find_assets()
  const platform::Environment* env = nullptr;
  auth::LoginOptions login;
  // Request handlers. A picker or a queued video can hold one for minutes,
  // and a browser keeps spare connections open that hold one each until
  // they send a request or time out (5 s), so there are plenty.
  int threads = 64;
  double state_cache_seconds = 1;  // see ApiParts
};

class WebApp {
 public:
  explicit WebApp(AppOptions options = {});
  ~WebApp();
  WebApp(const WebApp&) = delete;
  WebApp& operator=(const WebApp&) = delete;

  const std::string& api_token() const noexcept { return token_; }
  service::Runtime& runtime() noexcept { return *runtime_; }
  const service::UplinkerService& service() const noexcept { return *service_; }
  const Api& api() const noexcept { return *api_; }

  // Binds 127.0.0.1:`port` (0: a free port) and returns the port.
  // Throws errors::OsError when the port cannot be had.
  int bind(int port);
  // Serves until `stop`; starts the supervisor first. Returns after the
  // supervisor was closed.
  void listen();
  void stop();
  // True when the last `stop` left the supervisor or no thread behind.
  bool supervisor_stopped() const noexcept { return supervisor_stopped_; }

 private:
  void install();

  AppOptions options_;
  const platform::Environment& env_;
  std::shared_ptr<const service::UplinkerService> service_;
  std::unique_ptr<service::Runtime> runtime_;
  std::string token_;
  LoginJobs jobs_;
  std::unique_ptr<youtube::QuotaLedger> ledger_;
  std::shared_ptr<const net::HttpClient> http_;
  std::shared_ptr<const auth::Accounts> accounts_;
  std::unique_ptr<Api> api_;
  fs::path assets_;
  std::unique_ptr<httplib::Server> server_;
  std::mutex run_mutex_;
  bool stopping_ = false;
  bool listening_ = false;
  int listen_fd_ = -1;  // the server's listening socket, owned by the server
  bool stop_sent_ = false;  // the server is stopped once: a second close would hit a reused descriptor
  bool supervisor_stopped_ = true;
};

// The application for `home`, with the supervisor when `start_worker`.
std::unique_ptr<WebApp> create_app(std::optional<fs::path> home = std::nullopt, bool start_worker = true);

}  // namespace vu::web
