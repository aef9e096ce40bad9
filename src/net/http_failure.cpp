/*
 * Turns a Retry-After header into a wait in seconds, and an HTTP status with its parsed error body
 * into a thrown error of the project's family. A header value is tried as an integer first and
 * only then as a date. The date is split on blanks, read as day, month, year, clock and zone, and
 * converted to UTC seconds with std::chrono calendar types. classify_http tests status and reasons
 * in a fixed order, so the first match decides.
 */
#include "net/http_failure.h"

#include <array>
#include <chrono>
#include <climits>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "errors/errors.h"
#include "text/unicode.h"

namespace vu::net {

namespace {

using namespace std::chrono;

// After trimming, accepts an optional sign and decimal digits, with single underscores allowed
// only between two digits. "1_000" gives 1000, while "_1", "1_", "1__0", a lone sign and an empty
// text fail. Values past LLONG_MAX stay at LLONG_MAX, so a negative overflow gives -LLONG_MAX.
std::optional<long long> parse_integer(std::string_view raw) {
  const std::u32string text = text::decode_utf8(text::trim(raw));
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == U'+' || text[i] == U'-')) negative = text[i++] == U'-';
  if (i == text.size()) return std::nullopt;
  long long value = 0;
  bool previous_digit = false;
  for (; i < text.size(); ++i) {
    if (text[i] == U'_' && previous_digit && i + 1 < text.size() && text::is_decimal_digit(text[i + 1])) {
      previous_digit = false;
      continue;
    }
    auto digit = text::digit_value(text[i]);
    if (!digit) return std::nullopt;
    previous_digit = true;
    value = value > (LLONG_MAX - *digit) / 10 ? LLONG_MAX : value * 10 + *digit;
  }
  return negative ? -value : value;
}

