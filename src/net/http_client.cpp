/*
 * Sends one HTTPS request through libcurl and collects the response. HttpClient keeps a
 * mutex-guarded pool of idle easy handles. send leases one through take_handle, configures it, and
 * a scope guard returns it through give_back even when an exception leaves. A per-call Transfer
 * record is shared with four callbacks: they append the body, collect headers, feed the request
 * body from memory or a file region, and report progress and interrupts. After curl_easy_perform,
 * the flags these callbacks set decide which error is thrown.
 */
#include "net/http_client.h"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>

#include "platform/interrupt.h"
#include "text/unicode.h"

namespace vu::net {

namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Lives on send's stack for one perform call; request refers to send's own argument. Curl reports
// only a generic abort code, so send reads too_large and read_errno afterwards to name the cause.
struct Transfer {
  const HttpRequest& request;
  HttpResponse response;
  std::size_t sent = 0;  // bytes of the body handed to curl
  bool too_large = false;
  int read_errno = 0;
};

// Returning less than offered makes curl fail the transfer, and too_large records that the limit
// was the cause. The whole chunk is refused: with a limit of 1000, 900 bytes held and 200 offered,
// none of the 200 is kept.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (transfer->response.body.size() + n > transfer->request.max_response_bytes) {
    transfer->too_large = true;
    return 0;  // aborts the transfer
  }
  transfer->response.body.append(data, n);
  return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // Curl passes the status line of every answer, interim 1xx ones included, so clearing here
  // leaves only the final answer's headers.
  if (line.rfind("HTTP/", 0) == 0) {
    transfer->response.headers.clear();  // a new (final or interim) answer begins
    return n;
  }
  // Lines without a colon, such as the blank line that ends the headers, are skipped. The name is
  // kept verbatim; the value loses its leading blanks, and its trailing CR/LF was already removed
  // above.
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string name(line.substr(0, colon));
  std::string value(line.substr(colon + 1));
  const auto first = value.find_first_not_of(" \t");
  value = first == std::string::npos ? std::string() : value.substr(first);
  transfer->response.headers.emplace_back(std::move(name), std::move(value));
  return n;
}

// A file region is read with pread at offset + sent, leaving the descriptor's own position
// untouched; otherwise bytes are copied from the in-memory body. Returning 0 ends the upload. A
// short pread returns fewer bytes, and curl simply calls again.
std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const auto& request = transfer->request;
  const std::size_t room = size * count;
  if (request.file_body) {
    const auto& region = *request.file_body;
    const long long left = region.length - static_cast<long long>(transfer->sent);
    if (left <= 0) return 0;
    const std::size_t want = static_cast<std::size_t>(std::min<long long>(left, static_cast<long long>(room)));
    ssize_t got;
    do {
      got = ::pread(region.fd, buffer, want, static_cast<off_t>(region.offset + static_cast<long long>(transfer->sent)));
    } while (got < 0 && errno == EINTR);
    // A pread that returns 0 before length bytes were sent means the file is shorter than its
    // region. Storing EIO or the errno lets send throw OsError instead of a transport error.
    if (got <= 0) {
      transfer->read_errno = got < 0 ? errno : EIO;  // a file shorter than its region
      return CURL_READFUNC_ABORT;
    }
    transfer->sent += static_cast<std::size_t>(got);
    return static_cast<std::size_t>(got);
  }
  const std::size_t left = request.body.size() - transfer->sent;
  const std::size_t n = std::min(left, room);
  std::copy_n(request.body.data() + transfer->sent, n, buffer);
  transfer->sent += n;
  return n;
}

// The last argument is the number of bytes uploaded so far. A nonzero return aborts with
// CURLE_ABORTED_BY_CALLBACK, which send turns into Interrupted after checking the flag again.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t sent) {
  const auto* transfer = static_cast<Transfer*>(user);
  // Nothing may unwind through curl's frames: a failing display is ignored.
  if (transfer->request.on_sent && sent > 0) {
    try {
      transfer->request.on_sent(static_cast<long long>(sent));
    } catch (...) {
    }
  }
  return platform::interrupt_requested() ? 1 : 0;
}

