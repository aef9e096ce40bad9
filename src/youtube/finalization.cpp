/*
 * Runs the steps that follow a finished video upload. Each step is skipped when its metadata field
 * is empty or its done flag is set, and it stores its flag through the checkpoint once it
 * succeeds. finalize_video parses the metadata once and calls the thumbnail step, the playlist
 * step, the caller's caption step and then scheduling, so an error stops the later steps and a
 * rerun resumes at the first unfinished one. get_status, verify_video and playlist_contains read
 * remote state, so the playlist and schedule steps can prove that earlier work happened before
 * they write.
 */
#include "youtube/finalization.h"

#include <fcntl.h>

#include "auth/oauth_credentials.h"
#include "errors/errors.h"
#include "files/file_descriptor.h"
#include "files/paths.h"
#include "net/api_response.h"
#include "text/iso_time.h"
#include "text/unicode.h"
#include "video/file_identity.h"

namespace vu::youtube {

using errors::InvalidInput;
using text::Json;

namespace {

std::string query(const std::vector<std::pair<std::string, std::string>>& fields) { return auth::form_encode(fields); }

// Only a number other than zero counts as set; a missing key or a value of another type reads as
// not set.
bool flag(const Json& task, const char* key) {
  auto it = task.find(key);
  return it != task.end() && it->is_number() && it->get<double>() != 0;
}

std::string text_of(const Json& object, const char* key) {
  return object.contains(key) && object[key].is_string() ? object[key].get<std::string>() : std::string();
}

// A trailing Z is rewritten to +00:00, so "2020-01-01T10:00:00Z" and "2020-01-01T10:00:00+00:00"
// give the same instant. A time without a zone yields nullopt rather than an instant.
std::optional<text::UtcTime> instant(std::string value) {
  if (!value.empty() && value.back() == 'Z') value = value.substr(0, value.size() - 1) + "+00:00";
  const auto parsed = text::parse_iso8601(value);
  if (!parsed || !parsed->has_zone()) return std::nullopt;
  return parsed->utc();
}

// The file must still match the thumbnail_sha256 in the metadata. The content type follows only
// the file suffix: ".png" in any letter case is sent as image/png, and every other file as
// image/jpeg.
void thumbnail_step(YouTubeApi& api, store::TaskRecord& task, const Json& meta, const service::Checkpoint& checkpoint) {
  const std::string path = text_of(meta, "thumbnail");
  if (path.empty() || flag(task, "thumbnail_done")) return;
  if (video::fingerprint(path).sha256 != meta.value("thumbnail_sha256", Json(nullptr)))
    throw InvalidInput("封面文件已更改，请恢复原文件");
  const std::string type =
      text::ascii_lower(files::suffix_of(std::filesystem::path(path).filename().string())) == ".png" ? "image/png"
                                                                                                    : "image/jpeg";
  std::string bytes;
  try {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) errors::throw_errno("open thumbnail");
    files::UniqueFd file(fd);
    // The read is capped at 2 * 1024 * 1024 + 1 bytes, and the bytes read are sent as they are.
    bytes = files::read_all(file.get(), 2 * 1024 * 1024 + 1);
  } catch (const std::system_error&) {
    throw InvalidInput("视频文件无法读取，请检查路径和权限");
  }
  const auto response = api.request({"POST",
                                     std::string(kUploadBase) + "/thumbnails/set?" +
                                         query({{"videoId", task["video_id"].get<std::string>()}, {"uploadType", "media"}}),
                                     {{"Content-Type", type}},
                                     bytes,
                                     {}});
  net::read_response(response, api.clock().now());
  // thumbnail_done is stored only after net::read_response has returned, so an error leaves the
  // flag clear and the whole step runs again next time.
  checkpoint({{"thumbnail_done", 1}});
}

// First proves the playlist belongs to the task's channel: exactly one playlist must be listed,
// and its channelId must equal the task's. A video already in the playlist completes the step
// without an insert. Otherwise playlist_inflight is stored before the POST. A later run that finds
// the flag set and the video still not listed raises Uncertain instead of inserting again.
void playlist_step(YouTubeApi& api, store::TaskRecord& task, const Json& meta, const service::Checkpoint& checkpoint) {
  const std::string playlist = text_of(meta, "playlist_id");
  if (playlist.empty() || flag(task, "playlist_done")) return;
  const std::string video = task["video_id"].get<std::string>();
  const Json found = net::read_response(
      api.request({"GET", std::string(kApiBase) + "/playlists?" + query({{"part", "snippet"}, {"id", playlist}}), {}, {}, {}}),
      api.clock().now());
  const Json items = found.value("items", Json::array());
  if (!items.is_array() || items.size() != 1 || !items[0].is_object() || !items[0].contains("snippet") ||
      items[0]["snippet"].value("channelId", Json(nullptr)) != task["channel_id"])
    throw errors::ChannelMismatch("播放列表不属于任务绑定频道");
  if (playlist_contains(api, playlist, video)) {
    checkpoint({{"playlist_done", 1}, {"playlist_inflight", 0}});
    return;
  }
  if (flag(task, "playlist_inflight")) throw errors::Uncertain("播放列表插入结果不确定；请在 Studio 核对后再恢复");
  checkpoint({{"playlist_inflight", 1}});
  const Json body = {{"snippet",
                      {{"playlistId", playlist}, {"resourceId", {{"kind", "youtube#video"}, {"videoId", video}}}}}};
  const auto response = api.request({"POST",
                                     std::string(kApiBase) + "/playlistItems?part=snippet",
                                     {{"Content-Type", "application/json; charset=UTF-8"}},
                                     text::to_stored_text(body),
                                     {}});
  // A definite refusal settles the outcome: nothing was inserted.
  if (response.status >= 400 && response.status < 500 && response.status != 408) checkpoint({{"playlist_inflight", 0}});
  net::read_response(response, api.clock().now());
  // The done flag and the cleared in-flight flag go out in one checkpoint call.
  checkpoint({{"playlist_done", 1}, {"playlist_inflight", 0}});
}

// Verifies that the video belongs to the task before reading its status. If the video already
// holds the desired publishAt, the step is done without a write. The times are compared as
// instants, so different offsets for the same moment match. Otherwise the time must lie strictly
// after now and the video must still be private. The PUT sends the made-for-kids and
// synthetic-media values from the metadata along with publishAt.
void schedule_step(YouTubeApi& api, store::TaskRecord& task, const Json& meta, const service::Checkpoint& checkpoint) {
  const std::string publish_at = text_of(meta, "publish_at");
  if (publish_at.empty() || flag(task, "schedule_done")) return;
  const std::string video = task["video_id"].get<std::string>();
  const Json resource = verify_video(api, task, video);
  const Json status = resource.contains("status") && resource["status"].is_object() ? resource["status"] : Json::object();
  const auto desired = instant(publish_at);
  const auto held = instant(text_of(status, "publishAt"));
  if (desired && held && *desired == *held) {
    checkpoint({{"schedule_done", 1}});
    return;
  }
  // An unparseable or zoneless publish_at also lands here, because desired is then empty.
  if (!desired || !(*desired > text::from_epoch_seconds(api.clock().now())))
    throw InvalidInput("计划发布时间已过；保留已上传视频，需在 Studio 手动安排");
  if (text_of(status, "privacyStatus") != "private") throw InvalidInput("定时发布前视频必须仍为私人，请在 Studio 核对");
  const Json body = {{"id", video},
                     {"status",
                      {{"privacyStatus", "private"},
                       {"publishAt", publish_at},
                       {"selfDeclaredMadeForKids", meta.value("made_for_kids", false)},
                       {"containsSyntheticMedia", meta.value("contains_synthetic_media", false)}}}};
  net::read_response(api.request({"PUT",
                                  std::string(kApiBase) + "/videos?part=status",
                                  {{"Content-Type", "application/json; charset=UTF-8"}},
                                  text::to_stored_text(body),
                                  {}}),
                     api.clock().now());
  checkpoint({{"schedule_done", 1}});
}

}  // namespace

