/*
 * Answers two questions about a file extension after lower-casing its ASCII letters: whether it is
 * an accepted video, and which media type is sent for it. Both lookups scan six-entry tables in
 * order.
 */
#include "video/media_type.h"

#include <algorithm>
#include <utility>

#include "text/unicode.h"

namespace vu::video {

bool is_supported_extension(std::string_view extension) {
  const std::string lower = text::ascii_lower(extension);
  return std::find(kSupportedExtensions.begin(), kSupportedExtensions.end(), lower) != kSupportedExtensions.end();
}

std::string media_type_for(std::string_view extension) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kTable{{
      {".mp4", "video/mp4"},
      {".m4v", "video/x-m4v"},
      {".mov", "video/quicktime"},
      {".mkv", "video/x-matroska"},
      {".webm", "video/webm"},
      {".avi", "video/x-msvideo"},
  }};
  const std::string lower = text::ascii_lower(extension);
  for (const auto& [ext, type] : kTable)
    if (ext == lower) return std::string(type);
  // Any extension missing from the table, including an empty one, falls back to the generic binary
  // type.
  return "application/octet-stream";
}

}  // namespace vu::video
