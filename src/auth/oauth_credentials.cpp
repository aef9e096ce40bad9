/*
 * Converts stored OAuth credentials to and from JSON and performs the two token-endpoint calls:
 * the refresh grant and the authorisation-code exchange. Both build a form body with form_encode
 * and POST it through post_form. The status and parsed answer then go to apply_answer, which
 * either updates a copy of the credentials or throws OAuthError carrying the status and any error
 * object. valid() treats a token as usable only while now is earlier than its expiry less
 * kExpirySkewSeconds.
 */
#include "auth/oauth_credentials.h"

#include <curl/curl.h>

#include <memory>

#include "errors/errors.h"
#include "text/iso_time.h"
#include "text/unicode.h"

namespace vu::auth {

using text::Json;

namespace {

// These keys are read into named fields; any other key is kept in extra and written back by
// to_json.
const char* const kKnownKeys[] = {"token", "refresh_token", "token_uri", "client_id", "client_secret", "scopes",
                                  "expiry"};

std::string text_field(const Json& stored, const char* key, bool required) {
  auto it = stored.find(key);
  // A null value counts as missing.
  if (it == stored.end() || it->is_null()) {
    if (required) throw errors::LocalError(std::string("credentials lack ") + key);
    return {};
  }
  if (!it->is_string()) throw errors::LocalError(std::string("credentials field is not text: ") + key);
  return it->get<std::string>();
}

// Splits on spaces and drops empty pieces, so "a  b " gives ["a", "b"].
std::vector<std::string> split_scopes(const std::string& text) {
  std::vector<std::string> out;
  std::string current;
  for (char c : text) {
    if (c == ' ') {
      if (!current.empty()) out.push_back(current), current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) out.push_back(current);
  return out;
}

std::string escape(const std::string& value) {
  // curl_easy_escape percent-encodes every byte outside the unreserved set. A space becomes %20,
  // and an '&' or '=' inside a value cannot split the form. The result is freed with curl_free.
  std::unique_ptr<char, decltype(&curl_free)> out(curl_easy_escape(nullptr, value.c_str(), static_cast<int>(value.size())),
                                                  &curl_free);
  if (!out) throw std::bad_alloc();
  return out.get();
}

Json post_form(const net::HttpClient& http, const std::string& token_uri,
               const std::vector<std::pair<std::string, std::string>>& fields, TokenCallLimits limits, int* status) {
  const auto url = net::ParsedUrl::parse(token_uri);
  if (!url) throw errors::LocalError("token endpoint is not a URL");
  net::HttpRequest request;
  request.method = "POST";
  request.url = *url;
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
  request.body = form_encode(fields);
  request.connect_timeout = limits.connect;
  // The stall and total limits are both taken from limits.total.
  request.stall_timeout = limits.total;
  request.total_timeout = limits.total;
  const auto response = http.send(request);
  *status = response.status;
  try {
    return text::parse_json(response.body);
  } catch (const text::JsonDecodeError&) {
    // A non-JSON body becomes null, which apply_answer treats as a failure with no error object.
    return nullptr;
  }
}

// Applies a successful token answer to `creds`.
OAuthCredentials apply_answer(OAuthCredentials creds, int status, const Json& answer, double now) {
  // Anything other than a 200 with a string access_token fails. The answer is kept as the error
  // object only when it has an "error" key, so error_code() is empty otherwise.
  if (status != 200 || !answer.is_object() || !answer.contains("access_token") || !answer["access_token"].is_string()) {
    Json error_object = answer.is_object() && answer.contains("error") ? answer : Json(nullptr);
    throw OAuthError(status, error_object);
  }
  creds.token = answer["access_token"].get<std::string>();
  // Example: now 1000 and expires_in 3599 give expiry 4599. Without expires_in the expiry is
  // cleared, so valid() reports false and the token will be refreshed.
  if (answer.contains("expires_in") && answer["expires_in"].is_number())
    creds.expiry = now + answer["expires_in"].get<double>();
  else
    creds.expiry.reset();
  // When the answer carries no refresh_token, the old one is kept.
  if (answer.contains("refresh_token") && answer["refresh_token"].is_string())
    creds.refresh_token = answer["refresh_token"].get<std::string>();
  // granted_scopes is only set when the answer names scopes; otherwise it keeps its previous
  // value.
  if (answer.contains("scope") && answer["scope"].is_string())
    creds.granted_scopes = split_scopes(answer["scope"].get<std::string>());
  return creds;
}

}  // namespace

OAuthCredentials OAuthCredentials::from_json(const Json& stored) {
  if (!stored.is_object()) throw errors::LocalError("credentials are not an object");
  OAuthCredentials creds;
  creds.token = text_field(stored, "token", false);
  // token is optional, while the refresh token, the endpoint and the client pair are required.
  creds.refresh_token = text_field(stored, "refresh_token", true);
  creds.token_uri = text_field(stored, "token_uri", true);
  creds.client_id = text_field(stored, "client_id", true);
  creds.client_secret = text_field(stored, "client_secret", true);
  // Scopes may be stored as one space-separated string or as an array of strings; anything else
  // fails.
  if (auto it = stored.find("scopes"); it != stored.end() && !it->is_null()) {
    if (it->is_string()) {
      creds.scopes = split_scopes(it->get<std::string>());
    } else if (it->is_array()) {
      for (const auto& scope : *it) {
        if (!scope.is_string()) throw errors::LocalError("scope is not text");
        creds.scopes.push_back(scope.get<std::string>());
      }
    } else {
      throw errors::LocalError("scopes are malformed");
    }
  }
  if (auto it = stored.find("expiry"); it != stored.end() && !it->is_null()) {
    if (!it->is_string()) throw errors::LocalError("expiry is not text");
    std::string value = it->get<std::string>();
    // A trailing Z is dropped before parsing. A value with an explicit offset is moved to UTC by
    // subtracting that offset, so +02:00 gives a time two hours earlier.
    if (!value.empty() && value.back() == 'Z') value.pop_back();
    const auto parsed = text::parse_iso8601(value);
    if (!parsed) throw errors::LocalError("expiry is not a time");
    // Stored without an offset, in UTC.
    creds.expiry = text::to_epoch_seconds(text::UtcTime{parsed->wall.time_since_epoch()} -
                                          parsed->offset.value_or(std::chrono::seconds{0}));
  }
  for (const auto& item : stored.items())
    if (std::none_of(std::begin(kKnownKeys), std::end(kKnownKeys), [&](const char* k) { return item.key() == k; }))
      creds.extra[item.key()] = item.value();
  return creds;
}

Json OAuthCredentials::to_json() const {
  Json out = Json::object();
  // An empty token is written as null, which from_json reads back as empty.
  out["token"] = token.empty() ? Json(nullptr) : Json(token);
  out["refresh_token"] = refresh_token;
  out["token_uri"] = token_uri;
  out["client_id"] = client_id;
  out["client_secret"] = client_secret;
  out["scopes"] = scopes;
  for (const auto& item : extra.items()) out[item.key()] = item.value();
  // The expiry is written in UTC with a trailing Z, and it is omitted when unknown.
  if (expiry) {
    std::string when = text::format_utc_z(text::from_epoch_seconds(*expiry));
    out["expiry"] = when;
  }
  return out;
}

bool OAuthCredentials::valid(double now) const {
  // A token with no known expiry is never valid, so it is refreshed before use.
  return !token.empty() && expiry.has_value() && now < *expiry - kExpirySkewSeconds;
}

OAuthError::OAuthError(int status, Json error_object, errors::SourceLocation where)
    : std::runtime_error("token endpoint refused the request"), Traced(where), status_(status),
      error_(std::move(error_object)) {}

std::string OAuthError::error_code() const {
  if (error_.is_object() && error_.contains("error") && error_["error"].is_string())
    return error_["error"].get<std::string>();
  return {};
}

// Status 500 and above, 429 and 408 count as retryable.
bool OAuthError::retryable() const noexcept { return status_ >= 500 || status_ == 429 || status_ == 408; }

// Joins escaped name=value pairs with '&'; an empty list gives an empty string.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += "&";
    out += escape(name) + "=" + escape(value);
  }
  return out;
}

