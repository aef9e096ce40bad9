/*
 * Wraps the date/tz database: zone names are checked for form before any lookup, conversions floor
 * fractional seconds to whole seconds, and dates travel as year, month and day. machine_zone falls
 * back from TZ to the system zone and then to UTC.
 */
#include "platform/time_zone.h"

#include <date/tz.h>

#include <chrono>
#include <cmath>

namespace vu::platform {

namespace {

bool well_formed_zone_name(std::string_view name) {
  if (name.empty() || name.size() > 64 || name.front() == '/' || name.back() == '/') return false;
  std::size_t part_start = 0;
  // The loop runs one index past the end so the last part is checked like the others.
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '/') {
      std::string_view part = name.substr(part_start, i - part_start);
      // Every slash-separated part must be non-empty and must not start with a dot, which rules
      // out ".", ".." and hidden names.
      if (part.empty() || part == "." || part == ".." || part.front() == '.') return false;
      part_start = i + 1;
      continue;
    }
    const char c = name[i];
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-' || c == '+';
    if (!ok) return false;
  }
  return true;
}

date::sys_seconds to_sys_seconds(double seconds) {
  // Floors rather than truncates, so -0.5 maps to -1 s and an instant before midnight never counts
  // as the next day.
  return date::sys_seconds{std::chrono::seconds{static_cast<long long>(std::floor(seconds))}};
}

}  // namespace

const date::time_zone* find_zone(std::string_view name) {
  if (!well_formed_zone_name(name)) return nullptr;
  try {
    return date::locate_zone(std::string(name));
  } catch (const std::exception&) {
    return nullptr;
  }
}

const date::time_zone& machine_zone(const Environment& env) {
  if (auto tz = env.get("TZ"); tz && !tz->empty()) {
    std::string_view name = *tz;
    // The colon of a TZ such as ":Area/City" is dropped; a TZ the database does not hold falls
    // through to the system setting.
    if (name.front() == ':') name.remove_prefix(1);
    if (const auto* zone = find_zone(name)) return *zone;
  }
  try {
    // current_zone throws when the system zone cannot be found, and UTC is then the last resort.
    return *date::current_zone();
  } catch (const std::exception&) {
    return *date::locate_zone("UTC");
  }
}

LocalDate local_date(const date::time_zone& zone, double seconds) {
  const auto local = zone.to_local(to_sys_seconds(seconds));
  const date::year_month_day ymd{date::floor<date::days>(local)};
  return {static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day())};
}

LocalDate add_days(const LocalDate& d, int days) {
  const date::sys_days base{date::year{d.year} / date::month{d.month} / date::day{d.day}};
  const date::year_month_day ymd{base + date::days{days}};
  return {static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day())};
}

std::optional<double> local_instant(const date::time_zone& zone, const LocalDate& d, int minutes_of_day,
                                    bool skip_missing) {
  const date::local_days day{date::year{d.year} / date::month{d.month} / date::day{d.day}};
  const date::local_seconds wall = day + std::chrono::minutes{minutes_of_day};
  const auto info = zone.get_info(wall);
  // For an ambiguous wall time choose::earliest gives the first instant; for a gap without
  // skip_missing, to_sys returns the transition instant.
  if (info.result == date::local_info::nonexistent && skip_missing) return std::nullopt;
  const auto instant = zone.to_sys(wall, date::choose::earliest);
  return static_cast<double>(instant.time_since_epoch().count());
}

std::string local_hh_mm(const date::time_zone& zone, double seconds) {
  const auto local = zone.to_local(to_sys_seconds(seconds));
  // Minutes since local midnight, e.g. 14:05:59 gives 845 minutes, printed as 14:05; the modulo
  // keeps the hour within 0 to 23.
  const auto since_midnight = local - date::floor<date::days>(local);
  const long long minutes = std::chrono::duration_cast<std::chrono::minutes>(since_midnight).count();
  const int hours = static_cast<int>(minutes / 60 % 24), rest = static_cast<int>(minutes % 60);
  return std::string{static_cast<char>('0' + hours / 10), static_cast<char>('0' + hours % 10), ':',
                     static_cast<char>('0' + rest / 10), static_cast<char>('0' + rest % 10)};
}

}  // namespace vu::platform
