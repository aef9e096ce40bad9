/*
 * Logs an account alias in through the installed-app OAuth flow with PKCE and checks which channel
 * a set of credentials reaches. login reads the stored record under the account lock and then
 * releases it. It runs desktop_flow, which starts a loopback listener on a serving thread, waits
 * for the browser redirect and exchanges the code for tokens. It then asks the channels endpoint
 * with the fresh token and hands the result to AuthStore::commit_login with the revision it first
 * read, so a record changed meanwhile is not overwritten. status and channel_for_credentials go
 * through authorized_send, which lets PersistentCredentials check the file and refresh before each
 * request.
 */
#include "auth/accounts.h"

#include <httplib.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <thread>

#include "crypto/random.h"
#include "errors/errors.h"
#include "net/api_response.h"
#include "platform/browser.h"
#include "platform/interrupt.h"

namespace vu::auth {

using errors::AuthRequired;
using text::Json;

namespace {

// Standard base64 from OpenSSL, turned into the unpadded URL-safe alphabet. The buffer holds 4
// characters per started 3-byte group, plus the NUL that EVP_EncodeBlock writes. For 48 random
// bytes that is 65; the call returns 64 and there is no padding to strip. A 32-byte digest encodes
// to 44 characters and loses one '=' to end at 43.
std::string base64url(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  // Drops the trailing NUL so the length equals the encoded length the call returned.
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

// Returns the raw binary digest, not hex, because the PKCE challenge is the base64url of the
// binary hash.
std::string sha256_bytes(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest), length);
}

// The redirect the browser brings back to the loopback listener.
struct Redirect {
  std::mutex mutex;
  std::condition_variable arrived;
  // Set by the first redirect that carries a code or an error; it ends the waiting loop and turns
  // later redirects away.
  bool done = false;
  // A state mismatch is recorded rather than thrown because it is found on the listener thread;
  // desktop_flow turns it into AuthRequired after the wait.
  bool state_mismatch = false;
  std::string code;
  std::string error;
};

// Every channel lookup uses the same limits: 10 s to connect and at most 60 s in all.
net::HttpRequest channel_request() {
  net::HttpRequest request;
  request.url = *net::ParsedUrl::parse(kChannelsUrl);
  request.connect_timeout = std::chrono::seconds(10);
  request.stall_timeout = std::chrono::seconds(60);
  request.total_timeout = std::chrono::seconds(60);
  return request;
}

// The one channel of a channel-list answer.
std::pair<std::string, std::string> only_channel(const Json& body) {
  // A missing "items" becomes an empty array and fails the count check. Exactly one channel is
  // required: zero channels, or two or more, end in PermissionDenied rather than a guess.
  const Json items = body.value("items", Json::array());
  if (!items.is_array() || items.size() != 1 || !items[0].is_object() || !items[0].contains("id") ||
      !items[0]["id"].is_string())
    throw errors::PermissionDenied("需要一个明确的 YouTube 频道；请检查该 Google/品牌账号的频道选择");
  const Json& channel = items[0];
  // The title stays empty when the answer has no snippet title; only the id is mandatory.
  std::string title;
  if (channel.contains("snippet") && channel["snippet"].is_object() && channel["snippet"].contains("title") &&
      channel["snippet"]["title"].is_string())
    title = channel["snippet"]["title"].get<std::string>();
  return {channel["id"].get<std::string>(), title};
}

}  // namespace

// The request is taken by value, so the Authorization header goes on this copy only.
// before_request runs first because it may replace the access token by refreshing, and it throws
// AuthRequired if the file no longer holds this login.
net::HttpResponse authorized_send(PersistentCredentials& creds, const net::HttpClient& http, net::HttpRequest request) {
  creds.before_request(http);
  request.headers.emplace_back("Authorization", "Bearer " + creds.access_token());
  return http.send(request);
}

Accounts::Accounts(fs::path home, const net::HttpClient& http, const platform::Clock& clock,
                   const platform::Environment& env, LoginOptions options)
    : store_(std::move(home), clock, env), http_(http), clock_(clock), env_(env), options_(std::move(options)) {
  // With no announce callback given, the authorisation URL is printed to standard error.
  if (!options_.announce) options_.announce = [](const std::string& text) { std::cerr << text << std::endl; };
}

std::pair<std::string, std::string> Accounts::channel_for_credentials(PersistentCredentials& creds) const {
  net::HttpResponse response;
  try {
    response = authorized_send(creds, http_, channel_request());
  } catch (const net::TransportError&) {
    throw errors::TemporaryFailure("查询频道时网络故障");
  }
  return only_channel(net::read_response(response, clock_.now()));
}

