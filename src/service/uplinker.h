#pragma once
// The contract between the upload service and a video platform. An adapter
// is made for one account, used for one unit of work and then closed.
//
// The checkpoint function (the worker's) takes named task fields, stores
// them durably, merges them into the task record the adapter holds, and may
// throw errors::Cancelled when the user asked to abandon the task. Adapters
// report every durable fact (session address, confirmed offset, video id,
// done flags) through it before relying on it.

#include <functional>
#include <memory>
#include <string>

#include "store/task_store.h"
#include "text/json_text.h"

namespace vu::service {

using Checkpoint = std::function<void(const text::Json& fields)>;

class Uplinker {
 public:
  virtual ~Uplinker() = default;
  // The platform's name: the task's `platform` column ("youtube").
  virtual std::string platform() const = 0;
  // Proves that the account's credentials act for exactly this channel;
  // errors::ChannelMismatch otherwise.
  virtual void ensure_channel(const std::string& channel_id) = 0;
  // Uploads (or resumes) the task's snapshot file; the platform's video id.
  // Returns the task's video id at once when it has one.
  virtual std::string upload(store::TaskRecord& task, const Checkpoint& checkpoint) = 0;
  // The post-upload steps, each guarded by its done flag in `task`.
  virtual void finalize(store::TaskRecord& task, const Checkpoint& checkpoint) = 0;
  // The video resource with its `status` and `processingDetails`.
  virtual text::Json get_status(const std::string& video_id) = 0;
  // The video resource, or errors::ChannelMismatch unless it belongs to the
  // task's channel and carries the marker tag "vu:<task id>".
  virtual text::Json verify_video(const store::TaskRecord& task, const std::string& video_id) = 0;
  // The task fields a status refresh of the task's captions yields (maybe
  // none); used by the remote-status check for finished tasks.
  virtual text::Json refresh_caption_status(const store::TaskRecord&) { return text::Json::object(); }
  // Releases network resources; called exactly once per adapter.
  virtual void close() = 0;
};

using AdapterFactory = std::function<std::unique_ptr<Uplinker>(const std::string& account)>;

// Told how far an upload has come: bytes of the file sent so far (the last
// of them not yet confirmed by the server) and the file's size. Called from
// the uploading thread; it must not throw.
using UploadProgress = std::function<void(const store::TaskRecord& task, long long sent, long long size)>;

// The upload rate allowed right now, in bytes per second (0: no limit).
// Asked again before every chunk, so a limit that starts or ends during an
// upload applies from the next chunk.
using RateLimit = std::function<long long()>;

}  // namespace vu::service
