#pragma once
// The metadata template library: `templates.json` in the data directory, a
// list of named presets that a watch folder applies to every video it takes
// in.
//
// A save is refused when it would break a watch that relies on a template
// (checked under config.lock, shared with the configuration store).
// Errors: errors::InvalidInput with the user's message; the private-file
// errors for an unreadable file.
// Thread-safety: no mutable state (see ConfigStore).

#include <filesystem>
#include <string>

#include "config/config_store.h"
#include "text/json_text.h"

namespace vu::config {

// The keys a template's `metadata` may hold.
inline constexpr const char* kTemplateFields[] = {
    "title",         "description",          "tags",      "category_id",   "playlist_id",
    "default_language", "default_audio_language", "thumbnail", "made_for_kids", "contains_synthetic_media"};

class TemplateStore {
 public:
  TemplateStore(fs::path home, const ConfigStore& config,
                const platform::Environment& env = platform::process_environment());

  const fs::path& path() const noexcept { return path_; }

  // The library as stored ({"templates": []} when there is no file).
  text::Json get() const;
  // Checks one template's `metadata`; returns it unchanged.
  const text::Json& validate_meta(const text::Json& meta) const;
  // Validates and stores a whole library; returns it.
  text::Json save(const text::Json& value) const;
  // The metadata for one video: the template's metadata (none for an empty
  // id) overlaid by `overrides`, with "{filename}" replaced in the title and
  // description.
  text::Json resolve(const std::string& template_id, const std::string& filename, const text::Json& overrides) const;

 private:
  fs::path home_;
  fs::path path_;
  const ConfigStore& config_;
  const platform::Environment& env_;
};

}  // namespace vu::config
