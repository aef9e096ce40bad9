#pragma once
// The checks every request to the local web server passes before a route
// runs: the page and its API must not be reachable from another site (DNS
// rebinding, cross-site requests) or from a page of an earlier process.
//
// Order: trusted Host (every path), then for "/api/" paths the token
// header, the Origin and the declared length. Each refusal has a fixed
// status and body and is answered before any body is read.
// Thread-safety: pure functions.

#include <optional>
#include <string>
#include <string_view>

#include "text/json_text.h"

namespace vu::web {

inline constexpr long long kMaxBody = 1048576;
inline constexpr const char* kTokenHeader = "X-Uplinker-Token";

// 32 random bytes as URL-safe Base64 without padding (43 characters).
std::string make_token();
// Equality in time independent of where the texts differ.
bool same_token(std::string_view given, std::string_view expected) noexcept;

// The host name of a Host header without its port is "127.0.0.1" or
// "localhost".
bool trusted_host(std::string_view host_header);

struct Refusal {
  int status;
  text::Json body;
};

struct ApiHeaders {
  std::string token;                  // missing: empty
  std::optional<std::string> origin;
  std::string host;
  std::string scheme = "http";
  std::optional<std::string> content_length;
  bool has_transfer_encoding = false;
  std::string method = "GET";
  std::optional<std::string> content_encoding;
  std::optional<std::string> content_type;
};

// The first failed API check, or nothing when the request may go on:
// token (403 with the reload message), Origin (403), then the body: sent
// without a declared length (chunked, or a POST, PUT or PATCH without
// Content-Length) 411, as its size would only be known after reading it;
// a length that is not a number 400; over 1 MiB 413; compressed
// (Content-Encoding other than identity: its size after decoding is
// unknown) or form-encoded 415 {"error": "unsupported_media_type"}.
std::optional<Refusal> check_api_request(const ApiHeaders& headers, std::string_view api_token);

}  // namespace vu::web
