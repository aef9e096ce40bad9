#pragma once
// The files of a watch folder as the workflow sees them: suffix classes,
// name keys, companion groups and their signatures, and the directory-
// descriptor operations every move goes through.
//
// Everything here works relative to an open directory and never follows a
// symbolic link: a link or a swapped file in an inbox cannot lead a scan or
// a move out of the watch root. Moves never replace an existing name.
// Errors: errors::InvalidInput with the user's message where named;
// OsError for the file system.
// Thread-safety: pure functions over the file system.

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "files/file_descriptor.h"

namespace vu::folders {

// By the lowercased last suffix of a file name.
bool is_video_name(std::string_view name);
bool is_sidecar_name(std::string_view name);    // .yml .yaml .json
bool is_companion_name(std::string_view name);  // sidecars, .jpg .jpeg .png .srt .vtt
bool is_cover_name(std::string_view name);      // .jpg .jpeg .png
bool is_caption_name(std::string_view name);    // .srt .vtt

// The NFC form of a file stem: the same visible name written in NFC or NFD
// matches. No case folding, no trimming. Empty for a name that is not
// UTF-8 (such a name matches nothing).
std::string name_key(std::string_view stem);

// The names in a directory (no "." or ".."), in code-point order; names that
// are not UTF-8 are left out (no task could ever carry them).
std::vector<std::string> list_names(int dir_fd);

// The names of a listing that have a companion suffix, by name key, each
// list in code-point order; built once per listing.
using CompanionIndex = std::unordered_map<std::string, std::vector<std::string>>;
CompanionIndex index_companions(const std::vector<std::string>& names);

// The video, then every other name of the listing with the video's name key
// and a companion suffix, in code-point order.
std::vector<std::string> companion_group(const CompanionIndex& index, const std::string& video);

// [[name, size, mtime in ns, inode], ...] of the group, as stored text.
// A member that is a symbolic link or not a regular file:
// "视频和配套文件必须是普通文件，不支持符号链接". A companion that is gone
// since the listing (claimed with another video of the same stem) leaves
// the group; a vanished video is an OsError.
std::string group_signature(int dir_fd, std::vector<std::string>& group);

// fstatat without following a link; false when the name does not exist.
bool stat_at(int dir_fd, const std::string& name, struct stat& info);
// An existing directory opened without following a link.
files::UniqueFd open_dir_at(int dir_fd, const std::string& name);
files::UniqueFd open_dir(const std::string& path);
// Makes `name` a directory with mode 0700 (an existing one is repaired)
// and opens it; a symbolic link there fails.
files::UniqueFd private_dir_at(int dir_fd, const std::string& name);
// Renames within one file system, failing with EEXIST instead of replacing
// an existing target.
void rename_no_replace(int from_dir, const std::string& from, int to_dir, const std::string& to);

}  // namespace vu::folders
