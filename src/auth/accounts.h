#pragma once
// Getting an account alias authorised and keeping it honest about its
// channel: the desktop login (OAuth installed-app flow with PKCE and a
// one-shot loopback listener), the channel lookup, the binding rules, and
// credentials/status/logout for the service, the web UI and `youtube-auth`.
//
// Errors: the error family with the user's messages; AliasError; the
// private-file errors; OsError when no local port can be had.
// Thread-safety: an Accounts object holds no mutable state; a login may run
// in a web-server thread while other threads use the same alias.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "auth/auth_store.h"
#include "net/http_client.h"

namespace vu::auth {

inline constexpr const char* kChannelsUrl = "https://www.googleapis.com/youtube/v3/channels?part=snippet&mine=true";

struct LoginOptions {
  std::chrono::milliseconds wait{300000};      // for the browser redirect
  std::chrono::milliseconds exchange{60000};   // code-for-token exchange
  // Receives "请在浏览器完成授权：{url}"; standard error by default.
  std::function<void(const std::string&)> announce;
};

// Sends `request` with the credentials' access token, after their checks and
// any refresh.
net::HttpResponse authorized_send(PersistentCredentials& creds, const net::HttpClient& http,
                                  net::HttpRequest request);

class Accounts {
 public:
  Accounts(fs::path home, const net::HttpClient& http, const platform::Clock& clock = platform::system_clock(),
           const platform::Environment& env = platform::process_environment(), LoginOptions options = {});

  const AuthStore& store() const noexcept { return store_; }

  // (channel id, title) of the one channel the credentials own.
  std::pair<std::string, std::string> channel_for_credentials(PersistentCredentials& creds) const;
  text::Json login(const std::string& account, const std::optional<std::string>& channel_id,
                   bool open_browser = true) const;
  // The credentials refer to this object's token store: keep it alive while
  // they are used.
  PersistentCredentials get_credentials(const std::string& account) const;
  text::Json status(const std::string& account) const;
  text::Json logout(const std::string& account) const;

  // The installed-app flow alone: fresh credentials for `client` (the
  // `installed` object of client_secret.json).
  OAuthCredentials desktop_flow(const text::Json& client, bool open_browser) const;

 private:
  AuthStore store_;
  const net::HttpClient& http_;
  const platform::Clock& clock_;
  const platform::Environment& env_;
  LoginOptions options_;
};

}  // namespace vu::auth
