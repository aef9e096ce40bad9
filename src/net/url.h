#pragma once
// A URL parsed once by libcurl. The same parsed handle that callers inspect
// (scheme, host, port, path, user information) is the one the HTTP client
// sends, so the host that was checked is the host contacted.
// Thread-safety: immutable after parsing; copies share the handle.

#include <memory>
#include <optional>
#include <string>

namespace vu::net {

class ParsedUrl {
 public:
  // nullopt when `text` is not an absolute URL libcurl accepts.
  static std::optional<ParsedUrl> parse(const std::string& text);

  const std::string& scheme() const noexcept { return scheme_; }  // lower case
  const std::string& host() const noexcept { return host_; }      // lower case
  // The port written in the URL, or nullopt when it names none.
  const std::optional<int>& port() const noexcept { return port_; }
  const std::string& path() const noexcept { return path_; }  // "/" at least
  bool has_user_info() const noexcept { return has_user_info_; }
  bool has_fragment() const noexcept { return has_fragment_; }
  // The whole URL as libcurl will send it. Secret-bearing URLs (session
  // addresses, bot paths) must never be shown or logged.
  std::string text() const;
  // The libcurl handle (CURLU*), for the client.
  void* handle() const noexcept { return handle_.get(); }

 private:
  std::shared_ptr<void> handle_;
  std::string scheme_, host_, path_;
  std::optional<int> port_;
  bool has_user_info_ = false;
  bool has_fragment_ = false;
};

}  // namespace vu::net
