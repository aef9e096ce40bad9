#pragma once
// IANA time zones from the operating system's database (date/tz), and the
// local-calendar arithmetic the system needs. Times are seconds since the
// epoch as doubles.
// Thread-safety: zone lookups and conversions are safe from any thread.

#include <optional>
#include <string>
#include <string_view>

#include "platform/environment.h"

namespace date {
class time_zone;
}

namespace vu::platform {

// The zone named `name`, or nullptr for a malformed name or one the
// database does not hold. Names are checked for their form first
// ("Area/City", letters, digits, "_", "-", "+"), so no name reaches the file
// system as a path.
const date::time_zone* find_zone(std::string_view name);

struct LocalDate {
  int year;
  unsigned month;
  unsigned day;
};

// The local calendar date at `seconds` in `zone`.
LocalDate local_date(const date::time_zone& zone, double seconds);
// The date `days` after `d` (negative: before).
LocalDate add_days(const LocalDate& d, int days);
// The instant of local wall time `minutes_of_day` (minutes after midnight)
// on `d`: the first occurrence when the wall time happens twice; for a wall
// time in a daylight-saving gap, nullopt when `skip_missing`, else the
// instant of the gap (the transition).
std::optional<double> local_instant(const date::time_zone& zone, const LocalDate& d, int minutes_of_day,
                                    bool skip_missing);
// The machine's own zone: TZ when it names a zone of the database (a
// leading ":" allowed), else the system's setting, else UTC.
const date::time_zone& machine_zone(const Environment& env);

// "HH:MM" of the local wall time at `seconds`.
std::string local_hh_mm(const date::time_zone& zone, double seconds);

}  // namespace vu::platform
