#pragma once
// The YouTube Data API as the upload adapter reaches it: every request is
// recorded in the quota ledger first (so failed attempts count), then sent
// with the account's credentials (checked and refreshed before each request),
// 10 s connect and 120 s stall time-outs, never following redirects.
//
// Errors: a transport failure becomes errors::TemporaryFailure
// "网络中断；保留会话，稍后查询服务端状态" with nothing of the cause in it; the
// credentials' own errors pass through. The status is not examined here.
// Thread-safety: one object per adapter, used by one thread.

#include <optional>
#include <string>

#include "auth/auth_store.h"
#include "net/http_client.h"
#include "platform/clock.h"
#include "youtube/quota_ledger.h"

namespace vu::youtube {

inline constexpr const char* kApiBase = "https://www.googleapis.com/youtube/v3";
inline constexpr const char* kUploadBase = "https://www.googleapis.com/upload/youtube/v3";

struct ApiRequest {
  std::string method = "GET";
  std::string url;  // absolute, query included
  net::Headers headers;
  std::string body;
  std::optional<net::FileRegion> file_body;
  long long max_send_speed = 0;  // bytes per second; 0: no limit
  std::function<void(long long sent)> on_sent = nullptr;  // see net::HttpRequest
};

class YouTubeApi {
 public:
  YouTubeApi(auth::PersistentCredentials credentials, const net::HttpClient& http, std::optional<QuotaLedger> ledger,
             std::string account, const platform::Clock& clock = platform::system_clock());

  net::HttpResponse request(const ApiRequest& request);
  // Fails with ChannelMismatch unless the credentials own exactly `channel_id`.
  void ensure_channel(const std::string& channel_id);
  const platform::Clock& clock() const noexcept { return clock_; }

 private:
  auth::PersistentCredentials credentials_;
  const net::HttpClient& http_;
  std::optional<QuotaLedger> ledger_;
  std::string account_;
  const platform::Clock& clock_;
};

}  // namespace vu::youtube
