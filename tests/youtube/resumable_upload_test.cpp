#include "youtube/resumable_upload.h"

#include <gtest/gtest.h>
#include <sys/stat.h>


#include "video/file_identity.h"
#include "youtube/youtube_fixture.h"

namespace vu::youtube {
namespace {

using text::Json;

using UploadTest = testing_support::YouTubeTest;

TEST_F(UploadTest, UploadsInChunksAndStoresEveryFact) {
  const auto id = add_task(700 * 1024);
  auto a = api();
  const std::string video = upload_video(a, task_, checkpoint(), kChunkGranule);
  const auto videos = google_.videos();
  ASSERT_EQ(videos.size(), 1u);
  EXPECT_EQ(videos.begin()->first, video);
  EXPECT_EQ(google_.video_sha256(video), task_["sha256"]);
  const Json& resource = videos.begin()->second;
  EXPECT_EQ(resource["status"]["privacyStatus"], "private");
  EXPECT_EQ(resource["snippet"]["tags"], Json::array({"travel", "vu:" + id}));
  EXPECT_EQ(google_.requests("PUT /upload/youtube/v3/videos"), 3);

  // Session stored (with state uploading and offset 0) before any byte, then
  // each confirmed offset, then the video id with the session cleared.
  ASSERT_EQ(checkpoints_.size(), 4u);
  EXPECT_EQ(checkpoints_[0]["state"], "uploading");
  EXPECT_EQ(checkpoints_[0]["offset"], 0);
  EXPECT_EQ(checkpoints_[1]["offset"], 262144);
  EXPECT_EQ(checkpoints_[2]["offset"], 524288);
  EXPECT_EQ(checkpoints_[3], (Json{{"video_id", video}, {"offset", 700 * 1024}, {"session_uri", nullptr}}));
  EXPECT_EQ(store_.get(id)["video_id"], video);

  // Only the session creation is counted in the quota estimate.
  EXPECT_EQ(QuotaLedger(home_).summary()["buckets"][0]["used"], 1);
  // A task with a video id returns at once.
  EXPECT_EQ(upload_video(a, task_, checkpoint(), kChunkGranule), video);
  EXPECT_EQ(google_.requests("PUT /upload/youtube/v3/videos"), 3);
}

TEST_F(UploadTest, ResumesFromWhatTheServerConfirms) {
  add_task(700 * 1024);
  google_.fail_next("PUT /upload/youtube/v3/videos", 503, Json::object());
  auto a = api();
  checkpoints_.clear();
  // The first chunk is refused by an outage: a temporary failure, session kept.
  EXPECT_EQ(message_of([&] { upload_video(a, task_, checkpoint(), kChunkGranule); }),
            "temporary_failure: YouTube 暂时不可用或限流");
  EXPECT_TRUE(task_["session_uri"].is_string());
  // A stored offset larger than the truth is not trusted: the status query decides.
  store_.update(task_["id"].get<std::string>(), {{"offset", 600000}});
  task_["offset"] = 600000;
  const std::string video = upload_video(a, task_, checkpoint(), kChunkGranule);
  EXPECT_EQ(google_.videos().size(), 1u);
  EXPECT_EQ(google_.video_sha256(video), task_["sha256"]);
  EXPECT_EQ(google_.requests("POST /upload/youtube/v3/videos"), 1);  // one session only

  // A status query answered 200 completes without sending a byte.
  const int puts = google_.requests("PUT /upload/youtube/v3/videos");
  const std::string session = checkpoints_[0]["session_uri"].get<std::string>();
  task_["video_id"] = nullptr;
  task_["session_uri"] = session;
  EXPECT_EQ(upload_video(a, task_, checkpoint(), kChunkGranule), video);
  EXPECT_EQ(google_.requests("PUT /upload/youtube/v3/videos"), puts + 1);

  // A session the server forgot is never replaced by a new one.
  google_.expire_sessions();
  task_["video_id"] = nullptr;
  task_["session_uri"] = session;
  EXPECT_EQ(message_of([&] { upload_video(a, task_, checkpoint(), kChunkGranule); }),
            "uncertain: 续传会话已过期；为避免重复上传，请在 Studio 核对并使用 resolve");
  EXPECT_EQ(google_.requests("POST /upload/youtube/v3/videos"), 1);
}

TEST_F(UploadTest, FileGuardsAndSessionAddresses) {
  const auto id = add_task(300 * 1024);
  ::chmod(task_["snapshot_path"].get<std::string>().c_str(), 0600);  // a change of status counts
  auto a = api();
  EXPECT_EQ(message_of([&] { upload_video(a, task_, checkpoint()); }),
            "invalid_input: 上传文件在入队后变化，请核对并恢复原文件");
  EXPECT_TRUE(google_.videos().empty());

  const std::pair<const char*, bool> addresses[] = {
      {"https://www.googleapis.com/upload/youtube/v3/videos?upload_id=x", true},
      {"https://uploads.youtube.com/upload/x", true},
      {"https://WWW.GOOGLEAPIS.COM:443/upload/x", true},
      {"http://www.googleapis.com/upload/x", false},
      {"https://evil.example/upload/x", false},
      {"https://www.googleapis.com:8443/upload/x", false},
      {"https://user:pw@www.googleapis.com/upload/x", false},
      {"https://www.googleapis.com/upload/x#frag", false},
      {"https://www.googleapis.com/youtube/v3/videos", false},
  };
  for (const auto& [uri, ok] : addresses) {
    if (ok) {
      EXPECT_EQ(validate_session_uri(uri), uri);
    } else {
      EXPECT_EQ(message_of([&] { validate_session_uri(uri); }),
                "invalid_input: 无效的 YouTube 续传会话地址；已阻止发送凭据")
          << uri;
    }
  }
  // A stored address that is not acceptable is refused before anything is sent.
  task_["session_uri"] = "https://evil.example/upload/x";
  task_["snapshot_sig"] = store_.get(id)["snapshot_sig"];
  ::chmod(task_["snapshot_path"].get<std::string>().c_str(), 0400);
  task_["snapshot_sig"] = video::file_signature(task_["snapshot_path"].get<std::string>());
  EXPECT_EQ(message_of([&] { upload_video(a, task_, checkpoint()); }),
            "invalid_input: 无效的 YouTube 续传会话地址；已阻止发送凭据");
  EXPECT_EQ(google_.requests("PUT /upload/youtube/v3/videos"), 0);

  for (const std::size_t size : {std::size_t{1000000}, std::size_t{0}, std::size_t{262144 + 1}})
    EXPECT_EQ(message_of([&] { check_chunk_size(size); }), "local: chunk_size 必须为 256 KiB 的正整数倍");
  EXPECT_NO_THROW(check_chunk_size(262144));
  EXPECT_NO_THROW(check_chunk_size(kDefaultChunkSize));
}

TEST_F(UploadTest, ChannelCheckAndInitialBody) {
  add_task(1000);
  auto a = api();
  EXPECT_NO_THROW(a.ensure_channel("UCalice"));
  EXPECT_EQ(message_of([&] { a.ensure_channel("UCother"); }),
            "channel_mismatch: 当前凭据的实际频道与任务绑定频道不一致，已停止上传");
  const Json body = initial_body(task_);
  EXPECT_EQ(body["snippet"]["title"], "clip1");
  EXPECT_EQ(body["snippet"]["categoryId"], "22");
  EXPECT_EQ(body["snippet"]["defaultLanguage"], "zh");
  EXPECT_EQ(body["status"], (Json{{"privacyStatus", "private"}, {"selfDeclaredMadeForKids", false},
                                 {"containsSyntheticMedia", false}}));
}

}  // namespace
}  // namespace vu::youtube
