#pragma once
// Path rules shared by every unit that takes a path from a person.
// Thread-safety: pure functions (they read the file system and environment).

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/environment.h"

namespace vu::files {

namespace fs = std::filesystem;

// Expands a leading "~" or "~/" from $HOME (the password database when HOME
// is unset) and "~user" from that user's entry; other text is unchanged.
std::string expand_user(std::string_view path,
                        const platform::Environment& env = platform::process_environment());

// Refuses (errors::LocalError) a path holding a NUL character, which the
// operating system would silently cut short.
void refuse_nul(std::string_view path);

// Absolute, with symbolic links followed and "." / ".." removed, also when
// the file (or a trailing part of the path) does not exist. A relative path
// is taken from the working directory. Text holding a NUL character is
// refused with errors::LocalError.
fs::path resolve(const fs::path& path);

// The last extension of a file name ("clip.MP4" -> ".MP4"). The last dot
// counts only when it is neither the first nor the last character.
std::string suffix_of(std::string_view name);
// The name without that extension.
std::string stem_of(std::string_view name);

}  // namespace vu::files
