#pragma once
// The JSON text forms of this system.
//
// Values are `nlohmann::ordered_json`: key order is insertion order and is
// part of every format. All writers emit UTF-8 with non-ASCII characters as
// themselves; only '"', '\\' and characters below U+0020 are escaped (as \n,
// \t... or lowercase \u00xx). Reals print in shortest round-trip form with
// ".0" on whole values, in exponent form only below 1e-4 or from 1e16 on
// ("1e+16", "1e-05"). Text that is not valid UTF-8, and a real that is not
// finite, are refused with `LocalError` before anything is written.
// Thread-safety: all functions are pure.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "errors/errors.h"

namespace vu::text {

using Json = nlohmann::ordered_json;

// Command-line form: indented by 2 spaces, ": " after keys.
std::string to_cli_text(const Json& value);
// Stored form (files, database columns, events): one line, ", " between
// elements and ": " after keys.
std::string to_stored_text(const Json& value);
// The stored form with object keys in code-point order at every level.
std::string to_sorted_text(const Json& value);
// One real number as the writers print it.
std::string format_real(double value);

// Most levels of nesting accepted from untrusted JSON text.
inline constexpr int kMaxJsonDepth = 200;

// A JSON text could not be parsed (syntax, invalid UTF-8, a number out of
// range or nesting deeper than kMaxJsonDepth).
class JsonDecodeError : public errors::LocalError {
 public:
  using errors::LocalError::LocalError;
  std::string_view kind() const noexcept override { return "JSONDecodeError"; }
};

// Parses one JSON document. The depth limit is checked on the text before
// any tree is built. Duplicate keys keep the last value at the first key's
// place. Throws JsonDecodeError.
Json parse_json(std::string_view text);

}  // namespace vu::text
