/*
 * Wires the YouTube adapter together and forwards each Uplinker call to the free functions of the
 * upload, finalization, caption and status code, which all share one YouTubeApi. for_account
 * builds the HTTP client first, then the accounts and the API that refer to it. The adapter
 * therefore owns everything its API object points at, for as long as it lives.
 */
#include "youtube/youtube_uplinker.h"

#include "auth/accounts.h"
#include "youtube/caption_upload.h"
#include "youtube/finalization.h"

namespace vu::youtube {

YouTubeUplinker::YouTubeUplinker(std::unique_ptr<net::HttpClient> http, std::size_t chunk_size)
    : http_(std::move(http)), chunk_size_(chunk_size) {
  // The size is checked in the private constructor, so a bad chunk size throws before for_account
  // loads any credentials.
  check_chunk_size(chunk_size);
}

std::unique_ptr<YouTubeUplinker> YouTubeUplinker::for_account(const std::string& account,
                                                              const std::filesystem::path& home,
                                                              const platform::Clock& clock,
                                                              const platform::Environment& env, std::size_t chunk_size,
                                                              service::RateLimit rate,
                                                              service::UploadProgress progress) {
  // The constructor is private, so std::make_unique cannot call it; the adapter is created with
  // new and handed straight to a unique_ptr.
  std::unique_ptr<YouTubeUplinker> adapter(new YouTubeUplinker(std::make_unique<net::HttpClient>(env), chunk_size));
  adapter->rate_ = std::move(rate);
  adapter->progress_ = std::move(progress);
  adapter->accounts_ = std::make_unique<auth::Accounts>(home, *adapter->http_, clock, env);
  // If fetching the account's credentials throws, the unique_ptr destroys the partly built adapter
  // and nothing is returned.
  adapter->api_.emplace(adapter->accounts_->get_credentials(account), *adapter->http_, QuotaLedger(home, clock), account,
                        clock);
  return adapter;
}

void YouTubeUplinker::ensure_channel(const std::string& channel_id) { api_->ensure_channel(channel_id); }

std::string YouTubeUplinker::upload(store::TaskRecord& task, const service::Checkpoint& checkpoint) {
  return upload_video(*api_, task, checkpoint, chunk_size_, rate_, progress_);
}

void YouTubeUplinker::finalize(store::TaskRecord& task, const service::Checkpoint& checkpoint) {
  // The caption upload is passed as a callback, so finalize_video decides when captions go up
  // within the post-upload steps.
  finalize_video(*api_, task, checkpoint, [&] { upload_captions(*api_, task, checkpoint); });
}

text::Json YouTubeUplinker::get_status(const std::string& video_id) { return youtube::get_status(*api_, video_id); }

text::Json YouTubeUplinker::verify_video(const store::TaskRecord& task, const std::string& video_id) {
  return youtube::verify_video(*api_, task, video_id);
}

text::Json YouTubeUplinker::refresh_caption_status(const store::TaskRecord& task) {
  return youtube::refresh_caption_status(*api_, task);
}

}  // namespace vu::youtube
