#include "youtube/resumable_upload.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "video/file_identity.h"
#include "youtube/youtube_fixture.h"

namespace vu::youtube {
namespace {

using text::Json;
using vu::testing::message_of;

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

TEST_F(UploadTest, TheRateLimitIsAskedBeforeEveryChunk) {
  add_task(700 * 1024);
  auto a = api();
  // A limit well above what this transfer needs: the test counts the asks,
  // the benchmark measures the rate.
  int asked = 0;
  const std::string video =
      upload_video(a, task_, checkpoint(), kChunkGranule, [&] { return ++asked, 1LL << 30; });
  EXPECT_EQ(asked, 3);
  EXPECT_EQ(google_.video_sha256(video), task_["sha256"]);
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

using Fault = vu::testing::FakeGoogle::Fault;

Fault answer(int status, std::vector<std::pair<std::string, std::string>> headers, bool after_effect,
             Json body = nullptr) {
  Fault fault;
  fault.status = status;
  fault.headers = std::move(headers);
  fault.after_effect = after_effect;
  fault.body = std::move(body);
  return fault;
}

// Each odd answer to a transfer request of a three-chunk upload (256 KiB
// chunks of a 700 KiB file), and what the upload makes of it.
TEST_F(UploadTest, OddTransferAnswersStopOrWait) {
  constexpr int kSize = 700 * 1024;
  struct Case {
    const char* what;
    int nth;  // which PUT of the session is answered
    Fault fault;
    const char* expected;
    double retry_after = 0;
  };
  const Case cases[] = {
      {"range without digits", 1, answer(308, {{"Range", "bytes=0-"}}, true),
       "uncertain: 续传服务器返回了不合法的进度，请人工核对"},
      {"range not from 0", 1, answer(308, {{"Range", "bytes=5-262143"}}, true),
       "uncertain: 续传服务器返回了不合法的进度，请人工核对"},
      {"range with a tail", 1, answer(308, {{"Range", "bytes=0-262143x"}}, true),
       "uncertain: 续传服务器返回了不合法的进度，请人工核对"},
      {"range past the file", 1, answer(308, {{"Range", "bytes=0-99999999"}}, true),
       "uncertain: 续传进度超过文件大小，请人工核对"},
      {"range past the chunk", 1, answer(308, {{"Range", "bytes=0-524287"}}, true),
       "uncertain: 服务端确认了超出当前分块的进度，请核对会话"},
      {"nothing new confirmed", 1, answer(308, {}, false), "temporary_failure: 服务端尚未确认新数据，稍后查询进度"},
      {"asked to wait", 1, answer(308, {{"Range", "bytes=0-262143"}, {"Retry-After", "30"}}, true),
       "temporary_failure: 续传服务要求等待", 30},
      {"created, answer without id", 3, answer(200, {}, true, Json{{"kind", "youtube#video"}}),
       "uncertain: 上传可能完成，但响应中缺少 videoId；请在 Studio 核对"},
      {"created, id not a video id", 3, answer(201, {}, true, Json{{"id", "../x?y"}}),
       "uncertain: 上传可能完成，但响应中缺少 videoId；请在 Studio 核对"},
      {"created, body not an object", 3, answer(200, {}, true, Json::array({"vid"})),
       "uncertain: 上传可能完成，但响应中缺少 videoId；请在 Studio 核对"},
      {"unknown success", 2, answer(202, {}, false, Json::object()), "uncertain: 续传服务返回未识别的状态"},
      {"session gone", 2, answer(410, {}, false, Json::object()),
       "uncertain: 续传会话已过期；为避免重复上传，请在 Studio 核对并使用 resolve"},
      {"rate limited", 2, answer(429, {{"Retry-After", "120"}}, false, Json::object()),
       "temporary_failure: YouTube 暂时不可用或限流", 120},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    add_task(kSize);
    checkpoints_.clear();
    google_.inject("PUT /upload/youtube/v3/videos", c.nth, c.fault);
    auto a = api();
    double retry_after = -1;
    const std::string got = message_of([&] {
      try {
        upload_video(a, task_, checkpoint(), kChunkGranule);
      } catch (const errors::TemporaryFailure& e) {
        retry_after = e.retry_after();
        throw;
      }
    });
    EXPECT_EQ(got, c.expected);
    const Json stored = store_.get(task_["id"].get<std::string>());
    if (c.retry_after > 0) {
      EXPECT_EQ(retry_after, c.retry_after);
      // A wait is asked for only after the confirmed offset was stored.
      if (c.fault.status == 308) {
        EXPECT_EQ(stored["offset"], 262144);
      }
    }
    // The session stays stored, and no video id is ever invented.
    EXPECT_TRUE(stored["session_uri"].is_string());
    EXPECT_TRUE(stored["video_id"].is_null());
  }
  // Every case ran in a session of its own: none was replaced by another.
  EXPECT_EQ(google_.requests("POST /upload/youtube/v3/videos"), static_cast<int>(std::size(cases)));
}

TEST_F(UploadTest, PartlyConfirmedChunkIsSentAgainFromTheConfirmedByte) {
  add_task(700 * 1024);
  // The first chunk is stored whole, but the answer confirms only 100000
  // bytes: the next request starts there, and the server's answer to it
  // moves the upload on to what it really holds.
  google_.inject("PUT /upload/youtube/v3/videos", 1, answer(308, {{"Range", "bytes=0-99999"}}, true));
  auto a = api();
  const std::string video = upload_video(a, task_, checkpoint(), kChunkGranule);
  EXPECT_EQ(google_.video_sha256(video), task_["sha256"]);
  std::vector<long long> offsets;
  for (const auto& fields : checkpoints_)
    if (fields.contains("offset")) offsets.push_back(fields["offset"].get<long long>());
  EXPECT_EQ(offsets, (std::vector<long long>{0, 100000, 262144, 524288, 700 * 1024}));
}

TEST_F(UploadTest, LostFinalAnswerIsSettledByTheStatusQuery) {
  const auto id = add_task(700 * 1024);
  // The last chunk creates the video but the connection drops before the
  // answer: a network failure with the session kept.
  Fault lost;
  lost.after_effect = true;
  lost.drop = true;
  google_.inject("PUT /upload/youtube/v3/videos", 3, lost);
  auto a = api();
  EXPECT_EQ(message_of([&] { upload_video(a, task_, checkpoint(), kChunkGranule); }),
            "temporary_failure: 网络中断；保留会话，稍后查询服务端状态");
  ASSERT_EQ(google_.videos().size(), 1u);
  EXPECT_TRUE(store_.get(id)["video_id"].is_null());
  // The next run asks the session and learns the id without sending a byte.
  const int puts = google_.requests("PUT /upload/youtube/v3/videos");
  const std::string video = upload_video(a, task_, checkpoint(), kChunkGranule);
  EXPECT_EQ(video, google_.videos().begin()->first);
  EXPECT_EQ(store_.get(id)["video_id"], video);
  EXPECT_EQ(google_.requests("PUT /upload/youtube/v3/videos"), puts + 1);
  EXPECT_EQ(google_.requests("POST /upload/youtube/v3/videos"), 1);
}

TEST_F(UploadTest, SessionCreationFailuresStoreNothing) {
  const auto id = add_task(300 * 1024);
  auto a = api();
  Fault no_location = answer(200, {}, false, Json::object());
  Fault elsewhere = answer(200, {{"Location", "https://evil.example/upload/x?upload_id=1"}}, false, Json::object());
  Fault dropped;
  dropped.drop = true;
  const std::pair<Fault, const char*> cases[] = {
      {no_location, "temporary_failure: 上传会话创建响应缺少 Location，尚未发送视频数据"},
      {elsewhere, "invalid_input: 无效的 YouTube 续传会话地址；已阻止发送凭据"},
      {dropped, "temporary_failure: 网络中断；保留会话，稍后查询服务端状态"},
  };
  for (const auto& [fault, expected] : cases) {
    google_.inject("POST /upload/youtube/v3/videos", 1, fault);
    EXPECT_EQ(message_of([&] { upload_video(a, task_, checkpoint()); }), expected);
    EXPECT_TRUE(checkpoints_.empty());
    EXPECT_TRUE(store_.get(id)["session_uri"].is_null());
  }
  EXPECT_EQ(google_.requests("PUT /upload/youtube/v3/videos"), 0);
  // Nothing was sent under any of those: the next run simply starts afresh.
  const std::string video = upload_video(a, task_, checkpoint());
  EXPECT_EQ(google_.videos().size(), 1u);
  EXPECT_EQ(google_.video_sha256(video), task_["sha256"]);
  EXPECT_EQ(google_.requests("PUT /upload/youtube/v3/videos"), 1);  // smaller than a chunk: one PUT
}

TEST_F(UploadTest, FileChangedBetweenChunksStopsBeforeTheNextOne) {
  // Applied once the first chunk is confirmed; the next chunk is never sent.
  const std::pair<const char*, void (*)(const std::string&)> changes[] = {
      {"permissions", [](const std::string& path) { ::chmod(path.c_str(), 0600); }},
      {"cut short",
       [](const std::string& path) {
         ::chmod(path.c_str(), 0600);
         ASSERT_EQ(::truncate(path.c_str(), 100000), 0);
         ::chmod(path.c_str(), 0400);
       }},
  };
  for (const auto& [what, change] : changes) {
    SCOPED_TRACE(what);
    add_task(700 * 1024);
    const std::string path = task_["snapshot_path"].get<std::string>();
    const int puts = google_.requests("PUT /upload/youtube/v3/videos");
    auto store = checkpoint();
    const service::Checkpoint changing = [&](const Json& fields) {
      store(fields);
      if (fields.value("offset", 0) == static_cast<int>(kChunkGranule)) change(path);
    };
    auto a = api();
    EXPECT_EQ(message_of([&] { upload_video(a, task_, changing, kChunkGranule); }),
              "uncertain: 传输期间文件被改写，已停止；请人工核对原文件及远端结果");
    EXPECT_EQ(google_.requests("PUT /upload/youtube/v3/videos"), puts + 1);
  }
  EXPECT_TRUE(google_.videos().empty());
}

}  // namespace
}  // namespace vu::youtube
