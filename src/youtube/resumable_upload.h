#pragma once
// The resumable upload of one task's video over the YouTube Data API's
// documented protocol. Everything needed to continue after a crash (the
// session address, the confirmed offset, the video id) is stored through the
// checkpoint before it is relied on; a session is created only when none is
// stored, and an outcome that cannot be proven stops with errors::Uncertain.
// Each chunk goes out as a region of the open file, read from the confirmed
// offset while it is sent, so no chunk is copied into memory; the file's
// identity is checked before and after every transfer request.
//
// Errors: the messages of each step (InvalidInput for the file and for an
// unacceptable session address, Uncertain, TemporaryFailure, and the
// classified HTTP failures).
// Thread-safety: one call per task at a time.

#include <cstddef>
#include <optional>
#include <string>

#include "service/uplinker.h"
#include "store/task_store.h"
#include "youtube/youtube_api.h"

namespace vu::youtube {

inline constexpr std::size_t kDefaultChunkSize = 8388608;
inline constexpr std::size_t kChunkGranule = 262144;

// Throws LocalError "chunk_size 必须为 256 KiB 的正整数倍" unless the size is a
// positive multiple of 256 KiB.
void check_chunk_size(std::size_t chunk_size);

// The video resource that creates the session: private, with the task's
// metadata and the marker tag "vu:<task id>".
text::Json initial_body(const store::TaskRecord& task);

// The address when it is an https address of a YouTube upload host on port
// 443, without user information or fragment, under "/upload/"; otherwise
// InvalidInput "无效的 YouTube 续传会话地址；已阻止发送凭据".
std::string validate_session_uri(const std::string& uri);

// What an answer to a chunk or a progress query says: the video id of a
// finished upload (200/201), or the offset the server holds (308, from its
// Range header; 0 without one). The fact goes through `checkpoint` before
// this returns. Anything that cannot be proven (a finished upload without a
// video id, a malformed range or one beyond the file's size, an expired
// session) throws Uncertain; a wait asked with a 308 throws
// TemporaryFailure; other statuses throw their classified HTTP failure.
// Reads the task's "size" only.
struct UploadAnswer {
  std::optional<std::string> video_id;
  long long offset = 0;
};
UploadAnswer read_upload_answer(const net::HttpResponse& response, store::TaskRecord& task,
                                const service::Checkpoint& checkpoint, double now);

// Uploads (or resumes) the task's snapshot file; the video id. `rate`, when
// given, is asked before each chunk for the send-speed limit of that chunk;
// `progress`, when given, hears how far the upload has come.
std::string upload_video(YouTubeApi& api, store::TaskRecord& task, const service::Checkpoint& checkpoint,
                         std::size_t chunk_size = kDefaultChunkSize, const service::RateLimit& rate = {},
                         const service::UploadProgress& progress = {});

}  // namespace vu::youtube
