#pragma once
// The identifier rule shared by account aliases, watch ids and template ids:
// 1 to 64 ASCII letters, digits, underscores or hyphens, the whole text.
// Thread-safety: pure.

#include "text/json_text.h"

namespace vu::text {

bool is_identifier(const Json& value);

}  // namespace vu::text
