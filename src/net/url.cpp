/*
 * Parses a URL text once into a shared libcurl CURLU handle and caches its lower-cased scheme and
 * host, its path and port, and whether user information or a fragment is present; text() reads the
 * full URL back from that same handle.
 */
#include "net/url.h"

#include <curl/curl.h>

#include "text/unicode.h"

namespace vu::net {

namespace {

std::optional<std::string> part(CURLU* url, CURLUPart which, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(url, which, &value, flags) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

}  // namespace

std::optional<ParsedUrl> ParsedUrl::parse(const std::string& text) {
  // curl_url_set takes a C string, so an embedded NUL would cut the text and parse a shorter URL
  // than the one given.
  if (text.find('\0') != std::string::npos) return std::nullopt;
  // The deleter frees the handle when the last ParsedUrl copy sharing it goes away.
  std::shared_ptr<void> handle(curl_url(), [](void* p) { curl_url_cleanup(static_cast<CURLU*>(p)); });
  auto* url = static_cast<CURLU*>(handle.get());
  if (url == nullptr || curl_url_set(url, CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  ParsedUrl out;
  out.handle_ = handle;
  out.scheme_ = text::ascii_lower(part(url, CURLUPART_SCHEME).value_or(""));
  out.host_ = text::ascii_lower(part(url, CURLUPART_HOST).value_or(""));
  out.path_ = part(url, CURLUPART_PATH).value_or("/");
  if (auto port = part(url, CURLUPART_PORT)) {
    try {
      out.port_ = std::stoi(*port);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  out.has_user_info_ = part(url, CURLUPART_USER).has_value() || part(url, CURLUPART_PASSWORD).has_value();
  out.has_fragment_ = part(url, CURLUPART_FRAGMENT).has_value();
  if (out.host_.empty()) return std::nullopt;
  return out;
}

std::string ParsedUrl::text() const { return part(static_cast<CURLU*>(handle_.get()), CURLUPART_URL).value_or(""); }

}  // namespace vu::net
