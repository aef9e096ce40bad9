/*
 * Implements the request checks: a random token, a comparison whose time does not depend on
 * content, Host validation, and the ordered API checks. The API checks return the first refusal
 * found. The token and Origin are checked before anything about the body.
 */
#include "web/protection.h"

#include <openssl/crypto.h>

#include "crypto/random.h"

namespace vu::web {

using text::Json;

std::string make_token() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const std::string bytes = crypto::random_bytes(32);
  std::string out;
  // `buffer` carries the unused bits, and the 0x3f mask reads only the newest six, so its older
  // high bits never matter.
  unsigned buffer = 0;
  int bits = 0;
  for (unsigned char byte : bytes) {
    buffer = (buffer << 8) | byte;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(buffer >> bits) & 0x3f]);
    }
  }
  // 32 bytes are 256 bits: 42 full groups of six use 252 bits, and the last 4 bits are shifted
  // left by two to form the 43rd character.
  if (bits > 0) out.push_back(kAlphabet[(buffer << (6 - bits)) & 0x3f]);
  return out;
}

bool same_token(std::string_view given, std::string_view expected) noexcept {
  // The length of the token is public (43); only its content is secret.
  if (given.size() != expected.size()) return false;
  return CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

bool trusted_host(std::string_view host) {
  std::string_view name = host;
  // Only the last colon splits off the port, so "localhost:8080" checks "localhost"; any non-digit
  // in the port refuses the host.
  if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    const std::string_view port = host.substr(colon + 1);
    for (char c : port)
      if (c < '0' || c > '9') return false;
    name = host.substr(0, colon);
  }
  return name == "127.0.0.1" || name == "localhost";
}

std::optional<Refusal> check_api_request(const ApiHeaders& headers, std::string_view api_token) {
  if (!same_token(headers.token, api_token))
    return Refusal{403, Json{{"error", "forbidden"}, {"message", "页面已过期，请刷新后重试"}}};
  if (headers.origin && *headers.origin != headers.scheme + "://" + headers.host)
    return Refusal{403, Json{{"error", "forbidden"}}};
  const bool sends_body = headers.method == "POST" || headers.method == "PUT" || headers.method == "PATCH";
  // Transfer-Encoding is refused even when Content-Length is also present.
  if (headers.has_transfer_encoding || (sends_body && !headers.content_length))
    return Refusal{411, Json{{"error", "length_required"}}};
  if (headers.content_length) {
    const std::string& text = *headers.content_length;
    // Only ASCII digits pass, so "", "-1" or " 5" give 400 before `std::stoll`. The 18-digit cap
    // below keeps the value inside long long.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
      return Refusal{400, Json{{"error", "invalid_length"}}};
    // A run of digits too long to convert is over the limit whatever it says.
    if (text.size() > 18 || std::stoll(text) > kMaxBody) return Refusal{413, Json{{"error", "request_too_large"}}};
  }
  const Refusal unsupported{415, Json{{"error", "unsupported_media_type"}}};
  // Only the exact text "identity" counts as uncompressed.
  if (headers.content_encoding && *headers.content_encoding != "identity") return unsupported;
  if (headers.content_type) {
    const std::string& type = *headers.content_type;
    // These are prefix tests, so "multipart/form-data; boundary=x" is refused while
    // "application/json" passes.
    if (type.rfind("application/x-www-form-urlencoded", 0) == 0 || type.rfind("multipart/", 0) == 0) return unsupported;
  }
  return std::nullopt;
}

}  // namespace vu::web
