#pragma once
// Classification of HTTP answers from Google and YouTube into the error
// family. Only the status and the machine-readable `reason` values of a
// YouTube error body are looked at; remote message texts are ignored and
// never copied into an error.
// Thread-safety: all functions are pure.

#include <optional>
#include <string_view>

#include "text/json_text.h"

namespace vu::net {

// Seconds to wait from a Retry-After value: a decimal integer text (sign and
// surrounding blanks allowed) or an HTTP date (RFC 5322), measured from `now`
// (seconds since the epoch). Negative results, absent or unreadable values
// and dates without a usable zone give 0. Never fails.
long long retry_after_seconds(std::optional<std::string_view> value, double now);
long long retry_after_seconds(long long value) noexcept;

// Returns for 2xx; otherwise throws the matching error:
//   401 -> AuthRequired;
//   a quota reason -> QuotaWait (retry_after at least 3600; scope "channel"
//     for "uploadLimitExceeded", else "project");
//   408, 429, 5xx or a rate-limit reason -> TemporaryFailure (retry_after kept);
//   403 -> PermissionDenied; anything else -> InvalidInput naming the status.
// `body` is the parsed response body, or null when there is none.
void classify_http(int status, const text::Json* body, long long retry_after = 0);

}  // namespace vu::net
