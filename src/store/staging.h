#pragma once
// The content-addressed staging folder: private read-only copies of queued
// videos, named by the SHA-256 of their content.
//
// A staged file appears under its content name only after its data is on
// stable storage, so a crash leaves nothing, a ".stage-" leftover or a
// complete staged file that no task refers to yet.
// Errors: errors::InvalidInput with the user's message; OsError when the
// source cannot be opened or read (the temporary copy is removed on every
// failure). Thread-safety: reentrant; concurrent copies of the same content
// end with one file.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace vu::store {

// Free bytes for an unprivileged user on the file system holding a path.
using FreeSpaceProbe = std::function<std::uint64_t(const std::filesystem::path&)>;
std::uint64_t free_space(const std::filesystem::path& directory);

// Room kept free beside every new copy (1 GiB).
inline constexpr std::uint64_t kStagingReserve = 1073741824;
// Prefix of the temporary files of a copy in progress.
inline constexpr const char* kStageTempPrefix = ".stage-";

struct StagedContent {
  std::string sha256;
  std::uint64_t size = 0;
};

// Copies `source` into `directory` under its content name (mode 0400), hashing
// it in the same pass.
StagedContent stage_video(const std::filesystem::path& source, const std::filesystem::path& directory,
                          const FreeSpaceProbe& probe = free_space);

}  // namespace vu::store
