/*
 * Uploads a task's caption tracks one at a time and keeps a per-track checkpoint map, stored as
 * the task's captions_state text, so that a rerun never inserts the same track twice.
 * upload_captions walks the tracks listed in the task metadata and, through Tracks, sends a track
 * that has no entry, skips a done one and reconciles an inflight one by listing the video's
 * captions and matching the marked name and language. Tracks holds the parsed map and writes it
 * through the checkpoint callback and into the task record after each change.
 * refresh_caption_status later checks done entries against the remote list to update their
 * processing status.
 */
#include "youtube/caption_upload.h"

#include "auth/oauth_credentials.h"
#include "captions/caption_checkpoint.h"
#include "captions/caption_validation.h"
#include "crypto/random.h"
#include "crypto/sha256.h"
#include "errors/errors.h"
#include "net/api_response.h"
#include "text/unicode.h"

namespace vu::youtube {

using errors::CaptionUncertain;
using errors::InvalidInput;
using text::Json;

namespace {

// Null, false, zero, an empty string and an empty object or array all count as no entry, so a
// blanked checkpoint slot makes the track be sent afresh; a value of any other type counts as
// present.
bool empty_entry(const Json& entry) {
  if (entry.is_null()) return true;
  if (entry.is_boolean()) return !entry.get<bool>();
  if (entry.is_number()) return entry.get<double>() == 0;
  if (entry.is_string()) return entry.get_ref<const std::string&>().empty();
  if (entry.is_object() || entry.is_array()) return entry.empty();
  return false;
}

// Two lowercase hex digits per byte, high nibble first: the byte 0x3f becomes "3f", so 24 random
// bytes give a 48-character suffix.
std::string hex(const std::string& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) out += {kHex[c >> 4], kHex[c & 15]};
  return out;
}

// A missing or non-string captions_state reads as an empty string, which parses as an empty
// object. Text that is not JSON, or is JSON but not an object, raises CaptionUncertain with the
// caller's message instead of being replaced by an empty map, because an empty map would make
// every track look unsent.
Json parse_checkpoint(const store::TaskRecord& task, const char* unreadable) {
  const std::string text = task.value("captions_state", Json("")).is_string() ? task["captions_state"].get<std::string>() : "";
  try {
    Json map = text::parse_json(text.empty() ? "{}" : text);
    if (!map.is_object()) throw CaptionUncertain(unreadable);
    return map;
  } catch (const text::JsonDecodeError&) {
    throw CaptionUncertain(unreadable);
  }
}

// GET of the caption listing for one video, passed through net::read_response with the clock's
// current time; reconcile and refresh_caption_status both match against its items.
Json list_captions(YouTubeApi& api, const std::string& video_id) {
  return net::read_response(
      api.request({"GET",
                   std::string(kApiBase) + "/captions?" + auth::form_encode({{"part", "snippet"}, {"videoId", video_id}}),
                   {},
                   {},
                   {}}),
      api.clock().now());
}

// Holds the checkpoint map for one upload_captions run. Each change its methods make to map_ is
// followed by save before the next network call or error.
class Tracks {
 public:
  Tracks(YouTubeApi& api, store::TaskRecord& task, const service::Checkpoint& checkpoint)
      : api_(api), task_(task), checkpoint_(checkpoint),
        map_(parse_checkpoint(task, "字幕检查点无法读取，请人工核对远端字幕")) {}

  // Writes the serialized map both through the checkpoint callback and into the in-memory task
  // record, so later reads of task_ in this run see the stored text.
  void save() {
    const std::string text = captions::checkpoint_text(map_);
    checkpoint_({{"captions_state", text}});
    task_["captions_state"] = text;
  }

  // Marks a track done from a caption resource returned by the insert or found by listing. A
  // resource without a non-blank string id raises CaptionUncertain before the entry is touched. A
  // serving status stamps processed_at once. A failed status is saved first and then raised as
  // InvalidInput, so a rerun finds done plus failed and stops at the same error.
  void complete(const std::string& key, const Json& resource) {
    if (!resource.is_object() || !resource.contains("id") || !resource["id"].is_string() ||
        text::is_blank(resource["id"].get<std::string>()))
      throw CaptionUncertain("字幕上传结果缺少 ID，请核对远端字幕");
    Json& entry = map_[key];
    entry["state"] = "done";
    entry["id"] = resource["id"];
    if (resource.contains("snippet") && resource["snippet"].is_object()) {
      const Json status = resource["snippet"].value("status", Json(nullptr));
      if (status.is_string() && !status.get<std::string>().empty()) entry["status"] = status;
    }
    if (entry.value("status", Json(nullptr)) == "serving" && !entry.contains("processed_at"))
      entry["processed_at"] = api_.clock().now();
    save();
    if (entry.value("status", Json(nullptr)) == "failed") throw InvalidInput("YouTube 字幕处理失败，请在 Studio 检查字幕格式");
  }

