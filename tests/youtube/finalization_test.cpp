#include "youtube/finalization.h"

#include <gtest/gtest.h>

#include "youtube/resumable_upload.h"
#include "youtube/youtube_fixture.h"

namespace vu::youtube {
namespace {

using text::Json;

class FinalizeTest : public testing_support::YouTubeTest {
 protected:
  // A task uploaded to the fake, ready for its post-upload steps.
  std::string uploaded(const Json& fields) {
    const auto id = add_task(1000, fields);
    auto a = api();
    upload_video(a, task_, checkpoint());
    checkpoints_.clear();
    return id;
  }
  void finalize() {
    auto a = api();
    finalize_video(a, task_, checkpoint(), [this] { ++caption_steps_; });
  }
  int caption_steps_ = 0;
};

TEST_F(FinalizeTest, ThumbnailPlaylistAndScheduleEachOnce) {
  vu::testing::write_file(tmp_ / "COVER.PNG", "png bytes");
  google_.add_playlist("PL1", "UCalice");
  const auto id = uploaded({{"thumbnail", (tmp_ / "COVER.PNG").string()}, {"playlist_id", "PL1"},
                            {"publish_at", "2099-01-01T10:00:00+08:00"}});
  finalize();
  const std::string video = task_["video_id"].get<std::string>();
  EXPECT_EQ(google_.thumbnails(), (std::map<std::string, std::string>{{video, "image/png"}}));
  EXPECT_EQ(google_.playlist_items("PL1"), std::vector<std::string>{video});
  EXPECT_EQ(google_.videos()[video]["status"]["publishAt"], "2099-01-01T02:00:00Z");
  EXPECT_EQ(google_.videos()[video]["status"]["privacyStatus"], "private");
  const auto stored = store_.get(id);
  EXPECT_EQ(stored["thumbnail_done"], 1);
  EXPECT_EQ(stored["playlist_done"], 1);
  EXPECT_EQ(stored["playlist_inflight"], 0);
  EXPECT_EQ(stored["schedule_done"], 1);
  EXPECT_EQ(caption_steps_, 0);  // no captions in this task

  // Everything done: a second run sends nothing.
  const int posts = google_.requests("POST /youtube/v3/playlistItems");
  finalize();
  EXPECT_EQ(google_.requests("POST /youtube/v3/playlistItems"), posts);
  EXPECT_EQ(google_.playlist_items("PL1").size(), 1u);
}

TEST_F(FinalizeTest, PlaylistInsertionIsNeverRepeatedBlindly) {
  google_.add_playlist("PL1", "UCalice");
  uploaded({{"playlist_id", "PL1"}});
  const std::string video = task_["video_id"].get<std::string>();
  // The insertion's answer is lost: the flag stays set.
  google_.fail_next("POST /youtube/v3/playlistItems", 503, Json::object());
  EXPECT_THROW(finalize(), errors::TemporaryFailure);
  EXPECT_EQ(task_["playlist_inflight"], 1);
  // Not visible and in flight: a person must check; nothing is sent.
  EXPECT_THROW(finalize(), errors::Uncertain);
  EXPECT_EQ(google_.requests("POST /youtube/v3/playlistItems"), 1);
  // Once the video shows in the playlist the step is done without inserting.
  google_.add_playlist_item("PL1", video);
  finalize();
  EXPECT_EQ(task_["playlist_done"], 1);
  EXPECT_EQ(task_["playlist_inflight"], 0);
  EXPECT_EQ(google_.requests("POST /youtube/v3/playlistItems"), 1);
  EXPECT_EQ(google_.playlist_items("PL1").size(), 1u);
}

TEST_F(FinalizeTest, RefusalsAndSettledOutcomes) {
  google_.add_playlist("PLother", "UCsomeoneelse");
  uploaded({{"playlist_id", "PLother"}});
  EXPECT_THROW(finalize(), errors::ChannelMismatch);
  EXPECT_EQ(google_.requests("POST /youtube/v3/playlistItems"), 0);

  // A definite refusal settles the insertion: the flag goes back to 0.
  google_.add_playlist("PL1", "UCalice");
  uploaded({{"playlist_id", "PL1"}});
  google_.fail_next("POST /youtube/v3/playlistItems", 404, {{"error", {{"errors", {{{"reason", "notFound"}}}}}}});
  EXPECT_THROW(finalize(), errors::InvalidInput);
  EXPECT_EQ(task_["playlist_inflight"], 0);
}

TEST_F(FinalizeTest, ThumbnailAndScheduleChecks) {
  vu::testing::write_file(tmp_ / "cover.jpg", "jpeg");
  uploaded({{"thumbnail", (tmp_ / "cover.jpg").string()}});
  vu::testing::write_file(tmp_ / "cover.jpg", "changed");
  EXPECT_THROW(finalize(), errors::InvalidInput);
  EXPECT_TRUE(google_.thumbnails().empty());

  // A time the platform already holds, written differently: no update.
  uploaded({{"publish_at", "2099-06-01T12:00:00Z"}});
  const std::string video = task_["video_id"].get<std::string>();
  google_.patch_video(video, {{"status", {{"publishAt", "2099-06-01T14:00:00+02:00"}}}});
  finalize();
  EXPECT_EQ(task_["schedule_done"], 1);
  EXPECT_EQ(google_.requests("PUT /youtube/v3/videos"), 0);

  // A time that passed while uploading: the video stays private.
  uploaded({{"publish_at", "2099-07-01T00:00:00Z"}});
  task_["metadata"] = [&] {
    Json meta = text::parse_json(task_["metadata"].get<std::string>());
    meta["publish_at"] = "2001-01-01T00:00:00Z";
    return text::to_stored_text(meta);
  }();
  try {
    finalize();
    FAIL();
  } catch (const errors::InvalidInput& e) {
    EXPECT_STREQ(e.what(), "计划发布时间已过；保留已上传视频，需在 Studio 手动安排");
  }

  // Without the marker tag a video cannot be scheduled or resolved.
  const std::string own = task_["video_id"].get<std::string>();
  auto a = api();
  EXPECT_EQ(verify_video(a, task_, own)["id"], own);
  EXPECT_THROW(verify_video(a, task_, video), errors::ChannelMismatch);  // another task's video
  google_.patch_video(own, {{"snippet", {{"tags", {"travel"}}}}});
  EXPECT_THROW(verify_video(a, task_, own), errors::ChannelMismatch);
  EXPECT_THROW(get_status(a, "missing"), errors::InvalidInput);
}

// Which answers to a playlist insertion settle it (nothing was inserted:
// the in-flight flag is cleared) and which leave it open.
TEST_F(FinalizeTest, InsertionRefusalsSettleOnlyDefinite4xx) {
  google_.add_playlist("PL1", "UCalice");
  struct Case {
    int status;
    int inflight_after;
    const char* code;
  };
  const Case cases[] = {
      {404, 0, "invalid_input"},      {403, 0, "permission_denied"}, {429, 0, "temporary_failure"},
      {408, 1, "temporary_failure"}, {500, 1, "temporary_failure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    uploaded({{"playlist_id", "PL1"}});
    google_.fail_next("POST /youtube/v3/playlistItems", c.status, Json::object());
    try {
      finalize();
      ADD_FAILURE() << "a refused insertion was taken as done";
    } catch (const errors::UplinkerError& e) {
      EXPECT_EQ(std::string(e.code()), c.code);
    }
    EXPECT_EQ(task_["playlist_inflight"], c.inflight_after);
    EXPECT_EQ(store_.get(task_["id"].get<std::string>())["playlist_inflight"], c.inflight_after);
    EXPECT_EQ(task_["playlist_done"], 0);
  }
  EXPECT_TRUE(google_.playlist_items("PL1").empty());
}

TEST_F(FinalizeTest, LaterRunStartsAtTheFirstStepNotDone) {
  vu::testing::write_file(tmp_ / "cover.jpg", "jpeg");
  google_.add_playlist("PL1", "UCalice");
  uploaded({{"thumbnail", (tmp_ / "cover.jpg").string()}, {"playlist_id", "PL1"},
            {"publish_at", "2099-01-01T00:00:00Z"}});
  // The schedule step finds a video that is no longer private.
  google_.patch_video(task_["video_id"].get<std::string>(), {{"status", {{"privacyStatus", "public"}}}});
  try {
    finalize();
    ADD_FAILURE() << "a public video was scheduled";
  } catch (const errors::InvalidInput& e) {
    EXPECT_STREQ(e.what(), "定时发布前视频必须仍为私人，请在 Studio 核对");
  }
  EXPECT_EQ(google_.requests("PUT /youtube/v3/videos"), 0);
  // The next run repeats neither the thumbnail nor the playlist step.
  const int thumbnails = google_.requests("POST /upload/youtube/v3/thumbnails/set");
  const int inserts = google_.requests("POST /youtube/v3/playlistItems");
  EXPECT_THROW(finalize(), errors::InvalidInput);
  EXPECT_EQ(google_.requests("POST /upload/youtube/v3/thumbnails/set"), thumbnails);
  EXPECT_EQ(google_.requests("POST /youtube/v3/playlistItems"), inserts);
  EXPECT_EQ(google_.requests("GET /youtube/v3/playlists"), 1);
}

}  // namespace
}  // namespace vu::youtube
