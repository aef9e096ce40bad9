/*
 * Checks the naming of caption tracks and the test for whether a task's captions are ready for
 * cleanup. track_key hashes a bracketed text of digest, language and name. caption_marker keeps
 * the first 24 hex characters of the hash of "task:key", and marked_name appends that marker to
 * the display name. cleanup_ready reads the task's metadata and its checkpoint text together and
 * is true only when every listed track has a finished, serving entry.
 */
#include "captions/caption_checkpoint.h"

#include <gtest/gtest.h>

#include "crypto/sha256.h"

namespace vu::captions {
namespace {

using text::Json;

// A value shaped like a 64-character hex digest; only its length and form matter here.
const std::string kSha(64, 'a');

TEST(CaptionCheckpoint, KeyMarkerAndMarkedName) {
  const std::string text = "[\"" + kSha + "\", \"en\", \"English\"]";
  EXPECT_EQ(track_key(kSha, "en", "English"), crypto::sha256_hex(text));
  // Quotes and backslashes escaped; other characters as themselves.
  EXPECT_EQ(track_key(kSha, "zh", "中文 \"引号\" \\"),
            crypto::sha256_hex("[\"" + kSha + "\", \"zh\", \"中文 \\\"引号\\\" \\\\\"]"));
  EXPECT_NE(track_key(kSha, "en", "English"), track_key(kSha, "fr", "English"));

  const std::string key = track_key(kSha, "en", "English");
  const std::string marker = caption_marker("task1", key);
  EXPECT_EQ(marker, crypto::sha256_hex("task1:" + key).substr(0, 24));
  EXPECT_EQ(caption_marker("task1", key), marker);
  EXPECT_NE(caption_marker("task2", key), marker);
  EXPECT_EQ(marked_name("English", "task1", key), "English [vu:" + marker + "]");

  // Keys are sorted at every level, with ": " and ", " as separators, and non-ASCII text is
  // written as itself.
  EXPECT_EQ(checkpoint_text({{"b", {{"z", 1}, {"a", "中"}}}, {"a", 1.5}}), R"({"a": 1.5, "b": {"a": "中", "z": 1}})");
}

TEST(CaptionCheckpoint, CleanupReady) {
  const Json track = {{"path", "/a.srt"}, {"language", "en"}, {"name", "English"}, {"sha256", kSha}};
  const std::string key = track_key(kSha, "en", "English");
  const std::string meta = text::to_stored_text({{"title", "t"}, {"captions", Json::array({track})}});
  auto task = [&](const std::string& metadata, const std::string& state) {
    return Json{{"metadata", metadata}, {"captions_state", state}};
  };
  auto with_entry = [&](const Json& entry) { return checkpoint_text({{key, entry}}); };
  const Json serving = {{"name", "x"}, {"language", "en"}, {"state", "done"}, {"id", "cap1"}, {"status", "serving"}};

  struct Case {
    const char* what;
    Json task;
    bool ready;
  };
  Json syncing = serving;
  syncing["status"] = "syncing";
  Json inflight = serving;
  inflight["state"] = "inflight";
  Json blank_id = serving;
  blank_id["id"] = "  ";
  Json no_sha = track;
  no_sha.erase("sha256");
  // Ready when there are no tracks, or when each track's entry is serving, done and has a
  // non-blank id. Unparsable or wrongly shaped metadata or checkpoint text counts as not ready.
  const Case cases[] = {
      {"no captions", task(R"({"title": "t", "captions": []})", "{}"), true},
      {"no captions key", task(R"({"title": "t"})", ""), true},
      {"serving", task(meta, with_entry(serving)), true},
      {"syncing", task(meta, with_entry(syncing)), false},
      {"inflight", task(meta, with_entry(inflight)), false},
      {"blank id", task(meta, with_entry(blank_id)), false},
      {"no entry", task(meta, "{}"), false},
      {"bad checkpoint", task(meta, "{oops"), false},
      {"checkpoint list", task(meta, "[]"), false},
      {"bad metadata", task("not json", with_entry(serving)), false},
      {"captions not a list", task(R"({"captions": {}})", "{}"), false},
      {"track without sha256", task(text::to_stored_text({{"captions", Json::array({no_sha})}}), "{}"), false},
      {"not an object", Json::array(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanup_ready(c.task), c.ready) << c.what;
}

}  // namespace
}  // namespace vu::captions