  // Settles an entry whose insert may or may not have reached the service. Exactly one listed
  // caption with the entry's marked name and language is taken as the upload and completed. Zero
  // or several matches raise CaptionUncertain and the entry stays inflight, so no second insert is
  // sent from here.
  void reconcile(const std::string& key) {
    const Json answer = list_captions(api_, task_["video_id"].get<std::string>());
    // A missing items field defaults to an empty array and so gives zero matches.
    const Json items = answer.value("items", Json::array());
    if (!items.is_array()) throw CaptionUncertain("无法确认远端字幕，请在 Studio 核对");
    const Json& entry = map_[key];
    std::vector<Json> found;
    for (const auto& item : items)
      if (item.is_object() && item.contains("snippet") && item["snippet"].is_object() &&
          item["snippet"].value("name", Json(nullptr)) == entry["name"] &&
          item["snippet"].value("language", Json(nullptr)) == entry["language"])
        found.push_back(item);
    if (found.size() != 1)
      throw CaptionUncertain("字幕上传结果尚未确认；为避免重复，不会自动重新提交，请在 Studio 核对");
    complete(key, found.front());
  }

  // The file is re-hashed and must still match the sha256 recorded with the track before anything
  // is written.
  void send(const std::string& key, const Json& track) {
    const std::string bytes = captions::read_caption_bytes(track["path"].get<std::string>());
    if (crypto::sha256_hex(bytes) != track["sha256"]) throw InvalidInput("字幕文件在入队后发生变化，请恢复原文件");
    const std::string task_id = task_["id"].get<std::string>();
    // reconcile finds the remote caption by this marked name, so it has to come out the same for
    // the same task and key on every run.
    const std::string name = captions::marked_name(track["name"].get<std::string>(), task_id, key);
    Json entry = Json::object();
    entry["name"] = name;
    entry["language"] = track["language"];
    entry["state"] = "inflight";
    map_[key] = entry;
    Json snippet = Json::object();
    snippet["videoId"] = task_["video_id"];
    snippet["language"] = track["language"];
    snippet["name"] = name;
    snippet["isDraft"] = false;
    // The body is built before the save, so a failure here leaves nothing inflight in the stored
    // checkpoint.
    const auto [type, body] = caption_multipart({{"snippet", snippet}}, bytes);
    // A crash after the POST leaves a stored inflight entry, which upload_captions resolves with
    // reconcile instead of resending.
    save();  // durable before the insert leaves
    const auto response = api_.request({"POST",
                                        std::string(kUploadBase) + "/captions?part=snippet&uploadType=multipart",
                                        {{"Content-Type", type}},
                                        body,
                                        {}});
    // A 409 conflict may mean an earlier insert of the same track exists, so the entry is
    // reconciled from the listing rather than dropped.
    if (response.status == 409) return reconcile(key);
    // Other 4xx answers except 408 are taken as a refusal: the entry is removed and saved before
    // the response goes to net::read_response. A 408 or a server error keeps the saved inflight
    // entry for a later reconcile.
    if (response.status >= 400 && response.status < 500 && response.status != 408) {
      map_.erase(key);  // refused: nothing was created
      save();
      net::read_response(response, api_.clock().now());
    }
    if (response.status < 200 || response.status > 299) net::read_response(response, api_.clock().now());
    Json resource;
    try {
      // A 2xx body that is not JSON leaves the insert's outcome unknown, so the inflight entry
      // stays and CaptionUncertain is raised.
      resource = text::parse_json(response.body);
    } catch (const text::JsonDecodeError&) {
      throw CaptionUncertain("字幕上传响应无法解析，请核对远端结果");
    }
    complete(key, resource);
  }

  Json& map() { return map_; }

 private:
  YouTubeApi& api_;
  store::TaskRecord& task_;
  const service::Checkpoint& checkpoint_;
  Json map_;
};

}  // namespace

