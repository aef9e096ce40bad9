#include "youtube/caption_upload.h"

#include <gtest/gtest.h>

#include "captions/caption_checkpoint.h"
#include "youtube/resumable_upload.h"
#include "youtube/youtube_fixture.h"

namespace vu::youtube {
namespace {

using text::Json;

class CaptionUploadTest : public testing_support::YouTubeTest {
 protected:
  // An uploaded task with two caption tracks.
  void uploaded_with_captions() {
    vu::testing::write_file(tmp_ / "en.srt", "1\n00:00:01,000 --> 00:00:02,000\nHello\n");
    vu::testing::write_file(tmp_ / "zh.vtt", "WEBVTT\n\n00:01.000 --> 00:02.000\n你好\n");
    add_task(1000, {{"captions", {{{"path", (tmp_ / "en.srt").string()}, {"language", "en"}},
                                  {{"path", (tmp_ / "zh.vtt").string()}, {"language", "zh-Hans"}, {"name", "中文"}}}}});
    auto a = api();
    upload_video(a, task_, checkpoint());
    video_ = task_["video_id"].get<std::string>();
  }
  void run() {
    auto a = api();
    upload_captions(a, task_, checkpoint());
  }
  Json state() { return text::parse_json(task_["captions_state"].get<std::string>()); }
  std::string video_;
};

TEST_F(CaptionUploadTest, EachTrackOnceWithItsMarkedName) {
  uploaded_with_captions();
  run();
  const auto listed = google_.captions(video_);
  ASSERT_EQ(listed.size(), 2u);
  const Json meta = text::parse_json(task_["metadata"].get<std::string>());
  const std::string key = captions::track_key(meta["captions"][0]["sha256"].get<std::string>(), "en", "en");
  EXPECT_EQ(listed[0]["snippet"]["name"], captions::marked_name("en", task_["id"].get<std::string>(), key));
  EXPECT_EQ(listed[1]["snippet"]["language"], "zh-Hans");
  EXPECT_EQ(google_.caption_bytes(listed[1]["id"].get<std::string>()),
            "WEBVTT\n\n00:01.000 --> 00:02.000\n你好\n");
  const Json entries = state();
  for (const auto& [k, entry] : entries.items()) {
    EXPECT_EQ(entry["state"], "done");
    EXPECT_EQ(entry["status"], "serving");
    EXPECT_TRUE(entry["processed_at"].is_number());
  }
  EXPECT_TRUE(captions::cleanup_ready(task_));
  run();  // everything done: nothing sent again
  EXPECT_EQ(google_.requests("POST /upload/youtube/v3/captions"), 2);
  EXPECT_EQ(google_.captions(video_).size(), 2u);
}

TEST_F(CaptionUploadTest, LostAnswersAreReconciledNeverResent) {
  uploaded_with_captions();
  // The insert is made on YouTube but its answer is lost.
  vu::testing::FakeGoogle::Fault lost;
  lost.after_effect = true;
  lost.drop = true;
  google_.inject("POST /upload/youtube/v3/captions", 1, lost);
  EXPECT_THROW(run(), errors::TemporaryFailure);
  const Json open = state();
  EXPECT_EQ(open.begin().value()["state"], "inflight");
  run();  // finds exactly one marked caption, completes it, then sends the second track
  EXPECT_EQ(google_.captions(video_).size(), 2u);
  EXPECT_EQ(google_.requests("POST /upload/youtube/v3/captions"), 2);  // the first track was not sent again
}

TEST_F(CaptionUploadTest, UnprovenInsertStopsForAPerson) {
  uploaded_with_captions();
  // Killed after the checkpoint was saved but before the insert left: the
  // entry is inflight and YouTube holds nothing.
  const Json meta = text::parse_json(task_["metadata"].get<std::string>());
  const std::string key = captions::track_key(meta["captions"][0]["sha256"].get<std::string>(), "en", "en");
  const Json map = {{key, {{"name", captions::marked_name("en", task_["id"].get<std::string>(), key)},
                           {"language", "en"}, {"state", "inflight"}}}};
  task_["captions_state"] = captions::checkpoint_text(map);
  try {
    run();
    FAIL();
  } catch (const errors::CaptionUncertain& e) {
    EXPECT_EQ(e.message(), "字幕上传结果尚未确认；为避免重复，不会自动重新提交，请在 Studio 核对");
  }
  EXPECT_EQ(google_.requests("POST /upload/youtube/v3/captions"), 0);

  // A refused insert removes its entry so that a later run sends it again.
  task_["captions_state"] = "{}";
  google_.fail_next("POST /upload/youtube/v3/captions", 400, {{"error", {{"errors", {{{"reason", "invalid"}}}}}}});
  EXPECT_THROW(run(), errors::InvalidInput);
  EXPECT_EQ(state(), Json::object());

  // A caption file edited after enqueueing stops before any request.
  vu::testing::write_file(tmp_ / "en.srt", "1\n00:00:01,000 --> 00:00:02,000\nEdited\n");
  try {
    run();
    FAIL();
  } catch (const errors::InvalidInput& e) {
    EXPECT_EQ(e.message(), "字幕文件在入队后发生变化，请恢复原文件");
  }
}

TEST_F(CaptionUploadTest, StatusRefreshNoticesDeletedCaptions) {
  uploaded_with_captions();
  run();
  auto a = api();
  EXPECT_EQ(refresh_caption_status(a, task_), Json::object());  // all serving: nothing to learn
  const auto listed = google_.captions(video_);
  google_.delete_caption(listed[0]["id"].get<std::string>());
  // Not ready any more once an entry is not serving.
  Json map = state();
  map.begin().value()["status"] = "syncing";
  task_["captions_state"] = captions::checkpoint_text(map);
  const Json fields = refresh_caption_status(a, task_);
  EXPECT_EQ(fields["state"], "uncertain");
  EXPECT_EQ(fields["error_code"], "caption_uncertain");
  int inflight = 0;
  const Json refreshed = text::parse_json(fields["captions_state"].get<std::string>());
  for (const auto& [k, entry] : refreshed.items())
    inflight += entry["state"] == "inflight";
  EXPECT_EQ(inflight, 1);
}

TEST(CaptionMultipart, BoundaryNeverOccursInTheFile) {
  const auto [type, body] = caption_multipart({{"snippet", {{"name", "n"}}}}, "caption bytes");
  const std::string boundary = type.substr(std::string("multipart/related; boundary=").size());
  EXPECT_EQ(boundary.size(), 9u + 48u);
  EXPECT_EQ(body, "--" + boundary + "\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n" +
                      R"({"snippet": {"name": "n"}})" + "\r\n--" + boundary +
                      "\r\nContent-Type: application/octet-stream\r\n\r\ncaption bytes\r\n--" + boundary + "--\r\n");
  // A file holding a boundary text is sent with another one.
  const auto again = caption_multipart(Json::object(), "x " + boundary + " y");
  EXPECT_NE(again.first, type);
}

}  // namespace
}  // namespace vu::youtube
