/*
 * Sorts inbox names into classes by lowercased suffix, groups a video with its companions by NFC
 * name key, fingerprints a group for stability checks, and supplies the directory-descriptor calls
 * the workflow moves files with. list_names feeds index_companions once per listing.
 * companion_group then looks each video up in that index, and group_signature stats the group
 * relative to the inbox descriptor, shrinking it to the members still present. No call here
 * follows a symbolic link.
 */
#include "folders/inbox_files.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "errors/errors.h"
#include "files/paths.h"
#include "text/json_text.h"
#include "text/unicode.h"
#include "video/file_identity.h"
#include "video/media_type.h"

namespace vu::folders {

using text::Json;

namespace {

// Only ASCII letters are lowered, so "CLIP.MP4" and "clip.mp4" get the same suffix.
std::string lower_suffix(std::string_view name) { return text::ascii_lower(files::suffix_of(name)); }

bool suffix_in(std::string_view name, std::initializer_list<std::string_view> suffixes) {
  const std::string suffix = lower_suffix(name);
  return std::find(suffixes.begin(), suffixes.end(), suffix) != suffixes.end();
}

}  // namespace

bool is_video_name(std::string_view name) { return video::is_supported_extension(lower_suffix(name)); }
bool is_sidecar_name(std::string_view name) { return suffix_in(name, {".yml", ".yaml", ".json"}); }
bool is_cover_name(std::string_view name) { return suffix_in(name, {".jpg", ".jpeg", ".png"}); }
bool is_caption_name(std::string_view name) { return suffix_in(name, {".srt", ".vtt"}); }
bool is_companion_name(std::string_view name) {
  return is_sidecar_name(name) || is_cover_name(name) || is_caption_name(name);
}

// An empty key is never indexed, so a stem that is not UTF-8 groups with nothing.
std::string name_key(std::string_view stem) {
  if (!text::is_valid_utf8(stem)) return {};
  return text::nfc(stem);
}

std::vector<std::string> list_names(int dir_fd) {
  std::vector<std::string> names = files::list_dir(dir_fd);
  // Dropped here so no later step ever sees a name that cannot be stored as text.
  std::erase_if(names, [](const std::string& name) { return !text::is_valid_utf8(name); });
  return names;
}

CompanionIndex index_companions(const std::vector<std::string>& names) {
  CompanionIndex index;
  for (const auto& name : names)
    if (is_companion_name(name)) {
      // A companion whose stem is not UTF-8 gets an empty key and is left out of every group.
      std::string key = name_key(files::stem_of(name));
      if (!key.empty()) index[std::move(key)].push_back(name);
    }
  // Byte order of UTF-8 strings equals code-point order, so a plain sort gives the documented
  // order.
  for (auto& [key, companions] : index) std::sort(companions.begin(), companions.end());
  return index;
}

std::vector<std::string> companion_group(const CompanionIndex& index, const std::string& video) {
  // The video comes first. For a listing "a.mp4", "a.json", "a.srt", "b.json", the group is
  // ["a.mp4", "a.json", "a.srt"].
  std::vector<std::string> group{video};
  const std::string key = name_key(files::stem_of(video));
  if (key.empty()) return group;
  const auto found = index.find(key);
  if (found == index.end()) return group;
  for (const auto& name : found->second)
    if (name != video) group.push_back(name);
  return group;
}

bool stat_at(int dir_fd, const std::string& name, struct stat& info) {
  if (::fstatat(dir_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) return true;
  if (errno == ENOENT) return false;
  errors::throw_errno("fstatat");
}

std::string group_signature(int dir_fd, std::vector<std::string>& group) {
  Json members = Json::array();
  std::vector<std::string> present;
  for (const auto& name : group) {
    struct stat info {};
    // The video is always checked first. A missing video leaves present empty and throws, while a
    // companion missing after the video just drops out.
    if (!stat_at(dir_fd, name, info)) {
      if (present.empty()) throw errors::OsError(ENOENT, "inbox video vanished");
      continue;
    }
    present.push_back(name);
    // AT_SYMLINK_NOFOLLOW makes a link report as a link, not a regular file, so it is refused
    // here.
    if (!S_ISREG(info.st_mode)) throw errors::InvalidInput("视频和配套文件必须是普通文件，不支持符号链接");
    const long long mtime_ns = video::nanoseconds(info.st_mtim);
    // The inode is included so a file replaced under the same name, size and mtime still changes
    // the signature.
    members.push_back(Json::array({name, static_cast<long long>(info.st_size), mtime_ns,
                                   static_cast<unsigned long long>(info.st_ino)}));
  }
  // The caller's group is cut to the members actually stat'ed, matching the signature.
  group = std::move(present);
  return text::to_stored_text(members);
}

files::UniqueFd open_dir_at(int dir_fd, const std::string& name) {
  // O_NOFOLLOW with O_DIRECTORY makes a link or a non-directory at that name fail instead of being
  // opened.
  const int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) errors::throw_errno("open directory");
  return files::UniqueFd(fd);
}

files::UniqueFd open_dir(const std::string& path) { return open_dir_at(AT_FDCWD, path); }

files::UniqueFd private_dir_at(int dir_fd, const std::string& name) {
  // EEXIST is tolerated so a repeat call reopens the folder. fchmod then resets its mode to 0700
  // even if it was created looser.
  if (::mkdirat(dir_fd, name.c_str(), 0700) != 0 && errno != EEXIST) errors::throw_errno("mkdir");
  files::UniqueFd dir = open_dir_at(dir_fd, name);
  if (::fchmod(dir.get(), 0700) != 0) errors::throw_errno("chmod directory");
  return dir;
}

void rename_no_replace(int from_dir, const std::string& from, int to_dir, const std::string& to) {
#ifdef __APPLE__
  if (::renameatx_np(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_EXCL) == 0) return;
#else
  if (::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE) == 0) return;
#endif
  // Any other errno, such as EEXIST or EXDEV, is a real failure. The listed ones mean only that
  // the exclusive rename is unsupported here.
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP && errno != EOPNOTSUPP) errors::throw_errno("rename");
  // A file system without an exclusive rename (NFS, some macOS volumes).
  struct stat info {};
  // The source's type picks the fallback: folders are renamed, files are linked and unlinked.
  if (!stat_at(from_dir, from, info)) throw errors::OsError(ENOENT, "rename source");
  if (S_ISDIR(info.st_mode)) {
    // A folder cannot be linked; its target is checked right before a plain
    // rename. Journal writers hold the worker lock, so only a person could
    // create the target in between.
    if (stat_at(to_dir, to, info)) throw errors::OsError(EEXIST, "rename target exists");
    if (::renameat(from_dir, from.c_str(), to_dir, to.c_str()) != 0) errors::throw_errno("rename");
    return;
  }
  // A file: link (which fails with EEXIST rather than replace), then drop
  // the old name. A crash in between leaves both names on one inode, which
  // the claim recognises and finishes.
  if (::linkat(from_dir, from.c_str(), to_dir, to.c_str(), 0) != 0) errors::throw_errno("link");
  // The old name goes only after the new one exists, so the file always has at least one name.
  if (::unlinkat(from_dir, from.c_str(), 0) != 0) errors::throw_errno("unlink");
}

}  // namespace vu::folders
