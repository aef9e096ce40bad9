#pragma once
// The batch caption matching preview.
//
// A person points at a folder of caption files (or a list of them) and picks
// some queued tasks; `preview` pairs every caption file with the tasks whose
// video has exactly the same file name, and reports for every pair whether it
// could be attached now. It writes nothing: the person confirms the selected
// rows and the store attaches them through its own checks.
//
// Names are compared in their NFC form. A caption file belongs to a video
// when its stem equals the video's stem (the default language), or is the
// video's stem, a dot and a language code ("trip.en.srt" -> "en", letter case
// kept) unless that longer stem is itself the stem of one of the given
// videos. Only .srt and .vtt files (any letter case) are matched.
//
// The result is {"rows": [...], "unmatched": [...]}. Rows come grouped by
// task in the order of `ids`, then in caption file order, each
// {task_id, title, account, filename, path, language, name, status, reason,
// selected}; a task without a caption file gets one row with an empty path.
// Statuses: "ready" (the only selected one), "duplicate", "invalid",
// "ambiguous", "blocked", "missing". `unmatched` lists {path, reason} for the
// caption files no task took.
//
// Errors: errors::InvalidInput with the user's message for refused input,
// checked in this order before any task is looked up: repeated ids, a bad
// default language, a folder that is not an absolute, real directory (after
// "~" expansion) or holds more than 1000 caption files, a path list outside
// 1-1000 entries, a path that is not absolute. Whatever the lookup throws
// (errors::InvalidInput for an unknown id) passes through. A path holding a
// NUL character is refused with errors::LocalError; a folder that exists but
// cannot be listed fails with errors::OsError. A caption file that fails
// validation is not an error: its row says why.
// Thread-safety: a pure function; it reads files and calls `get` on the
// calling thread only.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/environment.h"
#include "text/json_text.h"

namespace vu::captions {

// Most caption files in one preview.
inline constexpr std::size_t kMaxBatchCaptionFiles = 1000;

// One task as the preview needs it.
struct PreviewTask {
  std::string id;
  std::string title;    // the task metadata's "title" (may be empty)
  std::string account;
  std::string path;     // the task's video path as queued (its last component is the video file name)
  text::Json captions = text::Json::array();  // the metadata's existing tracks: objects with path, language, name, sha256
  bool can_take_captions = true;  // false when purged, cancellation pending, or state cancelled/uncertain/uploading
};

// Throws errors::InvalidInput (the store's message) for an unknown id.
using TaskLookup = std::function<PreviewTask(const std::string& task_id)>;

// `folder`, when given, replaces `paths` by its own caption files (direct
// entries only, sorted). `language` is the default language of a caption
// file named exactly after its video. `env` supplies $HOME for "~".
text::Json preview(const TaskLookup& get, const std::vector<std::string>& ids,
                   const std::optional<std::vector<std::string>>& paths, const std::optional<std::string>& folder,
                   const std::string& language = "zh",
                   const platform::Environment& env = platform::process_environment());

}  // namespace vu::captions
