#pragma once
// Turning the arguments of `enqueue` into a `VideoSpec`.
// Thread-safety: pure functions (they read the metadata file).

#include <optional>
#include <string>

#include "cli/arguments.h"
#include "video/video_spec.h"

namespace vu::cli {

// Keys a `--metadata` file may hold.
inline constexpr const char* kMetadataKeys[] = {"title",       "description",  "tags",
                                               "category_id", "thumbnail",    "playlist_id",
                                               "publish_at",  "made_for_kids", "contains_synthetic_media",
                                               "captions"};

// Seconds since the epoch of a `--not-before` value, 0 when absent. A value
// without a time-zone offset fails with InvalidInput "not-before 必须包含时区";
// one that cannot be parsed at all with a LocalError.
double parse_not_before(const std::optional<std::string>& value);

// The VideoSpec of the arguments and the optional metadata file: command-line
// values win over the file's; `made_for_kids` always comes from the command
// line; relative thumbnail and caption paths of the file are taken from the
// file's folder. Checks only the file's shape (InvalidInput).
video::VideoSpec spec_from_args(const EnqueueArgs& args);

}  // namespace vu::cli
