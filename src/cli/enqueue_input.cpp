/*
 * Builds the VideoSpec for enqueue from its command-line values and an optional JSON metadata
 * file, and converts the not-before time. spec_from_args reads and checks the file, overlays the
 * command-line values onto its JSON, rewrites thumbnail and caption paths relative to the file's
 * folder, then copies the known keys into the spec.
 */
#include "cli/enqueue_input.h"

#include <fcntl.h>

#include <algorithm>
#include <iterator>

#include "errors/errors.h"
#include "files/file_descriptor.h"
#include "files/paths.h"
#include "text/iso_time.h"
#include "text/unicode.h"

namespace vu::cli {

namespace {

using errors::InvalidInput;
using text::Json;

Json read_metadata(const std::string& path) {
  try {
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; O_CLOEXEC keeps the
    // descriptor out of child processes.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) errors::throw_errno("open metadata");
    files::UniqueFd file(fd);
    const std::string content = files::read_all(file.get());
    if (!text::is_valid_utf8(content)) throw text::JsonDecodeError("metadata is not UTF-8");
    return text::parse_json(content);
  } catch (const std::system_error&) {
  } catch (const errors::LocalError&) {
  }
  // Open, read, encoding and parse failures of the two caught kinds all end in this one message.
  throw InvalidInput("无法读取有效的 UTF-8 JSON 元数据文件");
}

bool allowed_key(const std::string& key) {
  return std::find(std::begin(kMetadataKeys), std::end(kMetadataKeys), key) != std::end(kMetadataKeys);
}

// A path from the metadata file: "~" expanded, then a relative path joined
// to the file's folder.
std::string rebase(const std::string& path, const files::fs::path& folder) {
  std::string expanded = files::expand_user(path);
  if (files::fs::path(expanded).is_relative()) return (folder / expanded).string();
  return expanded;
}

}  // namespace

double parse_not_before(const std::optional<std::string>& value) {
  if (!value) return 0;
  auto parsed = text::parse_iso8601(*value);
  if (!parsed) throw errors::LocalError("not-before is not an ISO 8601 time");
  if (!parsed->has_zone()) throw InvalidInput("not-before 必须包含时区");
  // The time is converted to UTC before counting, so the same instant written with any offset
  // yields the same seconds.
  return text::to_epoch_seconds(parsed->utc());
}

video::VideoSpec spec_from_args(const EnqueueArgs& args) {
  Json data = Json::object();
  std::optional<files::fs::path> folder;
  if (args.metadata) {
    data = read_metadata(*args.metadata);
    // A file holding a non-object, such as an array, gets the same message as one with an unknown
    // key.
    if (!data.is_object()) throw InvalidInput("元数据存在未知字段；请参阅 README 支持的 JSON 字段");
    for (const auto& item : data.items())
      if (!allowed_key(item.key())) throw InvalidInput("元数据存在未知字段；请参阅 README 支持的 JSON 字段");
    folder = files::resolve(*args.metadata).parent_path();
  }

  // Command-line values replace the file's; a --tag list replaces its whole
  // tag list.
  const std::pair<const char*, const std::optional<std::string>*> overrides[] = {
      {"title", &args.title},           {"description", &args.description}, {"category_id", &args.category_id},
      {"thumbnail", &args.thumbnail},   {"playlist_id", &args.playlist_id}, {"publish_at", &args.publish_at},
  };
  for (const auto& [key, value] : overrides)
    if (*value) data[key] = **value;
  if (args.tags) data["tags"] = *args.tags;

  data["made_for_kids"] = args.made_for_kids == "yes";
  if (args.synthetic_media) data["contains_synthetic_media"] = *args.synthetic_media == "yes";

  if (auto it = data.find("thumbnail"); it != data.end() && it->is_string() && !it->get<std::string>().empty()) {
    std::string thumbnail = files::expand_user(it->get<std::string>());
    // A thumbnail from the file is rebased, while one given by --thumbnail keeps its relative form
    // after "~" expansion. With metadata /a/m.json holding "thumb.jpg", the result is
    // /a/thumb.jpg.
    if (files::fs::path(thumbnail).is_relative() && folder && !args.thumbnail) thumbnail = rebase(thumbnail, *folder);
    *it = thumbnail;
  }

  // Captions come only from the file, so each track's path is rebased; non-object tracks and
  // missing, non-string or empty paths are left as they are.
  if (auto it = data.find("captions"); folder && it != data.end() && it->is_array()) {
    for (auto& track : *it) {
      if (!track.is_object()) continue;
      auto path = track.find("path");
      if (path == track.end() || !path->is_string() || path->get<std::string>().empty()) continue;
      *path = rebase(path->get<std::string>(), *folder);
    }
  }

  video::VideoSpec spec;
  spec.path = args.file;
  // A key absent from the JSON leaves the spec's field as it was constructed.
  auto take = [&](const char* key, Json& field) {
    if (auto it = data.find(key); it != data.end()) field = *it;
  };
  take("title", spec.title);
  take("description", spec.description);
  take("tags", spec.tags);
  take("category_id", spec.category_id);
  take("thumbnail", spec.thumbnail);
  take("playlist_id", spec.playlist_id);
  take("publish_at", spec.publish_at);
  take("made_for_kids", spec.made_for_kids);
  take("contains_synthetic_media", spec.contains_synthetic_media);
  take("captions", spec.captions);
  return spec;
}

}  // namespace vu::cli
