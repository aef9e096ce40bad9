// The JSON reader and ISO 8601 times.
#include <cmath>
#include <string>
#include <string_view>

#include "errors/errors.h"
#include "fuzz_support.h"
#include "fuzz_targets.h"
#include "text/iso_time.h"
#include "text/json_text.h"

namespace vu::fuzz {

// Whatever it reads, the reader either refuses with JsonDecodeError or gives
// a value whose stored text reads back as the same value, and stays the same
// text when written again (the database and every JSON file rely on it).
int json_reader(const std::uint8_t* data, std::size_t size) {
  text::Json value;
  try {
    value = text::parse_json(as_text(data, size));
  } catch (const text::JsonDecodeError&) {
    return 0;
  }
  const std::string stored = text::to_stored_text(value);
  const text::Json again = text::parse_json(stored);
  require(again == value, "stored JSON text reads back as the same value");
  require(text::to_stored_text(again) == stored, "stored JSON text is stable");
  require(text::parse_json(text::to_cli_text(value)) == value, "command-line JSON text reads back");
  const std::string sorted = text::to_sorted_text(value);
  require(text::to_sorted_text(text::parse_json(sorted)) == sorted, "sorted JSON text reads back");
  return 0;
}

// An accepted time with a zone is one instant; written in either UTC form
// it reads back as the same instant.
int iso_time(const std::uint8_t* data, std::size_t size) {
  const auto parsed = text::parse_iso8601(as_text(data, size));
  if (!parsed || !parsed->has_zone()) return 0;
  const auto instant = parsed->utc();
  for (const std::string& written : {text::format_utc_z(instant), text::format_utc_offset(instant)}) {
    const auto again = text::parse_iso8601(written);
    require(again && again->has_zone(), "a written UTC time reads back");
    require(again->utc() == instant, "a written UTC time is the same instant");
  }
  // Instants are stored as seconds in a double, which holds every
  // microsecond exactly for a century on either side of 1970.
  const double seconds = text::to_epoch_seconds(instant);
  if (std::abs(seconds) < 4e9)
    require(text::from_epoch_seconds(seconds) == instant, "epoch seconds keep the microsecond");
  return 0;
}

}  // namespace vu::fuzz
