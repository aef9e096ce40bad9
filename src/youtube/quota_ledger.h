#pragma once
// A local estimate of the YouTube Data API quota this installation spent
// today: every known API request is recorded (account, method, bucket, cost,
// time) before it goes on the network, failed attempts included. It is never
// a claim about the real quota of the user's Google Cloud project. Request
// addresses are used to classify and are never stored.
//
// Errors: SqliteError for the database; errors::LocalError "用量时间必须包含时区"
// for a summary time without a zone.
// Thread-safety: each call uses its own connection; several threads and
// processes may record at once.

#include <filesystem>
#include <optional>
#include <string>

#include "platform/clock.h"
#include "text/json_text.h"

namespace vu::youtube {

// The two API hosts whose requests are counted.
inline constexpr const char* kApiHost = "www.googleapis.com";
inline constexpr const char* kYouTubeApiHost = "youtube.googleapis.com";
inline constexpr const char* kQuotaUrl = "https://developers.google.com/youtube/v3/determine_quota_cost";
inline constexpr const char* kConsoleUrl =
    "https://console.cloud.google.com/apis/api/youtube.googleapis.com/quotas";
inline constexpr const char* kReferenceDate = "2026-10-16";

class QuotaLedger {
 public:
  // Creates the tables, the index and the coverage row when absent.
  explicit QuotaLedger(std::filesystem::path home, const platform::Clock& clock = platform::system_clock());

  // Records one request when its method and URL name a known API method;
  // committed before it returns. `now` defaults to the clock.
  void record_request(const std::string& account, const std::string& method, const std::string& url,
                      std::optional<double> now = std::nullopt) const;
  // The summary of the Pacific day holding `now`, for one alias or all.
  text::Json summary(const std::optional<std::string>& account = std::nullopt,
                     std::optional<double> now = std::nullopt) const;
  // The same for an ISO 8601 time, which must carry a zone.
  text::Json summary(const std::optional<std::string>& account, const std::string& iso_now) const;

 private:
  std::filesystem::path db_;
  const platform::Clock& clock_;
};

}  // namespace vu::youtube
