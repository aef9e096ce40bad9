/*
 * Builds the batch caption preview without writing anything. `caption_paths` collects absolute
 * paths from a folder or a list and drops repeats. `preview` looks up every task and reduces each
 * video name to its NFC stem. It then walks the tasks in `ids` order and pairs each with the
 * caption files whose NFC stem equals that stem or extends it by "." and a language code. It marks
 * every file it takes as used, and files no task took go to `unmatched`. For each pair, `judge`
 * validates the file and compares it with the task's existing tracks, and `row` writes the verdict
 * as one JSON row.
 */
#include "captions/caption_batch.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <set>

#include "captions/caption_validation.h"
#include "errors/errors.h"
#include "files/file_descriptor.h"
#include "files/paths.h"
#include "text/unicode.h"

namespace vu::captions {

namespace {

namespace fs = std::filesystem;
using errors::InvalidInput;
using text::Json;

constexpr const char* kBadFolder = "请选择有效的绝对路径字幕文件夹";
constexpr const char* kFolderTooFull = "每次最多选择1000个字幕文件";
constexpr const char* kBadCount = "请选择1–1000个字幕文件";

// A row's status word and its user-facing reason. The status "invalid" is shared by kNameTaken and
// by validation failures, and "blocked" by both blocked verdicts.
struct Verdict {
  const char* status;
  std::string reason;
};

const Verdict kReady{"ready", "文件名唯一匹配"};
const Verdict kDuplicate{"duplicate", "此字幕已经加入"};
// The same case-folded language and the same name as an existing track, but a different SHA-256.
const Verdict kNameTaken{"invalid", "已有同语言同名称字幕，请更换名称"};
const Verdict kAmbiguous{"ambiguous", "存在同语言候选或跨频道同名视频，请明确选择"};
const Verdict kBlockedMatch{"blocked", "当前任务正在上传、已取消或需要核对，不能添加字幕"};
const Verdict kBlockedTask{"blocked", "当前任务不可添加字幕"};
const Verdict kMissing{"missing", "没有同名字幕，可手动选择"};

// File names are compared composed, so a name typed on one system matches
// the same name stored decomposed by another. A Linux name that is not UTF-8
// cannot be normalised; its raw bytes can still only equal themselves.
std::string normal(std::string_view name) {
  return text::is_valid_utf8(name) ? text::nfc(name) : std::string(name);
}

// fs::path("/a/b.mp4").filename() gives "b.mp4"; a path ending in '/' gives an empty name.
std::string final_component(const std::string& path) { return fs::path(path).filename().string(); }

bool is_caption_name(std::string_view name) {
  const std::string suffix = text::ascii_lower(files::suffix_of(name));
  return suffix == ".srt" || suffix == ".vtt";
}

// Track identity within a task follows the store: case-folded language,
// exact name.
std::string language_key(std::string_view language) {
  return text::is_valid_utf8(language) ? text::casefold(language) : std::string(language);
}

// A missing or non-string member reads as "", so a malformed existing track takes part in
// comparisons with an empty language and name.
std::string string_field(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The caption files directly inside `folder`, sorted.
std::vector<std::string> folder_captions(const std::string& folder) {
  files::refuse_nul(folder);
  // The absolute check comes before "~" handling is out of reach: `caption_paths` has already
  // expanded "~".
  if (!folder.starts_with('/')) throw InvalidInput(kBadFolder);
  // "link/" and "link/." name the link's target; the bare name is tested so
  // that a folder given through a link is refused however it is written.
  std::string bare = folder;
  // Strips trailing "/" and "/." so the last component is the folder itself. For example,
  // "/a/b/./" becomes "/a/b/." and then "/a/b". The size guards keep "/" intact.
  while (true) {
    if (bare.size() > 1 && bare.back() == '/') bare.pop_back();
    else if (bare.size() > 2 && bare.ends_with("/.")) bare.resize(bare.size() - 2);
    else break;
  }
  // With trailing parts removed, O_NOFOLLOW refuses a symbolic link as the last component (ELOOP),
  // and O_DIRECTORY refuses anything that is not a directory (ENOTDIR).
  const int fd = ::open(bare.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // These errno values mean the folder is missing, not a directory, or a link, and they get the
    // user message. Any other failure is thrown through throw_errno.
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP || errno == ENAMETOOLONG) throw InvalidInput(kBadFolder);
    errors::throw_errno("open caption folder");
  }
  const files::UniqueFd dir(fd);
  std::vector<std::string> found;
  for (const std::string& name : files::list_dir(dir.get())) {
    if (!is_caption_name(name)) continue;
    // Checked before the push, so the 1001st caption file throws. Non-caption entries are skipped
    // and never count.
    if (found.size() == kMaxBatchCaptionFiles) throw InvalidInput(kFolderTooFull);
    found.push_back((fs::path(bare) / name).string());
  }
  // Sorting fixes the caption order of the rows, whatever order the listing returned.
  std::sort(found.begin(), found.end());
  return found;
}

std::vector<std::string> caption_paths(const std::optional<std::vector<std::string>>& paths,
                                       const std::optional<std::string>& folder, const platform::Environment& env) {
  std::vector<std::string> listed;
  // A folder, when given, replaces the path list entirely. With neither given, `listed` stays
  // empty and the count check below refuses it.
  if (folder) listed = folder_captions(files::expand_user(*folder, env));
  else if (paths)
    for (const auto& path : *paths) listed.push_back(files::expand_user(path, env));

  std::vector<std::string> unique;
  std::set<std::string> seen;
  // Drops exact-string repeats and keeps the first occurrence. "/a/b.srt" and "/a//b.srt" both
  // stay.
  for (auto& path : listed)
    if (seen.insert(path).second) unique.push_back(std::move(path));

  // Counted after de-duplication, so ["/x.srt", "/x.srt"] counts as one file. Non-caption paths
  // from a list count too.
  if (unique.empty() || unique.size() > kMaxBatchCaptionFiles) throw InvalidInput(kBadCount);
  for (const auto& path : unique) {
    files::refuse_nul(path);
    if (!path.starts_with('/')) throw InvalidInput("字幕文件须使用绝对路径");
  }
  return unique;
}

struct Match {
  std::string path;
  // Either the preview's default language or the code taken from the file's stem.
  std::string language;
};

// The verdict on one caption file for one task. A task that cannot take
// captions now is blocked whatever its file holds, so its file is not read.
Verdict judge(const PreviewTask& task, const Match& match, bool ambiguous) {
  if (!task.can_take_captions) return kBlockedMatch;
  CaptionTrack track;
  try {
    // Validation runs on a one-track list whose name is the language, so the track's name is the
    // trimmed language code.
    track = validate_caption_tracks(
                Json::array({{{"path", match.path}, {"language", match.language}, {"name", match.language}}}))
                .front();
  } catch (const InvalidInput& e) {
    return {"invalid", e.message()};
  }
  // An existing track is identified by its case-folded language and exact name. The first one that
  // matches decides between duplicate (same digest) and name taken.
  const std::string key = language_key(track.language);
  for (const auto& existing : task.captions) {
    if (!existing.is_object()) continue;
    if (language_key(string_field(existing, "language")) != key || string_field(existing, "name") != track.name)
      continue;
    return string_field(existing, "sha256") == track.sha256 ? kDuplicate : kNameTaken;
  }
  // Reached only by a valid file that clashes with no track, so invalid, duplicate and name-taken
  // verdicts all take precedence over ambiguity.
  return ambiguous ? kAmbiguous : kReady;
}

Json row(const PreviewTask& task, const std::string& filename, const std::string& path, const std::string& language,
         const Verdict& verdict) {
  Json out = Json::object();
  out["task_id"] = task.id;
  // An empty title falls back to the video's file name.
  out["title"] = task.title.empty() ? filename : task.title;
  out["account"] = task.account;
  out["filename"] = filename;
  out["path"] = path;
  out["language"] = language;
  out["name"] = language;
  out["status"] = verdict.status;
  out["reason"] = verdict.reason;
  // True only for kReady's status, so only ready rows start selected.
  out["selected"] = verdict.status == kReady.status;
  return out;
}

}  // namespace

Json preview(const TaskLookup& get, const std::vector<std::string>& ids,
             const std::optional<std::vector<std::string>>& paths, const std::optional<std::string>& folder,
             const std::string& language, const platform::Environment& env) {
  // Repeated ids make the set smaller than the list.
  if (std::set<std::string>(ids.begin(), ids.end()).size() != ids.size()) throw InvalidInput("请选择不同的任务");
  if (!is_language_code(language)) throw InvalidInput("请选择有效字幕语言");
  // All input checks finish before `get` is first called. Lookup errors pass through unchanged.
  const std::vector<std::string> captions = caption_paths(paths, folder, env);

  std::vector<PreviewTask> tasks;
  std::vector<std::string> stems;
  std::map<std::string, int> stem_count;
  for (const auto& id : ids) {
    tasks.push_back(get(id));
    stems.push_back(files::stem_of(normal(final_component(tasks.back().path))));
    // Counts videos sharing a stem. For example, "/a/show.mp4" and "/b/show.mkv" both give "show",
    // and the count of 2 later makes every match of either task ambiguous.
    ++stem_count[stems.back()];
  }

  struct CaptionFile {
    std::string path;
    std::string stem;
    // Non-caption files keep an empty stem and this flag false, so they never match and always
    // land in `unmatched`.
    bool is_caption;
    // Set once any task takes the file. One file can be taken by several tasks.
    bool used;
  };
  std::vector<CaptionFile> caption_files;
  for (const auto& path : captions) {
    const std::string name = final_component(path);
    // Other files take part in nothing but the unmatched list.
    const bool is_caption = is_caption_name(name);
    caption_files.push_back({path, is_caption ? files::stem_of(normal(name)) : std::string(), is_caption, false});
  }

  Json rows = Json::array();
  for (std::size_t t = 0; t < tasks.size(); ++t) {
    const PreviewTask& task = tasks[t];
    const std::string& stem = stems[t];
    const std::string filename = final_component(task.path);

    std::vector<Match> matches;
    for (auto& file : caption_files) {
      if (!file.is_caption) continue;
      // Take video stem "trip" and file stem "trip.en-US". The file stem is longer than 5
      // characters, starts with "trip", has '.' at index 4, and "en-US" is a language code. If no
      // queued video has stem "trip.en-US", the match gets language "en-US".
      if (file.stem == stem) {
        matches.push_back({file.path, language});
      } else if (file.stem.size() > stem.size() + 1 && file.stem.starts_with(stem) && file.stem[stem.size()] == '.' &&
                 is_language_code(std::string_view(file.stem).substr(stem.size() + 1)) &&
                 !stem_count.contains(file.stem)) {
        // "show.en.srt" belongs to "show.en.mp4" when that video is queued
        // too, not to "show.mp4" as English.
        matches.push_back({file.path, file.stem.substr(stem.size() + 1)});
      } else {
        continue;
      }
      // Reached only by the two matching branches, because the else branch skips this with
      // `continue`.
      file.used = true;
    }

    if (matches.empty()) {
      // A task with no matching file still gets one row, with an empty path.
      rows.push_back(row(task, filename, "", language, task.can_take_captions ? kMissing : kBlockedTask));
      continue;
    }
    std::map<std::string, int> language_count;
    // Counted by case-folded language. With default "en", "trip.srt" and "trip.EN.srt" both count
    // under "en", and both rows become ambiguous.
    for (const auto& match : matches) ++language_count[language_key(match.language)];
    for (const auto& match : matches) {
      const bool ambiguous = language_count[language_key(match.language)] > 1 || stem_count[stem] > 1;
      rows.push_back(row(task, filename, match.path, match.language, judge(task, match, ambiguous)));
    }
  }

  Json unmatched = Json::array();
  for (const auto& file : caption_files)
    if (!file.used) unmatched.push_back({{"path", file.path}, {"reason", "没有对应的视频文件名"}});

  Json out = Json::object();
  out["rows"] = std::move(rows);
  out["unmatched"] = std::move(unmatched);
  return out;
}

}  // namespace vu::captions
