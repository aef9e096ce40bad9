#pragma once
// The per-task record of caption uploads (`captions_state`), the identity of
// a caption track and the marker that names a caption on YouTube as this
// task's own.
//
// The checkpoint is a JSON object from track key to entry
// ({"name", "language", "state": "inflight"|"done", "id", "status",
// "processed_at"}), written with sorted keys in the stored spacing.
// Thread-safety: pure functions.

#include <string>
#include <string_view>

#include "text/json_text.h"

namespace vu::captions {

// SHA-256 of the JSON text ["<sha256>", "<language>", "<name>"].
std::string track_key(std::string_view sha256, std::string_view language, std::string_view name);
// First 24 hexadecimal digits of SHA-256 of "<task id>:<track key>".
std::string caption_marker(std::string_view task_id, std::string_view key);
// "<name> [vu:<marker>]": the caption's name on YouTube.
std::string marked_name(std::string_view name, std::string_view task_id, std::string_view key);

// The checkpoint's stored text.
std::string checkpoint_text(const text::Json& checkpoint);

// True when every caption track of the task (a row with `metadata` and
// `captions_state` texts) is done with a non-blank id and status "serving",
// or when it has none; false for anything unreadable. Never throws for bad
// content.
bool cleanup_ready(const text::Json& task);

}  // namespace vu::captions