std::vector<std::string> split_blanks(std::string_view s) {
  std::vector<std::string> out;
  std::string current;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      if (!current.empty()) out.push_back(std::move(current)), current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

// At most nine ASCII digits, so the value stays below 10^9 and fits an int; signs, blanks and an
// empty text give nullopt.
std::optional<int> small_number(std::string_view s) {
  if (s.empty() || s.size() > 9) return std::nullopt;
  int value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// Offset east of UTC in seconds for an RFC 5322 zone; nullopt when the zone
// is not usable ("-0000" means "unknown" there).
std::optional<int> zone_offset(std::string_view zone) {
  std::string upper;
  for (char c : zone) upper.push_back(static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c));
  // A numeric zone is a sign and four digits, read as hours and minutes: "+0530" gives 5*3600 +
  // 30*60 = 19800, and "-0800" gives -28800.
  if ((upper[0] == '+' || upper[0] == '-') && upper.size() == 5) {
    auto hhmm = small_number(std::string_view(upper).substr(1));
    if (!hhmm) return std::nullopt;
    if (upper == "-0000") return std::nullopt;
    int seconds = (*hhmm / 100) * 3600 + (*hhmm % 100) * 60;
    return upper[0] == '-' ? -seconds : seconds;
  }
  static const std::array<std::pair<std::string_view, int>, 14> names{{
      {"UT", 0}, {"UTC", 0}, {"GMT", 0}, {"Z", 0}, {"AST", -4}, {"ADT", -3}, {"EST", -5},
      {"EDT", -4}, {"CST", -6}, {"CDT", -5}, {"MST", -7}, {"MDT", -6}, {"PST", -8}, {"PDT", -7},
  }};
  // Named zones are stored as hours east, so "EST" gives -5 * 3600 = -18000.
  for (const auto& [name, hours_east] : names)
    if (upper == name) return hours_east * 3600;
  return std::nullopt;
}

// Seconds since the epoch of an RFC 5322 date with a usable zone.
std::optional<double> parse_http_date(std::string_view value) {
  auto tokens = split_blanks(value);
  if (tokens.empty()) return std::nullopt;
  // An optional weekday: "Wed," or "Wed".
  static const std::array<std::string_view, 7> weekdays{"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
  {
    std::string first = text::ascii_lower(tokens[0]);
    if (!first.empty() && first.back() == ',') first.pop_back();
    for (auto w : weekdays)
      if (first == w) {
        tokens.erase(tokens.begin());
        break;
      }
  }
  // Once the weekday is gone, exactly five tokens must remain, as in "21 Oct 2015 07:28:00 GMT".
  if (tokens.size() != 5) return std::nullopt;
  static const std::array<std::string_view, 12> months{"jan", "feb", "mar", "apr", "may", "jun",
                                                       "jul", "aug", "sep", "oct", "nov", "dec"};
  auto day_number = small_number(tokens[0]);
  std::string month_name = text::ascii_lower(tokens[1]);
  unsigned month_number = 0;
  for (unsigned i = 0; i < months.size(); ++i)
    if (month_name == months[i]) month_number = i + 1;
  auto year_number = small_number(tokens[2]);
  if (!day_number || month_number == 0 || !year_number) return std::nullopt;
  int y = *year_number;
  // A year of one or two digits is widened: "69" becomes 1969 and "15" becomes 2015, while "0015"
  // keeps 15 because it has four characters.
  if (tokens[2].size() <= 2) y += y > 68 ? 1900 : 2000;
  std::vector<std::string> clock_parts;
  {
    std::string part;
    for (char c : tokens[3]) {
      if (c == ':') clock_parts.push_back(part), part.clear();
      else part.push_back(c);
    }
    clock_parts.push_back(part);
  }
  if (clock_parts.size() != 2 && clock_parts.size() != 3) return std::nullopt;
  auto hh = small_number(clock_parts[0]);
  auto mm = small_number(clock_parts[1]);
  auto ss = clock_parts.size() == 3 ? small_number(clock_parts[2]) : std::optional<int>(0);
  if (!hh || !mm || !ss || *hh > 23 || *mm > 59 || *ss > 60) return std::nullopt;
  auto offset = zone_offset(tokens[4]);
  if (!offset) return std::nullopt;
  year_month_day date{year{y}, month{month_number}, day{static_cast<unsigned>(*day_number)}};
  // Rejects impossible days such as 31 Feb, which the range checks above do not catch.
  if (!date.ok()) return std::nullopt;
  // The clock is local to the zone, so the offset is subtracted: 07:28 at +0200 is 05:28 UTC.
  auto instant = sys_days{date} + hours{*hh} + minutes{*mm} + seconds{*ss} - seconds{*offset};
  return static_cast<double>(instant.time_since_epoch().count());
}

}  // namespace

long long retry_after_seconds(long long value) noexcept { return value < 0 ? 0 : value; }

long long retry_after_seconds(std::optional<std::string_view> value, double now) {
  if (!value) return 0;
  if (auto number = parse_integer(*value)) return retry_after_seconds(*number);
  auto when = parse_http_date(*value);
  if (!when) return 0;
  // Cuts toward zero: a date 90.7 s ahead gives 90, and a past date gives 0.
  double delta = std::trunc(*when - now);
  return delta > 0 ? static_cast<long long>(delta) : 0;
}

void classify_http(int status, const text::Json* body, long long retry_after) {
  if (status >= 200 && status < 300) return;
  // Collects every string `reason` under error.errors; a body of any other shape leaves the set
  // empty, so only the status decides.
  std::set<std::string> reasons;
  if (body != nullptr && body->is_object()) {
    auto error = body->find("error");
    if (error != body->end() && error->is_object()) {
      auto list = error->find("errors");
      if (list != error->end() && list->is_array())
        for (const auto& item : *list)
          if (item.is_object()) {
            auto reason = item.find("reason");
            if (reason != item.end() && reason->is_string()) reasons.insert(reason->get<std::string>());
          }
    }
  }
  auto has = [&](const char* r) { return reasons.count(r) > 0; };
  // Checked before any reason, so a 401 wins over a quota reason in the same answer.
  if (status == 401) throw errors::AuthRequired("授权不可用，请运行 youtube-auth login 重新授权");
  // Quota reasons outrank the status, so a 403 or 429 carrying quotaExceeded becomes QuotaWait.
  // The wait is at least an hour: a retry_after of 120 becomes 3600, while 7200 stays 7200.
  if (has("quotaExceeded") || has("dailyLimitExceeded") || has("uploadLimitExceeded"))
    throw errors::QuotaWait("额度或频道上传上限已到，暂停后再试",
                            static_cast<double>(std::max<long long>(retry_after, 3600)),
                            has("uploadLimitExceeded") ? errors::QuotaScope::channel : errors::QuotaScope::project);
  if (status == 408 || status == 429 || status >= 500 || has("rateLimitExceeded") || has("userRateLimitExceeded"))
    throw errors::TemporaryFailure("YouTube 暂时不可用或限流", static_cast<double>(retry_after));
  // Reached only when no quota or rate-limit reason matched; a 403 with rateLimitExceeded has
  // already become a TemporaryFailure.
  if (status == 403)
    throw errors::PermissionDenied("权限不足、频道功能未启用或 API 配置受限；请检查 Google Cloud 与频道设置");
  // Every other status ends here, including 1xx, 3xx and 4xx codes not named above, such as 400 or
  // 404.
  throw errors::InvalidInput("YouTube 拒绝请求（HTTP " + std::to_string(status) + "），请核对任务参数");
}

}  // namespace vu::net
