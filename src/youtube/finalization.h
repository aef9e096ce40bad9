#pragma once
// The post-upload steps of a task's video, each guarded by its done flag and
// stored through the checkpoint as soon as it is done, so that a run after a
// failure resumes with the first step not yet done: the thumbnail, the
// playlist (bracketed by an in-flight flag, since an insertion cannot be
// proven by repeating it), the captions (a step handed in by the caller) and
// the scheduled publication time. Also the status query and the video
// verification used by `resolve` and the remote-status check.
//
// Errors: each step's own messages (InvalidInput, ChannelMismatch,
// Uncertain) and the classified HTTP failures.
// Thread-safety: one call per task at a time.

#include <functional>
#include <string>

#include "service/uplinker.h"
#include "store/task_store.h"
#include "youtube/youtube_api.h"

namespace vu::youtube {

// The video resource (snippet, status, processingDetails); InvalidInput
// "找不到此 videoId，或当前频道没有访问权限" unless exactly one is found.
text::Json get_status(YouTubeApi& api, const std::string& video_id);
// The resource, provided it belongs to the task's channel and carries the
// marker tag "vu:<task id>"; ChannelMismatch otherwise.
text::Json verify_video(YouTubeApi& api, const store::TaskRecord& task, const std::string& video_id);
bool playlist_contains(YouTubeApi& api, const std::string& playlist_id, const std::string& video_id);

// Runs the steps in order; `caption_step` runs between the playlist and the
// scheduled publication when the metadata lists captions.
void finalize_video(YouTubeApi& api, store::TaskRecord& task, const service::Checkpoint& checkpoint,
                    const std::function<void()>& caption_step);

}  // namespace vu::youtube
