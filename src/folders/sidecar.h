#pragma once
// Sidecar metadata files of watch folders: the same-named JSON or YAML file a
// person drops beside a video.
//
// JSON goes through the project's JSON reader. YAML is read as plain data
// only: one document; mappings with text keys, lists and scalars; plain
// (unquoted) scalars resolved as a YAML 1.1 safe loader does — yes/no/true/
// false/on/off (lower, Title or UPPER case) are booleans; "~", "null" and an
// empty value are null; decimal, 0x, 0o or leading-0 octal and 0b integers
// (underscores allowed) are integers; numbers with a dot or an exponent,
// .inf and .nan are reals; an unquoted date or timestamp becomes
// {"yaml_timestamp": text}, which no text field accepts. Quoted and block
// scalars are always text. Anchors and aliases build plain copies (at most
// kMaxYamlNodes nodes in all); an integer beyond 64 bits becomes a real.
// An empty document is null. Tags, duplicate keys, several documents and
// nesting deeper than text::kMaxJsonDepth are refused.
//
// Errors: errors::InvalidInput "元数据文件超过 1 MiB" and "元数据需为对象";
// text::JsonDecodeError for a file that is not UTF-8, JSON or plain YAML
// (a failure without an error code); OsError for the file system.
// Thread-safety: pure functions.

#include <cstddef>
#include <string>
#include <string_view>

#include "text/json_text.h"

namespace vu::folders {

// Largest sidecar file read, in bytes.
inline constexpr std::size_t kMaxSidecarBytes = 1048576;
// Most nodes a YAML document may expand to through its aliases.
inline constexpr std::size_t kMaxYamlNodes = 100000;

// One YAML document as plain JSON data. Throws text::JsonDecodeError.
text::Json parse_yaml(std::string_view text);

// The object in the sidecar file `name` inside the directory `dir_fd`,
// opened without following a symbolic link. ".json" is JSON; ".yml" and
// ".yaml" are YAML (by the lowercased last suffix).
text::Json read_sidecar(int dir_fd, const std::string& name);

}  // namespace vu::folders
