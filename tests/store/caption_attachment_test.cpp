/*
 * Exercises caption attachment on TaskStore through the AttachTest fixture. Its track helper
 * writes a subtitle file and returns the track object that attach_captions takes. captions_of
 * reads the stored captions back out of the task's metadata. The tests cover how finished tasks
 * are sent back to retry, which duplicates are ignored or refused, the all-or-none rule for
 * batches, the task states that refuse captions, and the ten-track limit.
 */
#include <gtest/gtest.h>

#include "crypto/sha256.h"
#include "store/store_fixture.h"
#include "store/task_store.h"

namespace vu::store {
namespace {

using testing_support::message_of;
using testing_support::StoreTest;
using text::Json;

class AttachTest : public StoreTest {
 protected:
  // The file is written under dir_ before the track object is returned, so it already exists when
  // attach_captions reads it. The default content is a single cue, which lets tests build
  // duplicate tracks without passing content.
  Json track(const std::string& file, const std::string& language, const std::string& name,
             const std::string& content = "00:01.000 --> 00:02.000\n") {
    vu::testing::write_file(dir_ / file, content);
    return {{"path", (dir_ / file).string()}, {"language", language}, {"name", name}};
  }
  // Metadata is stored as a JSON string, so it is parsed again before the captions array is taken.
  // Each call reads the task afresh from the store.
  Json captions_of(const std::string& id) {
    return text::parse_json(store().get(id)["metadata"].get<std::string>())["captions"];
  }
};

TEST_F(AttachTest, AppendsAndSendsFinishedTasksBack) {
  const auto id = id_of("a");
  set(id, {{"state", "done"}, {"video_id", "vid"}, {"attempts", 2}, {"next_attempt", 99.0}, {"error_code", "x"}});
  const auto result = store().attach_captions(id, Json::array({track("en.srt", "en", "English")}));
  EXPECT_EQ(result["state"], "retry");
  EXPECT_EQ(result["attempts"], 0);
  EXPECT_EQ(result["next_attempt"], 0);
  EXPECT_EQ(result["error_code"], nullptr);
  EXPECT_EQ(result["video_id"], "vid");
  ASSERT_EQ(captions_of(id).size(), 1u);
  // Each stored track carries the SHA-256 of its file content, here the default cue text.
  EXPECT_EQ(captions_of(id)[0]["sha256"], crypto::sha256_hex("00:01.000 --> 00:02.000\n"));

  // The same track again (language in another case): nothing changes.
  set(id, {{"state", "done"}});
  const auto before = store().get(id);
  // Same name, same content, and a language differing only in case count as the same track, so the
  // call is a no-op and the state stays done.
  store().attach_captions(id, Json::array({track("en2.srt", "EN", "English")}));
  EXPECT_EQ(store().get(id), before);

  // Same identity, other content: refused, never overwritten.
  EXPECT_EQ(message_of([&] {
              // Same name and language but different content is refused with an error rather than
              // replacing the stored track.
              store().attach_captions(id, Json::array({track("en3.srt", "en", "English", "00:03.000 --> 00:04.000\n")}));
            }),
            "已有同名同语言字幕，请用不同名称添加；不会覆盖已有字幕");

  // A queued task keeps its state.
  const auto queued = id_of("b");
  EXPECT_EQ(store().attach_captions(queued, Json::array({track("fr.srt", "fr", "French")}))["state"], "queued");
}

TEST_F(AttachTest, BatchIsAllOrNone) {
  const auto a = id_of("a");
  const auto b = id_of("b");
  // One message is expected for an empty batch, a repeated task id, and more than 1000 items.
  const std::string bad_batch = "请选择1–1000条不同的任务";
  EXPECT_EQ(message_of([&] { store().attach_captions_batch(Json::array()); }), bad_batch);
  const Json item = {{"task_id", a}, {"captions", Json::array({track("x.srt", "en", "x")})}};
  EXPECT_EQ(message_of([&] { store().attach_captions_batch(Json::array({item, item})); }), bad_batch);
  EXPECT_EQ(message_of([&] { store().attach_captions_batch(Json(std::vector<Json>(1001, item))); }), bad_batch);
  EXPECT_EQ(message_of([&] {
              // An item with no captions gets its own message.
              store().attach_captions_batch(Json::array({{{"task_id", a}, {"captions", Json::array()}}}));
            }),
            "每个任务至少选择一条字幕");

  set(b, {{"state", "uploading"}});
  const Json batch = Json::array({item, {{"task_id", b}, {"captions", Json::array({track("y.srt", "en", "y")})}}});
  // Task b refuses captions, so the whole batch fails and task a, listed first, gets nothing
  // written.
  EXPECT_EQ(message_of([&] { store().attach_captions_batch(batch); }),
            "当前任务不支持添加字幕，请先完成或核对正在处理的任务");
  EXPECT_TRUE(captions_of(a).empty());

  set(b, {{"state", "retry"}});
  // Once b is in retry the batch goes through, with one result per item in input order.
  auto result = store().attach_captions_batch(batch);
  EXPECT_EQ(result.size(), 2u);
  EXPECT_EQ(result[1]["id"], b);
  EXPECT_EQ(captions_of(a).size(), 1u);
}

TEST_F(AttachTest, RefusedStatesAndTheTenTrackLimit) {
  const auto id = id_of("a");
  // Refused cases: uploading, uncertain, cancelled, and failed with cancel_requested set. The dump
  // names the failing case.
  for (const Json& fields : {Json{{"state", "uploading"}}, Json{{"state", "uncertain"}}, Json{{"state", "cancelled"}},
                             Json{{"state", "failed"}, {"cancel_requested", 1}}}) {
    set(id, fields);
    EXPECT_EQ(message_of([&] { store().attach_captions(id, Json::array({track("e.srt", "en", "e")})); }),
              "当前任务不支持添加字幕，请先完成或核对正在处理的任务")
        << fields.dump();
  }
  // An unknown id gets the same refusal as a refused state.
  EXPECT_EQ(message_of([&] { store().attach_captions("missing", Json::array({track("e.srt", "en", "e")})); }),
            "当前任务不支持添加字幕，请先完成或核对正在处理的任务");

  const auto full = id_of("b");
  Json nine = Json::array();
  // Nine tracks with distinct names under one language are nine separate tracks.
  for (int i = 0; i < 9; ++i) nine.push_back(track("t" + std::to_string(i) + ".srt", "en", "n" + std::to_string(i)));
  store().attach_captions(full, nine);
  EXPECT_EQ(message_of([&] {
              // 9 + 2 = 11 exceeds ten, so both new tracks are refused and the count stays 9.
              store().attach_captions(full, Json::array({track("u1.srt", "en", "u1"), track("u2.srt", "en", "u2")}));
            }),
            "每个任务最多10条字幕");
  EXPECT_EQ(captions_of(full).size(), 9u);
  // 9 + 1 = 10 is accepted; the limit includes ten.
  store().attach_captions(full, Json::array({track("u1.srt", "en", "u1")}));
  EXPECT_EQ(captions_of(full).size(), 10u);
}

}  // namespace
}  // namespace vu::store
