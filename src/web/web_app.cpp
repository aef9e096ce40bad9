#include "web/web_app.h"

#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "errors/errors.h"
#include "platform/loopback_peer.h"
#include "text/json_text.h"
#include "web/api.h"
#include "web/assets.h"
#include "web/body_model.h"
#include "web/protection.h"

namespace vu::web {

using text::Json;

namespace {

constexpr const char* kInternalMessage = "本地操作失败，请检查事件记录与磁盘权限";
constexpr const char* kPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; frame-ancestors 'none'; "
    "object-src 'none'; base-uri 'none'; form-action 'self'";

void send_json(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(text::to_stored_text(body), "application/json");
}

void add_security_headers(httplib::Response& res) {
  res.set_header("Cache-Control", "no-store");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Referrer-Policy", "no-referrer");
  res.set_header("Content-Security-Policy", kPolicy);
}

std::optional<std::string> header(const httplib::Request& req, const char* name) {
  if (!req.has_header(name)) return std::nullopt;
  return req.get_header_value(name);
}

}  // namespace

WebApp::WebApp(AppOptions options)
    : options_(std::move(options)),
      env_(options_.env ? *options_.env : platform::process_environment()) {
  service::ServiceOptions service_options = options_.service;
  service_options.home = options_.home;
  service_options.env = &env_;
  service_ = std::make_shared<const service::UplinkerService>(std::move(service_options));
  runtime_ = std::make_unique<service::Runtime>(service_, options_.timing);
  token_ = make_token();
  ledger_ = std::make_unique<youtube::QuotaLedger>(service_->home(), service_->store().clock());
  http_ = std::make_shared<const net::HttpClient>(env_);
  accounts_ = std::make_shared<const auth::Accounts>(service_->home(), *http_, service_->store().clock(), env_,
                                                     options_.login);
  api_ = std::make_unique<Api>(
      ApiParts{service_, *runtime_, jobs_, *ledger_, http_, accounts_, env_, options_.state_cache_seconds});
  assets_ = options_.assets ? *options_.assets : find_assets();
  server_ = std::make_unique<httplib::Server>();
  install();
}

WebApp::~WebApp() {
  stop();
  runtime_->close();
}

void WebApp::install() {
  auto& server = *server_;
  const int threads = options_.threads;
  server.new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<std::size_t>(threads)); };
  server.set_payload_max_length(static_cast<std::size_t>(kMaxBody));
  // The library's default also sets SO_REUSEPORT, which would let a second
  // server share the port and take half of the page's requests with another
  // token. Address reuse alone still allows a quick restart.
  server.set_socket_options([this](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    listen_fd_ = sock;
  });

  // One request per connection: a refused request's unread body can never
  // be taken for the next request, and a stop never waits for idle
  // keep-alive connections.
  server.set_keep_alive_max_count(1);

  server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    using Handled = httplib::Server::HandlerResponse;
    const bool api = req.path.rfind("/api/", 0) == 0;
    auto refuse = [&](int status, const Json& body) {
      if (api) {
        send_json(res, status, body);
      } else {
        res.status = status;
        res.set_content(body.value("error", std::string("refused")), "text/plain; charset=utf-8");
      }
      return Handled::Handled;
    };
    const std::string host = req.get_header_value("Host");
    if (!trusted_host(host)) {
      res.status = 400;
      res.set_content("Invalid host header", "text/plain; charset=utf-8");
      return Handled::Handled;
    }
    // Another account of this machine can reach 127.0.0.1 as well; only the
    // user running the server may use it (where the system can tell).
    if (platform::can_identify_loopback_peer()) {
      const auto owner = platform::loopback_peer_uid(req.remote_addr, req.remote_port, req.local_addr, req.local_port);
      if (!owner || *owner != ::geteuid()) return refuse(403, Json{{"error", "forbidden"}});
    }
    if (api) {
      ApiHeaders headers;
      headers.token = req.get_header_value(kTokenHeader);
      headers.origin = header(req, "Origin");
      headers.host = host;
      headers.content_length = header(req, "Content-Length");
      headers.has_transfer_encoding = req.has_header("Transfer-Encoding");
      headers.method = req.method;
      headers.content_encoding = header(req, "Content-Encoding");
      headers.content_type = header(req, "Content-Type");
      if (auto refusal = check_api_request(headers, token_)) return refuse(refusal->status, refusal->body);
    } else if (req.method != "GET" && req.method != "HEAD") {
      // The page and its files are only read; no body is ever taken here.
      res.set_header("Allow", "GET, HEAD");
      return refuse(405, Json{{"error", "method_not_allowed"}});
    } else if (req.has_header("Transfer-Encoding")) {
      return refuse(411, Json{{"error", "length_required"}});
    } else if (req.has_header("Content-Encoding")) {
      return refuse(415, Json{{"error", "unsupported_media_type"}});
    }
    add_security_headers(res);
    return Handled::Unhandled;
  });

  auto dispatch = [this](const httplib::Request& req, httplib::Response& res) {
    try {
      if (req.path == "/" && (req.method == "GET" || req.method == "HEAD")) {
        auto page = read_asset(assets_, "index.html");
        if (!page) throw errors::LocalError("页面文件缺失");
        std::string text = std::move(page->content);
        const std::string placeholder = "__API_TOKEN__";
        for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + token_.size()))
          text.replace(at, placeholder.size(), token_);
        res.status = 200;
        res.set_content(text, "text/html; charset=utf-8");
        return;
      }
      if (req.path.rfind("/static/", 0) == 0 && (req.method == "GET" || req.method == "HEAD")) {
        if (auto asset = read_asset(assets_, req.path.substr(8))) {
          res.status = 200;
          res.set_content(asset->content, asset->media_type.c_str());
        } else {
          res.status = 404;
          res.set_content("Not Found", "text/plain; charset=utf-8");
        }
        return;
      }
      if (req.path.rfind("/api/", 0) != 0) {
        res.status = 404;
        res.set_content("Not Found", "text/plain; charset=utf-8");
        return;
      }
      ApiRequest request{req.method, req.path, {}, req.body};
      for (const auto& [key, value] : req.params) request.query.emplace(key, value);
      const ApiResponse response = api_->handle(request);
      if (!response.allow.empty()) res.set_header("Allow", response.allow);
      if (response.text) {
        res.status = response.status;
        const auto text = response.text;  // shared with other requests; kept alive while it is sent
        res.set_content_provider(
            text->size(), "application/json",
            [text](size_t offset, size_t length, httplib::DataSink& sink) {
              return sink.write(text->data() + offset, length);
            });
      } else {
        send_json(res, response.status, response.body);
      }
    } catch (const errors::Busy& e) {
      send_json(res, 409, Json{{"error", "busy"}, {"message", e.message()}});
    } catch (const errors::UplinkerError& e) {
      send_json(res, 400, Json{{"error", std::string(e.code())}, {"message", e.message()}});
    } catch (const BodyInvalid& e) {
      send_json(res, 422, e.to_json());
    } catch (...) {
      // Never the failure's own text: it may name files, addresses or
      // remote answers.
      send_json(res, 500, Json{{"error", "internal_error"}, {"message", kInternalMessage}});
    }
  };
  // One catch-all per method: the dispatcher decides between the page, the
  // assets, the API and 404/405 itself.
  const httplib::Server::Handler handler(dispatch);
  server.Get(".*", handler);
  server.Post(".*", handler);
  server.Put(".*", handler);
  server.Delete(".*", handler);
  server.Patch(".*", handler);
  server.Options(".*", handler);
}