// Pieces are trimmed and empty ones dropped: "a, ,b," gives {"a", "b"}.
std::vector<std::string> split_commas(const std::string& text) {
  std::vector<std::string> out;
  std::string current;
  for (char c : text) {
    if (c == ',') {
      if (!text::trim(current).empty()) out.push_back(text::trim(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!text::trim(current).empty()) out.push_back(text::trim(current));
  return out;
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// release comes before reset because curl_slist_append adds to the existing list, so next heads
// the same nodes. Resetting without releasing would run curl_slist_free_all on them. When the
// append fails, the old list stays owned.
void append(Slist& list, const std::string& item) {
  curl_slist* next = curl_slist_append(list.get(), item.c_str());
  if (next == nullptr) throw std::bad_alloc();
  list.release();
  list.reset(next);
}

}  // namespace

// Comparison ignores ASCII case, and the first matching header wins.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
  const std::string wanted = text::ascii_lower(name);
  for (const auto& [key, value] : headers)
    if (text::ascii_lower(key) == wanted) return value;
  return std::nullopt;
}

TransportError::TransportError(const std::string& what, bool timed_out, errors::SourceLocation where)
    : std::runtime_error(what), Traced(where), timed_out_(timed_out) {}

HttpClient::HttpClient(const platform::Environment& env) : env_(env) { global_init(); }

HttpClient::~HttpClient() {
  for (void* handle : idle_) curl_easy_cleanup(static_cast<CURL*>(handle));
}

// The lock covers only the pool. curl_easy_init runs after it is released, so creating a handle
// never blocks other threads.
void* HttpClient::take_handle() const {
  {
    std::lock_guard lock(pool_mutex_);
    if (!idle_.empty()) {
      void* handle = idle_.back();
      idle_.pop_back();
      // Back to a blank handle; its live connections and TLS session cache stay.
      curl_easy_reset(static_cast<CURL*>(handle));
      return handle;
    }
  }
  CURL* handle = curl_easy_init();
  if (handle == nullptr) throw std::bad_alloc();
  return handle;
}

// noexcept because Lease's destructor calls it; push_back may throw bad_alloc.
void HttpClient::give_back(void* handle) const noexcept {
  try {
    std::lock_guard lock(pool_mutex_);
    idle_.push_back(handle);
  } catch (...) {
    curl_easy_cleanup(static_cast<CURL*>(handle));  // no room to keep it
  }
}

HttpResponse HttpClient::send(const HttpRequest& request) const {
  // A URL that is not https is refused before any handle is leased.
  if (request.url.handle() == nullptr || request.url.scheme() != "https")
    throw errors::LocalError("only https requests are sent");
  // The handle returns to the pool whatever the outcome: a failed transfer
  // leaves it sound, since curl closes a connection it cannot trust.
  struct Lease {
    const HttpClient& client;
    CURL* handle;
    ~Lease() { client.give_back(handle); }
  } lease{*this, static_cast<CURL*>(take_handle())};
  CURL* h = lease.handle;
  Transfer transfer{request, {}, 0, false, 0};

  curl_easy_setopt(h, CURLOPT_CURLU, static_cast<CURLU*>(request.url.handle()));
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  // Redirects are not followed, so a 3xx comes back to the caller unchanged.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // NOSIGNAL keeps curl from using signals for its timeouts, which matters when several threads
  // send at once.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  // The stall timeout is rounded up from milliseconds to whole seconds, with a minimum of 1: 1500
  // ms gives 2 s, and 0 gives 1 s. With LOW_SPEED_LIMIT 1, curl aborts when under 1 byte/s for
  // that long.
  const long stall_seconds = std::max<long>(1, static_cast<long>((request.stall_timeout.count() + 999) / 1000));
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, stall_seconds);
  if (request.total_timeout) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout->count()));
  if (request.max_send_speed > 0)
    curl_easy_setopt(h, CURLOPT_MAX_SEND_SPEED_LARGE, static_cast<curl_off_t>(request.max_send_speed));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  // The progress callback must run even without on_sent, because it is how interrupts stop a
  // transfer.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);

  // VU_CA_FILE replaces the CA bundle and clears the CA directory, so verification uses only that
  // file.
  if (auto ca = env_.get("VU_CA_FILE"); ca && !ca->empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, ca->c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  Slist connect_to;
  if (auto entries = env_.get("VU_CONNECT_TO"))
    for (const auto& entry : split_commas(*entries)) append(connect_to, entry);
  if (connect_to) curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_to.get());

  Slist headers;
  for (const auto& [name, value] : request.headers) append(headers, name + ": " + value);
  // POST, PUT and PATCH always upload, even with an empty body, so a size of 0 is declared.
  const bool has_body = request.file_body || !request.body.empty() || request.method == "POST" ||
                        request.method == "PUT" || request.method == "PATCH";
  if (has_body) {
    const long long size = request.file_body ? request.file_body->length : static_cast<long long>(request.body.size());
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(h, CURLOPT_READDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
    // The empty "Expect:" header removes the one curl would add.
    append(headers, "Expect:");  // no 100-continue round trip
  }
  // Both lists must outlive curl_easy_perform, which is why they are locals of send.
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  const CURLcode rc = curl_easy_perform(h);
  // An abort counts as an interrupt only if the flag is still set; otherwise it falls through to
  // the checks below.
  if (rc == CURLE_ABORTED_BY_CALLBACK && platform::interrupt_requested()) throw errors::Interrupted();
  if (rc != CURLE_OK) {
    // The limit flag is checked first, then a body read error, then curl's own code.
    if (transfer.too_large) throw TransportError("response too large", false);
    if (transfer.read_errno != 0)
      throw errors::OsError(transfer.read_errno, "read request body");
    throw TransportError(curl_easy_strerror(rc), rc == CURLE_OPERATION_TIMEDOUT);
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  transfer.response.status = static_cast<int>(status);
  return std::move(transfer.response);
}

}  // namespace vu::net
