#pragma once
// The platform adapter for YouTube: the resumable upload, the post-upload
// steps with the caption upload, the status query and the video
// verification, over the account's refreshing credentials. One adapter per
// task and worker pass; closed afterwards.
// Errors: see resumable_upload.h, finalization.h and caption_upload.h;
// `for_account` fails with AuthRequired when the account is not authorised.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "auth/accounts.h"
#include "net/http_client.h"
#include "platform/clock.h"
#include "platform/environment.h"
#include "service/uplinker.h"
#include "youtube/resumable_upload.h"
#include "youtube/youtube_api.h"

namespace vu::youtube {

class YouTubeUplinker : public service::Uplinker {
 public:
  static std::unique_ptr<YouTubeUplinker> for_account(const std::string& account, const std::filesystem::path& home,
                                                      const platform::Clock& clock = platform::system_clock(),
                                                      const platform::Environment& env = platform::process_environment(),
                                                      std::size_t chunk_size = kDefaultChunkSize,
                                                      service::RateLimit rate = {},
                                                      service::UploadProgress progress = {});

  std::string platform() const override { return "youtube"; }
  void ensure_channel(const std::string& channel_id) override;
  std::string upload(store::TaskRecord& task, const service::Checkpoint& checkpoint) override;
  void finalize(store::TaskRecord& task, const service::Checkpoint& checkpoint) override;
  text::Json get_status(const std::string& video_id) override;
  text::Json verify_video(const store::TaskRecord& task, const std::string& video_id) override;
  text::Json refresh_caption_status(const store::TaskRecord& task) override;
  void close() override {}

 private:
  YouTubeUplinker(std::unique_ptr<net::HttpClient> http, std::size_t chunk_size);

  std::unique_ptr<net::HttpClient> http_;        // outlives everything below
  std::unique_ptr<auth::Accounts> accounts_;     // the credentials refer to its token store
  std::optional<YouTubeApi> api_;
  std::size_t chunk_size_;
  service::RateLimit rate_;
  service::UploadProgress progress_;
};

}  // namespace vu::youtube
