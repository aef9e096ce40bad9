#pragma once
// ISO 8601 date-times as this system reads and writes them.
//
// Accepted input: "YYYY-MM-DD", optionally followed by "T" or a space and
// "hh:mm[:ss[.fraction]]", then optionally "Z" or "+hh:mm"/"-hh:mm". A value
// with no offset (a date alone included) is "without zone". Fractions are
// kept to the microsecond (further digits are dropped).
// Thread-safety: all functions are pure.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vu::text {

using Micros = std::chrono::microseconds;
using UtcTime = std::chrono::sys_time<Micros>;

struct IsoDateTime {
  std::chrono::local_time<Micros> wall;         // the written date and time
  std::optional<std::chrono::seconds> offset;   // east of UTC; nullopt: without zone

  bool has_zone() const noexcept { return offset.has_value(); }
  // The instant; only meaningful with a zone.
  UtcTime utc() const;
};

// nullopt when the text is not of the accepted form or names an impossible
// date or time, or when its offset puts the instant outside UTC years
// 1–9999 (which the UTC forms below could not write).
std::optional<IsoDateTime> parse_iso8601(std::string_view text);

// "YYYY-MM-DDTHH:MM:SS" with ".ffffff" only when the microseconds are not
// zero, then "Z".
std::string format_utc_z(UtcTime instant);
// The same with "+00:00" in place of "Z".
std::string format_utc_offset(UtcTime instant);

double to_epoch_seconds(UtcTime instant) noexcept;
// The nearest microsecond to `seconds`.
UtcTime from_epoch_seconds(double seconds) noexcept;

}  // namespace vu::text
