#pragma once
// Uploading a task's caption tracks exactly once: the per-track checkpoint
// (`captions_state`) is written before every insert, every caption's name
// carries a marker derived from the task and the track, and whenever an
// earlier insert may or may not have happened the track is looked up on
// YouTube by that marked name instead of being sent again. What cannot be
// proven ends with errors::CaptionUncertain.
// Thread-safety: runs under the caller's worker lock.

#include <string>

#include "service/uplinker.h"
#include "store/task_store.h"
#include "youtube/youtube_api.h"

namespace vu::youtube {

// A multipart/related body: (content type, bytes). The boundary is redrawn
// while it occurs in the caption bytes.
std::pair<std::string, std::string> caption_multipart(const text::Json& metadata, const std::string& caption_bytes);

void upload_captions(YouTubeApi& api, store::TaskRecord& task, const service::Checkpoint& checkpoint);
// The task fields to store after a status refresh of its captions (maybe
// none): `captions_state`, and `state`/`error_code` when a caption vanished
// (uncertain) or failed on YouTube.
text::Json refresh_caption_status(YouTubeApi& api, const store::TaskRecord& task);

}  // namespace vu::youtube
