#pragma once
// The one HTTP client of the system (libcurl): every request to Google,
// YouTube or Telegram goes through it.
//
// TLS is always verified; redirects are never followed (a 3xx answer is
// returned as it is); only https is spoken. Two development settings of the
// environment apply to every request and nothing else can change where a
// request goes or what it trusts:
//   VU_CONNECT_TO  comma-separated HOST:PORT:CONNECT_HOST:CONNECT_PORT
//                  entries (curl's connect-to), so tests reach a fake
//                  server on loopback under the real host names;
//   VU_CA_FILE     a PEM trust store used instead of the system's.
// A request has a connect time-out and a stall time-out (the longest wait
// between bytes, not a cap on the whole transfer), and optionally a total
// limit. A body is bytes in memory or a region of an open file, streamed
// without holding more than one buffer of it.
//
// Errors: TransportError for every failure to exchange a request and answer
// (its message is curl's description, never the URL, which may hold a
// secret); errors::Interrupted when Ctrl-C stops a transfer;
// errors::LocalError for a request that is not https.
// Connections: a client keeps the curl handles of finished requests and
// reuses them, so consecutive requests to one host (the chunks of an upload)
// share one TLS connection instead of a handshake each; a connection is
// reused only under the same host, trust store and verification.
// Thread-safety: each send works on a handle of its own, taken from the
// client's pool under a lock, so one client may serve several threads.

#include <chrono>
#include <mutex>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "errors/errors.h"
#include "net/url.h"
#include "platform/environment.h"

namespace vu::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct FileRegion {
  int fd = -1;          // an open file, read with pread (its offset is not moved)
  long long offset = 0;
  long long length = 0;
};

struct HttpRequest {
  std::string method = "GET";
  ParsedUrl url;
  Headers headers;
  std::string body;                    // used when `file_body` is empty
  std::optional<FileRegion> file_body;
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds stall_timeout{120000};
  std::optional<std::chrono::milliseconds> total_timeout;
  std::size_t max_response_bytes = 64 << 20;
  long long max_send_speed = 0;  // bytes per second of the body; 0: no limit
  // Called now and then during the transfer with the bytes of the body
  // sent so far (for progress displays; it must not throw).
  std::function<void(long long sent)> on_sent = nullptr;
};

struct HttpResponse {
  int status = 0;
  Headers headers;  // of the final answer, as received
  std::string body;
  // The first header of that name, compared case-insensitively.
  std::optional<std::string> header(std::string_view name) const;
};

class TransportError : public std::runtime_error, public errors::Kinded, public errors::Traced {
 public:
  TransportError(const std::string& what, bool timed_out,
                 errors::SourceLocation where = errors::SourceLocation::current());
  bool timed_out() const noexcept { return timed_out_; }
  std::string_view kind() const noexcept override { return timed_out_ ? "TimeoutError" : "ConnectionError"; }

 private:
  bool timed_out_;
};

class HttpClient {
 public:
  explicit HttpClient(const platform::Environment& env = platform::process_environment());
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  HttpResponse send(const HttpRequest& request) const;

 private:
  void* take_handle() const;           // an idle handle, or a new one
  void give_back(void* handle) const noexcept;  // kept for the next request

  const platform::Environment& env_;
  mutable std::mutex pool_mutex_;
  mutable std::vector<void*> idle_;  // CURL* handles of finished requests
};

}  // namespace vu::net
