#pragma once
// OAuth 2.0 user credentials in the authorised-user JSON form that Google's
// auth libraries write ("token", "refresh_token", "token_uri", "client_id",
// "client_secret", "scopes", "expiry" and any further keys, which are kept
// and written back unchanged), and the token-endpoint calls of our own
// implementation: the refresh-token grant and the authorisation-code
// exchange with PKCE.
// Thread-safety: values; the endpoint calls use the HTTP client per call.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "net/http_client.h"
#include "text/json_text.h"

namespace vu::auth {

inline constexpr const char* kTokenUri = "https://oauth2.googleapis.com/token";
inline constexpr const char* kAuthUri = "https://accounts.google.com/o/oauth2/auth";
inline constexpr const char* kScope = "https://www.googleapis.com/auth/youtube.force-ssl";
// An access token counts as valid while it is more than this far from expiry.
inline constexpr double kExpirySkewSeconds = 225;

struct OAuthCredentials {
  std::string token;  // access token; empty when none
  std::string refresh_token;
  std::string token_uri;
  std::string client_id;
  std::string client_secret;
  std::vector<std::string> scopes;
  std::optional<std::vector<std::string>> granted_scopes;  // as the endpoint reported them
  std::optional<double> expiry;  // seconds since the epoch; none: must refresh
  text::Json extra = text::Json::object();  // further keys of the stored form

  // Throws errors::LocalError when a required field is missing or malformed.
  static OAuthCredentials from_json(const text::Json& stored);
  text::Json to_json() const;
  bool valid(double now) const;
};

// A failure answer of the token endpoint: its status and the JSON error
// object (if the body held one). `retryable` for server errors.
class OAuthError : public std::runtime_error, public errors::Kinded, public errors::Traced {
 public:
  OAuthError(int status, text::Json error_object, errors::SourceLocation where = errors::SourceLocation::current());
  int status() const noexcept { return status_; }
  const text::Json& error_object() const noexcept { return error_; }
  std::string error_code() const;
  bool retryable() const noexcept;
  std::string_view kind() const noexcept override { return "RefreshError"; }

 private:
  int status_;
  text::Json error_;
};

struct TokenCallLimits {
  std::chrono::milliseconds connect{10000};
  std::chrono::milliseconds total{120000};
};

// The refresh-token grant: `creds` with a new access token and expiry (and a
// rotated refresh token or granted scopes when the endpoint sends them).
// Throws OAuthError for a refusal and net::TransportError for the network.
OAuthCredentials refresh_grant(const net::HttpClient& http, OAuthCredentials creds, double now,
                               TokenCallLimits limits = {});

// The authorisation-code exchange with the PKCE verifier.
OAuthCredentials exchange_code(const net::HttpClient& http, const text::Json& client, const std::string& code,
                               const std::string& redirect_uri, const std::string& verifier, double now,
                               TokenCallLimits limits);

// "a=b&c=d" with each part percent-encoded.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace vu::auth
