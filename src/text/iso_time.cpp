/*
 * Parses the accepted ISO 8601 forms with a small cursor that reads fixed-width digit groups and
 * separators, building the written wall time first and the offset last; malformed or leftover text
 * gives nullopt. The UTC writers split an instant at its day boundary into a civil date and a time
 * of day, and the epoch helpers convert between doubles and microsecond instants.
 */
#include "text/iso_time.h"

#include <cstdio>

namespace vu::text {

namespace {

using namespace std::chrono;

// A read position over the text; a successful take or number advances it, a failed take leaves it
// in place, so callers can try alternatives such as 'T' then ' '.
struct Cursor {
  std::string_view text;
  std::size_t pos = 0;

  bool done() const { return pos == text.size(); }
  bool take(char c) {
    if (pos < text.size() && text[pos] == c) {
      ++pos;
      return true;
    }
    return false;
  }
  // Exactly `count` ASCII digits.
  std::optional<int> number(int count) {
    // Checked before reading so a short tail fails instead of indexing past the end; a sign or
    // space among the digits also fails.
    if (pos + static_cast<std::size_t>(count) > text.size()) return std::nullopt;
    int value = 0;
    for (int i = 0; i < count; ++i) {
      char c = text[pos + static_cast<std::size_t>(i)];
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    pos += static_cast<std::size_t>(count);
    return value;
  }
};

}  // namespace

UtcTime IsoDateTime::utc() const {
  // Subtracting the offset east of UTC gives the instant: 10:00+02:00 becomes 08:00 UTC. Without a
  // zone the offset counts as zero.
  return UtcTime{wall.time_since_epoch()} - offset.value_or(seconds{0});
}

std::optional<IsoDateTime> parse_iso8601(std::string_view text) {
  Cursor in{text};
  auto y = in.number(4);
  if (!y || !in.take('-')) return std::nullopt;
  auto mo = in.number(2);
  if (!mo || !in.take('-')) return std::nullopt;
  auto d = in.number(2);
  if (!d) return std::nullopt;
  year_month_day date{year{*y}, month{static_cast<unsigned>(*mo)}, day{static_cast<unsigned>(*d)}};
  // date.ok() refuses impossible days such as February 30 or month 13; year 0000 is refused
  // separately.
  if (*y < 1 || !date.ok()) return std::nullopt;

  IsoDateTime result;
  result.wall = local_time<Micros>{local_days{date}.time_since_epoch()};
  if (in.done()) return result;

  if (!in.take('T') && !in.take(' ')) return std::nullopt;
  auto hh = in.number(2);
  if (!hh || !in.take(':')) return std::nullopt;
  auto mm = in.number(2);
  if (!mm || *hh > 23 || *mm > 59) return std::nullopt;
  int ss = 0;
  long micros = 0;
  if (in.take(':')) {
    auto s = in.number(2);
    if (!s || *s > 59) return std::nullopt;
    ss = *s;
    if (in.take('.')) {
      int digits = 0;
      // Fraction digits past the sixth are consumed but ignored, so ".1234567" gives 123456 µs;
      // fewer digits are scaled up, so ".5" becomes 500000.
      while (!in.done() && in.text[in.pos] >= '0' && in.text[in.pos] <= '9') {
        if (digits < 6) micros = micros * 10 + (in.text[in.pos] - '0');
        ++digits;
        ++in.pos;
      }
      if (digits == 0) return std::nullopt;
      for (int i = digits; i < 6; ++i) micros *= 10;
    }
  }
  result.wall += hours{*hh} + minutes{*mm} + seconds{ss} + Micros{micros};
  if (in.done()) return result;

  if (in.take('Z')) {
    result.offset = seconds{0};
  } else {
    // An offset needs its sign and both two-digit parts: "-05:30" gives -(5·3600 + 30·60) = -19800
    // seconds.
    int sign = in.take('+') ? 1 : (in.take('-') ? -1 : 0);
    if (sign == 0) return std::nullopt;
    auto oh = in.number(2);
    if (!oh || !in.take(':')) return std::nullopt;
    auto om = in.number(2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    result.offset = seconds{sign * (*oh * 3600 + *om * 60)};
  }
  if (!in.done()) return std::nullopt;
  // An offset can carry the instant into year 0 or 10000, which the
  // four-digit UTC form cannot write back; such a time is refused here
  // rather than stored and refused when it is sent.
  if (result.offset) {
    const int utc_year = static_cast<int>(year_month_day{floor<days>(result.utc())}.year());
    if (utc_year < 1 || utc_year > 9999) return std::nullopt;
  }
  return result;
}

std::string format_utc_z(UtcTime instant) {
  // floor keeps instants before 1970 on the right day: one microsecond before the epoch falls on
  // 1969-12-31 at 23:59:59.999999.
  auto day_point = floor<days>(instant);
  year_month_day date{day_point};
  hh_mm_ss<Micros> time{instant - day_point};
  char buffer[64];
  int n = std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02ld:%02ld:%02ld", static_cast<int>(date.year()),
                        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                        static_cast<long>(time.hours().count()), static_cast<long>(time.minutes().count()),
                        static_cast<long>(time.seconds().count()));
  std::string out(buffer, static_cast<std::size_t>(n));
  if (auto us = time.subseconds().count(); us != 0) {
    std::snprintf(buffer, sizeof buffer, ".%06ld", static_cast<long>(us));
    out += buffer;
  }
  return out + "Z";
}

std::string format_utc_offset(UtcTime instant) {
  std::string out = format_utc_z(instant);
  // Drops the trailing 'Z' so the offset can take its place.
  out.pop_back();
  return out + "+00:00";
}

double to_epoch_seconds(UtcTime instant) noexcept {
  return duration<double>(instant.time_since_epoch()).count();
}

UtcTime from_epoch_seconds(double value) noexcept {
  // The nearest microsecond: a stored double is often a hair below the
  // microsecond it was written from, and truncating would lose one.
  return UtcTime{round<Micros>(duration<double>(value))};
}

}  // namespace vu::text