OAuthCredentials Accounts::desktop_flow(const Json& client, bool open_browser) const {
  // PKCE: 48 random bytes give a 64-character verifier. Only its hashed form goes in the browser
  // URL, and the verifier itself is sent only in the token exchange. The 24-byte state (32
  // characters) ties the redirect to this run.
  const std::string verifier = base64url(crypto::random_bytes(48));
  const std::string challenge = base64url(sha256_bytes(verifier));
  const std::string state = base64url(crypto::random_bytes(24));

  // Declared before the listener and the thread, so it outlives the handler that writes to it
  // under its mutex.
  Redirect redirect;
  httplib::Server listener;
  listener.set_logger(nullptr);
  listener.Get(R"(/.*)", [&](const httplib::Request& req, httplib::Response& res) {
    // A browser also asks for /favicon.ico and the like: only the redirect
    // (carrying a code or an error) counts.
    if (!req.has_param("code") && !req.has_param("error")) {
      res.status = 404;
      return;
    }
    std::lock_guard lock(redirect.mutex);
    // Only the first counted redirect is taken; a repeat gets 404 and cannot replace the code
    // being exchanged.
    if (redirect.done) {
      res.status = 404;
      return;
    }
    redirect.done = true;
    // A wrong or missing state still sets done, so a stray redirect fails the login at once
    // instead of leaving it to time out.
    if (req.get_param_value("state") != state) {
      redirect.state_mismatch = true;
      res.status = 400;
    } else {
      redirect.code = req.get_param_value("code");
      redirect.error = req.get_param_value("error");
      res.set_content("授权已接收，可以关闭此窗口。", "text/plain; charset=utf-8");
    }
    redirect.arrived.notify_all();
  });
  // Binds the IPv4 loopback on a port the system picks; a non-positive result means no port could
  // be had.
  const int port = listener.bind_to_any_port("127.0.0.1");
  if (port <= 0) throw errors::OsError(EADDRNOTAVAIL, "bind loopback listener");
  std::thread serving([&] { listener.listen_after_bind(); });
  // Stop is declared after the thread, so its destructor runs first on every exit, including the
  // timeout, interrupt and refusal throws below. Joining there keeps a joinable std::thread from
  // being destroyed, which would terminate the process. It waits for the server to report running
  // so that stop() is not sent before listen_after_bind has started.
  struct Stop {
    httplib::Server& server;
    std::thread& thread;
    ~Stop() {
      while (!server.is_running() && thread.joinable()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      server.stop();
      if (thread.joinable()) thread.join();
    }
  } stop{listener, serving};

  // The redirect URI carries the bound port, and the token exchange repeats this exact URI.
  const std::string redirect_uri = "http://localhost:" + std::to_string(port) + "/";
  const std::string url = client.value("auth_uri", std::string(kAuthUri)) + "?" +
                          form_encode({{"response_type", "code"},
                                       {"client_id", client.value("client_id", std::string())},
                                       {"redirect_uri", redirect_uri},
                                       {"scope", kScope},
                                       {"state", state},
                                       {"code_challenge", challenge},
                                       {"code_challenge_method", "S256"},
                                       {"access_type", "offline"},
                                       {"prompt", "consent"}});
  // The address is announced before any browser is started, so it is shown even when opening one
  // fails.
  options_.announce("请在浏览器完成授权：" + url);
  if (open_browser) {
    try {
      platform::open_in_browser(url, env_);
    } catch (const std::system_error&) {
      // The address is printed; the user can open it by hand.
    }
  }

  {
    // A signal cannot wake the condition variable, so the wait looks at the
    // Ctrl-C flag in short slices; the listener stops on the way out.
    using std::chrono::steady_clock;
    // With the default 300000 ms wait, the loop wakes at least every 50 ms to check the interrupt
    // flag, and it throws AuthRequired after five minutes without a redirect.
    const auto deadline = steady_clock::now() + options_.wait;
    std::unique_lock lock(redirect.mutex);
    while (!redirect.done) {
      platform::check_interrupt();
      const auto now = steady_clock::now();
      if (now >= deadline) throw AuthRequired("等待本机浏览器授权超时，请重新运行 login");
      redirect.arrived.wait_until(lock, std::min<steady_clock::time_point>(deadline, now + std::chrono::milliseconds(50)));
    }
  }
  // An error parameter, an empty code or a state mismatch all end in the same AuthRequired; the
  // listener has already been stopped by the time this runs.
  if (redirect.state_mismatch || !redirect.error.empty() || redirect.code.empty())
    throw AuthRequired("OAuth 被拒绝或授权范围不完整，请重新运行 login");

  OAuthCredentials creds;
  try {
    // The exchange gets 10 s to connect and options_.exchange (60000 ms by default) in all.
    creds = exchange_code(http_, client, redirect.code, redirect_uri, verifier, clock_.now(),
                          TokenCallLimits{std::chrono::seconds(10), options_.exchange});
  } catch (const net::TransportError&) {
    throw errors::TemporaryFailure("OAuth 登录网络故障");
  } catch (const OAuthError&) {
    throw AuthRequired("OAuth 被拒绝或授权范围不完整，请重新运行 login");
  }
  // The scope is checked here only when the token answer listed granted scopes; otherwise
  // commit_login's check falls back to the requested scopes.
  if (creds.granted_scopes &&
      std::find(creds.granted_scopes->begin(), creds.granted_scopes->end(), kScope) == creds.granted_scopes->end())
    throw AuthRequired("OAuth 被拒绝或授权范围不完整，请重新运行 login");
  return creds;
}

Json Accounts::login(const std::string& account, const std::optional<std::string>& channel_id,
                     bool open_browser) const {
  // The record is read under the lock, and the lock is released before the browser flow, which may
  // take minutes. The revision read here is checked again by commit_login under the lock.
  Json previous;
  {
    auto held = store_.lock(account);
    previous = store_.read(account);
  }
  // read only returns an object with a non-empty string channel_id, so an existing record always
  // yields its bound channel.
  const std::optional<std::string> expected =
      previous.is_object() ? std::optional<std::string>(previous["channel_id"].get<std::string>()) : std::nullopt;
  const std::optional<std::string> revision =
      previous.is_object() && previous.contains("revision") && previous["revision"].is_string()
          ? std::optional<std::string>(previous["revision"].get<std::string>())
          : std::nullopt;
  // An alias already bound to a channel cannot be pointed at another one; this is checked before
  // any browser work.
  if (expected && channel_id && *expected != *channel_id)
    throw errors::ChannelMismatch("--channel-id 与已绑定频道不符，请使用新的账号别名");

  Json client_file;
  try {
    client_file = files::read_json(store_.home() / "client_secret.json");
  } catch (const std::system_error& e) {
    // Other file errors propagate unchanged; only a missing file or bad JSON becomes the placement
    // hint.
    if (e.code().value() != ENOENT) throw;
    throw errors::InvalidInput("请在 VU_HOME/client_secret.json 放置 Google 桌面应用 OAuth 客户端文件");
  } catch (const text::JsonDecodeError&) {
    throw errors::InvalidInput("请在 VU_HOME/client_secret.json 放置 Google 桌面应用 OAuth 客户端文件");
  }
  const Json installed = client_file.is_object() && client_file.contains("installed") && client_file["installed"].is_object()
                             ? client_file["installed"]
                             : Json::object();
  // Both endpoints must match the expected constants exactly; a missing key compares as null and
  // fails too.
  if (installed.value("token_uri", Json(nullptr)) != kTokenUri || installed.value("auth_uri", Json(nullptr)) != kAuthUri)
    throw errors::InvalidInput("需要 Google 官方 Desktop app OAuth 客户端配置");

  const OAuthCredentials fresh = desktop_flow(installed, open_browser);
  // The fresh credentials are not in the token file yet, so the channel is
  // asked with their access token directly.
  auto request = channel_request();
  request.headers.emplace_back("Authorization", "Bearer " + fresh.token);
  net::HttpResponse response;
  try {
    response = http_.send(request);
  } catch (const net::TransportError&) {
    throw errors::TemporaryFailure("查询频道时网络故障");
  }
  const auto [actual, title] = only_channel(net::read_response(response, clock_.now()));
  // An explicit channel_id wins, else the bound channel is used; with neither, any single channel
  // is accepted. Example: an alias bound to channel A whose browser login picked channel B fails
  // here, and the token file is left as it was.
  const std::optional<std::string> target = channel_id ? channel_id : expected;
  if (target && *target != actual) throw errors::ChannelMismatch("实际授权频道与目标频道不同；原凭据未更改");
  return store_.commit_login(account, fresh, actual, title, revision);
}

PersistentCredentials Accounts::get_credentials(const std::string& account) const {
  PersistentCredentials creds = store_.credentials(account);
  // A token already expired when loaded is refreshed at once; before_request repeats the check
  // before each request.
  if (!creds.valid()) creds.refresh(http_);
  return creds;
}

Json Accounts::status(const std::string& account) const {
  PersistentCredentials creds = get_credentials(account);
  const auto [channel, title] = channel_for_credentials(creds);
  // Compares the channel the token really reaches with the one bound in the file, so a grant that
  // now reaches another channel is reported rather than used.
  if (channel != creds.channel_id()) throw errors::ChannelMismatch("实际频道与已绑定频道不同，请重新授权");
  Json out = Json::object();
  out["account"] = account;
  out["authorized"] = true;
  out["channel_id"] = channel;
  out["channel_title"] = title;
  return out;
}

// Only the local record changes; the credentials are dropped from it but the channel binding
// stays.
Json Accounts::logout(const std::string& account) const { return store_.logout(account); }

}  // namespace vu::auth