Json get_status(YouTubeApi& api, const std::string& video_id) {
  const Json answer = net::read_response(
      api.request({"GET",
                   std::string(kApiBase) + "/videos?" +
                       query({{"part", "snippet,status,processingDetails"}, {"id", video_id}}),
                   {},
                   {},
                   {}}),
      api.clock().now());
  // A missing items field counts as zero items, which raises InvalidInput.
  const Json items = answer.value("items", Json::array());
  if (!items.is_array() || items.size() != 1 || !items[0].is_object())
    throw InvalidInput("找不到此 videoId，或当前频道没有访问权限");
  return items[0];
}

// The marker is "vu:" plus the task id, the same tag that initial_body appends at upload. A
// missing or non-array tag list counts as untagged. A missing snippet compares a null channelId
// against the task's.
Json verify_video(YouTubeApi& api, const store::TaskRecord& task, const std::string& video_id) {
  const Json resource = get_status(api, video_id);
  const Json snippet = resource.contains("snippet") && resource["snippet"].is_object() ? resource["snippet"] : Json::object();
  const Json tags = snippet.value("tags", Json::array());
  const std::string marker = "vu:" + task["id"].get<std::string>();
  const bool tagged = tags.is_array() && std::any_of(tags.begin(), tags.end(), [&](const Json& t) { return t == marker; });
  if (snippet.value("channelId", Json(nullptr)) != task["channel_id"] || !tagged)
    throw errors::ChannelMismatch("videoId 的频道或 vu:任务标签不符，不能关联到此任务");
  return resource;
}

// Requests the playlist's items with a videoId filter. Any returned item counts as contained; a
// missing or non-array items field counts as not contained.
bool playlist_contains(YouTubeApi& api, const std::string& playlist_id, const std::string& video_id) {
  const Json answer = net::read_response(
      api.request({"GET",
                   std::string(kApiBase) + "/playlistItems?" +
                       query({{"part", "id"}, {"playlistId", playlist_id}, {"videoId", video_id}, {"maxResults", "50"}}),
                   {},
                   {},
                   {}}),
      api.clock().now());
  const Json items = answer.value("items", Json::array());
  return items.is_array() && !items.empty();
}

void finalize_video(YouTubeApi& api, store::TaskRecord& task, const service::Checkpoint& checkpoint,
                    const std::function<void()>& caption_step) {
  const Json meta = text::parse_json(task["metadata"].get<std::string>());
  thumbnail_step(api, task, meta, checkpoint);
  playlist_step(api, task, meta, checkpoint);
  // The caption step runs only for a non-empty captions array; the other steps check their own
  // metadata fields.
  if (meta.contains("captions") && meta["captions"].is_array() && !meta["captions"].empty()) caption_step();
  schedule_step(api, task, meta, checkpoint);
}

}  // namespace vu::youtube