int WebApp::bind(int port) {
  int bound = port;
  if (port == 0) {
    bound = server_->bind_to_any_port("127.0.0.1");
    if (bound < 0) bound = 0;
  } else if (!server_->bind_to_port("127.0.0.1", port)) {
    bound = 0;
  }
  if (bound <= 0) throw errors::InvalidInput("端口已被占用，请换一个端口或先关闭正在运行的 Uplinker");
  // The library listens with a queue of 5 pending connections; a page
  // opening several at once while uploads keep the accepting thread busy
  // would see its connections dropped and retried a second later.
  if (listen_fd_ >= 0) ::listen(listen_fd_, 128);
  return bound;
}

void WebApp::listen() {
  {
    std::lock_guard lock(run_mutex_);
    if (stopping_) return;
    listening_ = true;
  }
  if (options_.start_worker) runtime_->start();
  server_->listen_after_bind();
  {
    std::lock_guard lock(run_mutex_);
    listening_ = false;
    stopping_ = true;
  }
  supervisor_stopped_ = runtime_->close();
}

void WebApp::stop() {
  // The supervisor stops taking new work at once, while the server lets
  // the requests in flight finish.
  runtime_->request_stop();
  bool listening;
  {
    std::lock_guard lock(run_mutex_);
    if (stop_sent_) return;
    stopping_ = true;
    listening = listening_;
    stop_sent_ = listening;
  }
  if (!listening) return;
  // The server ignores a stop before its accept loop runs: wait for it.
  for (int i = 0; i < 500 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  server_->stop();
}

std::unique_ptr<WebApp> create_app(std::optional<fs::path> home, bool start_worker) {
  AppOptions options;
  options.home = std::move(home);
  options.start_worker = start_worker;
  return std::make_unique<WebApp>(std::move(options));
}

}  // namespace vu::web