// Three sections with CRLF line breaks: the JSON metadata part, the raw caption part, then the
// closing delimiter. The boundary is "uplinker_" plus 48 hex digits.
std::pair<std::string, std::string> caption_multipart(const Json& metadata, const std::string& caption_bytes) {
  std::string boundary;
  do {
    boundary = "uplinker_" + hex(crypto::random_bytes(24));
  } while (caption_bytes.find(boundary) != std::string::npos);
  std::string body;
  body += "--" + boundary + "\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n" + text::to_stored_text(metadata);
  body += "\r\n--" + boundary + "\r\nContent-Type: application/octet-stream\r\n\r\n" + caption_bytes;
  body += "\r\n--" + boundary + "--\r\n";
  return {"multipart/related; boundary=" + boundary, body};
}

// Returns quietly when the metadata lists no captions, and requires a video id before any track is
// touched. Each track's key is built from its sha256, language and name, so duplicate tracks share
// one entry: the first is sent, and a later one finds it done and skips it.
void upload_captions(YouTubeApi& api, store::TaskRecord& task, const service::Checkpoint& checkpoint) {
  const Json meta = text::parse_json(task["metadata"].get<std::string>());
  const Json tracks = meta.value("captions", Json::array());
  if (!tracks.is_array() || tracks.empty()) return;
  if (!task["video_id"].is_string() || task["video_id"].get<std::string>().empty())
    throw InvalidInput("视频上传完成后才能上传字幕");
  Tracks work(api, task, checkpoint);
  for (const auto& track : tracks) {
    const std::string key =
        captions::track_key(track["sha256"].get<std::string>(), track["language"].get<std::string>(),
                            track["name"].get<std::string>());
    // A missing key yields null, which empty_entry treats like a blanked entry.
    const Json entry = work.map().contains(key) ? work.map()[key] : Json(nullptr);
    if (empty_entry(entry)) {
      work.send(key, track);
      continue;
    }
    // Non-object entries and unknown states are not guessed at; they stop the run with
    // CaptionUncertain.
    if (!entry.is_object()) throw CaptionUncertain("字幕检查点无效，请人工核对远端字幕");
    const Json state = entry.value("state", Json(nullptr));
    // A done track with failed status raises the same InvalidInput on every run until a refresh
    // stores another status.
    if (state == "done") {
      if (entry.value("status", Json(nullptr)) == "failed")
        throw InvalidInput("YouTube 字幕处理失败，请在 Studio 检查字幕格式");
      continue;
    }
    if (state != "inflight") throw CaptionUncertain("字幕检查点状态无效，请人工核对远端字幕");
    work.reconcile(key);
  }
}

// Returns an empty object, meaning no fields to store, once captions::cleanup_ready holds for the
// task. Otherwise the remote listing is indexed by id and each done entry is updated from it;
// entries in other states are left alone.
Json refresh_caption_status(YouTubeApi& api, const store::TaskRecord& task) {
  if (captions::cleanup_ready(task)) return Json::object();
  Json map = parse_checkpoint(task, "字幕检查点无法读取，请在 Studio 核对");
  const Json answer = list_captions(api, task["video_id"].get<std::string>());
  if (!answer.contains("items") || !answer["items"].is_array()) throw CaptionUncertain("无法确认字幕处理状态");
  std::map<std::string, Json> by_id;
  // Items without a string id are skipped; a repeated id keeps the last item.
  for (const auto& item : answer["items"])
    if (item.is_object() && item.contains("id") && item["id"].is_string()) by_id[item["id"].get<std::string>()] = item;
  Json result = Json::object();
  bool uncertain = false, failed = false;
  for (auto& [key, entry] : map.items()) {
    if (!entry.is_object() || entry.value("state", Json(nullptr)) != "done") continue;
    auto it = entry.contains("id") && entry["id"].is_string() ? by_id.find(entry["id"].get<std::string>()) : by_id.end();
    // A done entry whose id is no longer listed goes back to inflight, so the next upload_captions
    // run reconciles it by name instead of trusting the old id.
    if (it == by_id.end()) {
      entry["state"] = "inflight";
      uncertain = true;
      continue;
    }
    const Json snippet = it->second.value("snippet", Json::object());
    const Json status = snippet.is_object() ? snippet.value("status", Json(nullptr)) : Json(nullptr);
    if (status.is_string() && !status.get<std::string>().empty()) entry["status"] = status;
    if (status == "serving" && !entry.contains("processed_at")) entry["processed_at"] = api.clock().now();
    if (status == "failed") failed = true;
  }
  // Uncertain takes precedence over failed; when neither occurs, only captions_state is returned.
  if (uncertain) {
    result["state"] = "uncertain";
    result["error_code"] = "caption_uncertain";
  } else if (failed) {
    result["state"] = "failed";
    result["error_code"] = "invalid_input";
  }
  result["captions_state"] = captions::checkpoint_text(map);
  return result;
}

}  // namespace vu::youtube
