/*
 * Implements `VideoSpec::validated`, which checks each JSON field in turn and builds the stored
 * metadata object from the checked values. Helpers resolve user paths, test for regular files by
 * status, count the tag budget and turn category ids into text. The thumbnail is hashed with
 * `fingerprint`, and caption tracks pass through `captions::validate_caption_tracks`.
 */
#include "video/video_spec.h"

#include <sys/stat.h>

#include <vector>

#include "captions/caption_validation.h"
#include "errors/errors.h"
#include "files/paths.h"
#include "text/iso_time.h"
#include "text/unicode.h"
#include "video/file_identity.h"
#include "video/media_type.h"

namespace vu::video {

namespace {

using errors::InvalidInput;
using text::Json;

std::string as_text(const Json& value) { return value.get<std::string>(); }

// Passes the text through files::expand_user and then files::resolve; the resolved form is what
// gets stored and checked.
std::string resolve_user_path(const std::string& path) {
  return files::resolve(files::expand_user(path)).string();
}

// Uses stat, so a symbolic link to a regular file counts as one; `info` is meaningful only when
// stat succeeded.
bool regular_file(const std::string& path, struct stat* info) {
  return ::stat(path.c_str(), info) == 0 && S_ISREG(info->st_mode);
}

bool has_angle_bracket(std::string_view s) { return s.find_first_of("<>") != std::string_view::npos; }

// Each tag costs its code points plus one, and two more when it contains a space: ["cat", "my
// dog"] costs (3+1) + (6+2+1) = 13, which is then compared with kTagBudget.
std::size_t tag_budget(const Json& tags) {
  std::size_t budget = 0;
  for (const auto& tag : tags) {
    const auto& t = tag.get_ref<const std::string&>();
    budget += text::code_point_count(t) + (t.find(' ') != std::string::npos ? 2 : 0) + 1;
  }
  return budget;
}

// Text form of category_id: numbers are accepted and turned into text.
std::optional<std::string> category_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  // Integers become their JSON text, e.g. 22 gives "22"; booleans, null, arrays and objects give
  // nullopt and are refused.
  if (value.is_number_integer()) return value.dump();
  if (value.is_number_float()) return text::format_real(value.get<double>());
  return std::nullopt;
}

// Every decoded code point must be of category Nd, so "22" passes while "2a" and "" fail; the text
// must also be valid UTF-8.
bool all_decimal_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char32_t c : text::decode_utf8(s))
    if (!text::is_decimal_digit(c)) return false;
  return text::is_valid_utf8(s);
}

}  // namespace

