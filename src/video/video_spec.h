#pragma once
// The input of one upload: the video file and the metadata to publish with
// it, as the command line, the web API or a watch folder describes it.
//
// Fields hold JSON values because they arrive from JSON and YAML documents
// whose types are checked here, not by the caller. `validated()` checks every
// field in a fixed order, stops at the first broken rule with
// errors::InvalidInput, and returns the normalised metadata object a task
// stores (`TaskMetadata`). It reads the video's status, the thumbnail and the
// caption files and changes nothing on disk.
// Thread-safety: a value type; `validated()` is const.

#include <cstdint>
#include <string>

#include "platform/clock.h"
#include "text/json_text.h"

namespace vu::video {

// Largest accepted video, in bytes (256 GiB).
inline constexpr std::int64_t kMaxVideoBytes = 274877906944;
// Largest accepted thumbnail, in bytes (2 MiB).
inline constexpr std::int64_t kMaxThumbnailBytes = 2097152;
// Budget of the tag list; leaves room in YouTube's limit for the marker tag.
inline constexpr std::size_t kTagBudget = 450;

struct VideoSpec {
  text::Json path;  // the video file (text)
  text::Json default_language = "zh";
  text::Json default_audio_language = "zh";
  text::Json title = nullptr;
  text::Json description = "";
  text::Json tags = text::Json::array();
  text::Json category_id = "22";
  text::Json thumbnail = nullptr;
  text::Json playlist_id = nullptr;
  text::Json publish_at = nullptr;
  text::Json made_for_kids = false;
  text::Json contains_synthetic_media = false;
  text::Json captions = text::Json::array();

  // Keys of the stored metadata object, in order.
  text::Json validated(const platform::Clock& clock = platform::system_clock()) const;
};

}  // namespace vu::video