OAuthCredentials refresh_grant(const net::HttpClient& http, OAuthCredentials creds, double now, TokenCallLimits limits) {
  int status = 0;
  const Json answer = post_form(http, creds.token_uri,
                                {{"grant_type", "refresh_token"},
                                 {"refresh_token", creds.refresh_token},
                                 {"client_id", creds.client_id},
                                 {"client_secret", creds.client_secret}},
                                limits, &status);
  return apply_answer(std::move(creds), status, answer, now);
}

OAuthCredentials exchange_code(const net::HttpClient& http, const Json& client, const std::string& code,
                               const std::string& redirect_uri, const std::string& verifier, double now,
                               TokenCallLimits limits) {
  // Starts from empty credentials. The endpoint and client pair come from the client JSON, and the
  // requested scope is recorded so check_scopes has a list to use when the answer names no scopes.
  OAuthCredentials creds;
  creds.token_uri = client.value("token_uri", std::string());
  creds.client_id = client.value("client_id", std::string());
  creds.client_secret = client.value("client_secret", std::string());
  creds.scopes = {kScope};
  int status = 0;
  const Json answer = post_form(http, creds.token_uri,
                                {{"grant_type", "authorization_code"},
                                 {"code", code},
                                 {"redirect_uri", redirect_uri},
                                 {"client_id", creds.client_id},
                                 {"client_secret", creds.client_secret},
                                 {"code_verifier", verifier}},
                                limits, &status);
  return apply_answer(std::move(creds), status, answer, now);
}

}  // namespace vu::auth