Json VideoSpec::validated(const platform::Clock& clock) const {
  // 1-4: types.
  const std::pair<const char*, const Json*> nullable_texts[] = {
      {"title", &title},
      {"publish_at", &publish_at},
      {"playlist_id", &playlist_id},
      {"default_language", &default_language},
      {"default_audio_language", &default_audio_language},
  };
  for (const auto& [name, value] : nullable_texts)
    if (!value->is_null() && !value->is_string()) throw InvalidInput(std::string(name) + " 必须是字符串或 null");
  if (!description.is_string()) throw InvalidInput("description 必须是字符串");
  if (!made_for_kids.is_boolean()) throw InvalidInput("made_for_kids 必须是真正的 JSON 布尔值 true/false");
  if (!contains_synthetic_media.is_boolean())
    throw InvalidInput("contains_synthetic_media 必须是真正的 JSON 布尔值 true/false");
  if (!path.is_string()) throw InvalidInput("path 必须是文件路径");
  if (!thumbnail.is_null() && !thumbnail.is_string()) throw InvalidInput("thumbnail 必须是文件路径");

  // 5-7: the video file.
  const std::string video = resolve_user_path(as_text(path));
  const std::string file_name = files::fs::path(video).filename().string();
  const std::string extension = files::suffix_of(file_name);
  struct stat info {};
  // A failed status read, a non-regular file, an unsupported extension and a zero size all give
  // the same message.
  if (!regular_file(video, &info) || !is_supported_extension(extension) || info.st_size == 0)
    throw InvalidInput("请选择非空、受支持的视频文件：mp4/mov/mkv/webm/avi/m4v");
  if (info.st_size > kMaxVideoBytes) throw InvalidInput("视频大于 256 GiB");

  // 8: title, stored untrimmed.
  std::string final_title;
  if (title.is_null()) {
    // Without a title, the file stem cut to its first 100 code points is used; a stem made only of
    // white space still fails the check below.
    const std::u32string stem = text::decode_utf8(files::stem_of(file_name));
    final_title = text::encode_utf8(std::u32string_view(stem).substr(0, 100));
  } else {
    final_title = as_text(title);
  }
  if (text::is_blank(final_title) || text::code_point_count(final_title) > 100 || has_angle_bracket(final_title))
    throw InvalidInput("标题需为 1–100 字符且不能包含 < >");

  // 9: description.
  const std::string& desc = description.get_ref<const std::string&>();
  // The description limit counts UTF-8 bytes, not code points: 2000 three-byte characters (6000
  // bytes) are refused.
  if (desc.size() > 5000 || has_angle_bracket(desc)) throw InvalidInput("描述超过 5000 UTF-8 字节或包含 < >");

  // 10: tags.
  bool tags_ok = tags.is_array();
  if (tags_ok)
    for (const auto& tag : tags)
      if (!tag.is_string() || text::is_blank(tag.get_ref<const std::string&>())) tags_ok = false;
  // Short-circuiting keeps tag_budget from running when the list, or any item in it, is not a
  // non-blank string.
  if (!tags_ok || tag_budget(tags) > kTagBudget)
    throw InvalidInput("标签需为非空字符串列表，总长度上限 450（预留任务识别标签）");

  // 11: category.
  const auto category = category_text(category_id);
  if (!category || !all_decimal_digits(*category)) throw InvalidInput("category_id 必须是 YouTube 分类数字 ID");

  // 12: playlist.
  if (playlist_id.is_string() && !playlist_id.get_ref<const std::string&>().empty() &&
      text::is_blank(playlist_id.get_ref<const std::string&>()))
    throw InvalidInput("播放列表 ID 不能为空");

  // 13: scheduled publication.
  Json publish = nullptr;
  // An empty string means no schedule and is stored as null.
  if (publish_at.is_string() && !publish_at.get_ref<const std::string&>().empty()) {
    std::string value = as_text(publish_at);
    // Each 'Z' is replaced by "+00:00" and the search resumes six characters later, past the
    // inserted text: "2030-01-01T08:00:00Z" becomes "2030-01-01T08:00:00+00:00" before parsing.
    for (std::size_t at = value.find('Z'); at != std::string::npos; at = value.find('Z', at + 6))
      value.replace(at, 1, "+00:00");
    auto parsed = text::parse_iso8601(value);
    // The time must carry a zone and lie strictly after the clock's now; it is stored re-formatted
    // in UTC.
    if (!parsed || !parsed->has_zone() || !(parsed->utc() > text::from_epoch_seconds(clock.now())))
      throw InvalidInput("publish_at 必须是含时区的未来 ISO 8601 时间");
    publish = text::format_utc_z(parsed->utc());
  }

  // 14: thumbnail.
  Json thumbnail_path = nullptr, thumbnail_sha = nullptr;
  if (thumbnail.is_string() && !thumbnail.get_ref<const std::string&>().empty()) {
    const std::string image = resolve_user_path(as_text(thumbnail));
    const std::string image_ext = text::ascii_lower(files::suffix_of(files::fs::path(image).filename().string()));
    struct stat image_info {};
    if (!regular_file(image, &image_info) || (image_ext != ".jpg" && image_ext != ".jpeg" && image_ext != ".png"))
      throw InvalidInput("封面必须是 JPEG 或 PNG 文件");
    // Thumbnail size must be 1 to 2,097,152 bytes; the resolved image path and its SHA-256 are
    // stored together.
    if (image_info.st_size <= 0 || image_info.st_size > kMaxThumbnailBytes)
      throw InvalidInput("本版封面限制为 2 MiB 以内");
    thumbnail_path = image;
    thumbnail_sha = fingerprint(image).sha256;
  }

  // 15: captions.
  Json caption_list = Json::array();
  // Each caption track is validated by the captions module and stored in the JSON form its track
  // object gives.
  for (const auto& track : captions::validate_caption_tracks(captions)) caption_list.push_back(track.to_json());

  // 16: the stored metadata.
  Json out = Json::object();
  // Values stored here come from the checked fields: the resolved video path, the final title, the
  // category as text, the normalised publish time, the thumbnail hash and the media type for the
  // extension.
  out["captions"] = std::move(caption_list);
  out["path"] = video;
  out["default_language"] = default_language;
  out["default_audio_language"] = default_audio_language;
  out["title"] = final_title;
  out["description"] = description;
  out["tags"] = tags;
  out["category_id"] = *category;
  out["thumbnail"] = thumbnail_path;
  out["thumbnail_sha256"] = thumbnail_sha;
  out["playlist_id"] = playlist_id;
  out["publish_at"] = publish;
  out["made_for_kids"] = made_for_kids;
  out["contains_synthetic_media"] = contains_synthetic_media;
  out["mime"] = media_type_for(extension);
  return out;
}

}  // namespace vu::video
