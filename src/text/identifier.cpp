/*
 * Checks that a JSON value is a string of 1 to 64 ASCII letters, digits, underscores or hyphens;
 * any other type fails.
 */
#include "text/identifier.h"

#include <algorithm>

namespace vu::text {

bool is_identifier(const Json& value) {
  if (!value.is_string()) return false;
  const auto& s = value.get_ref<const std::string&>();
  if (s.empty() || s.size() > 64) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

}  // namespace vu::text
