#pragma once
// Video extensions the system accepts and the media types sent for them.
// Thread-safety: pure functions over constant tables.

#include <array>
#include <string>
#include <string_view>

namespace vu::video {

// Accepted video extensions, compared with a file name's last extension in
// lower case. The watch-folder scan recognises videos by the same set.
inline constexpr std::array<std::string_view, 6> kSupportedExtensions{".avi", ".m4v", ".mkv", ".mov", ".mp4", ".webm"};

// Whether `extension` (with its dot, any letter case) is a supported video.
bool is_supported_extension(std::string_view extension);

// The media type registered for an extension (any letter case), else
// "application/octet-stream".
std::string media_type_for(std::string_view extension);

}  // namespace vu::video
