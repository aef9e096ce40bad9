// Settings a person writes or the page sends: the configuration, a
// template's metadata and the storage settings.
#include <date/tz.h>

#include <filesystem>
#include <optional>
#include <string_view>

#include "config/config_store.h"
#include "config/template_store.h"
#include "errors/errors.h"
#include "fuzz_targets.h"
#include "fuzz_support.h"
#include "storage/storage_manager.h"
#include "text/json_text.h"

namespace vu::fuzz {

namespace {

using text::Json;

std::optional<Json> json_of(const std::uint8_t* data, std::size_t size) {
  try {
    return text::parse_json(as_text(data, size));
  } catch (const text::JsonDecodeError&) {
    return std::nullopt;
  }
}

const std::filesystem::path& settings_home() {
  static const std::filesystem::path home = [] {
    const auto dir = scratch_dir() / "settings";
    std::filesystem::create_directories(dir);
    return dir;
  }();
  return home;
}

}  // namespace

// A configuration that validates is stored as validated: its stored text
// must validate again to the same document, and the upload rate must be
// readable from it at any moment.
int config_file(const std::uint8_t* data, std::size_t size) {
  static const config::ConfigStore store(settings_home(), fuzz_environment());
  const auto parsed = json_of(data, size);
  if (!parsed) return 0;
  Json first = *parsed;
  try {
    store.validate(first);
  } catch (const errors::InvalidInput&) {
    return 0;
  }
  Json second = text::parse_json(text::to_stored_text(first));
  store.validate(second);  // a refusal here escapes: the stored form must be accepted
  require(second == first, "a validated configuration validates unchanged");
  for (double now : {kNow, kNow + 43200, kNow + 86399})
    require(config::upload_rate_at(first, now, *date::locate_zone("Asia/Tokyo")) >= 0,
            "a validated rate limit is never negative");
  return 0;
}

// Template metadata that is accepted is accepted again from its stored text.
int template_meta(const std::uint8_t* data, std::size_t size) {
  static const config::ConfigStore config(settings_home(), fuzz_environment());
  static const config::TemplateStore store(settings_home(), config, fuzz_environment());
  const auto parsed = json_of(data, size);
  if (!parsed) return 0;
  try {
    store.validate_meta(*parsed);
  } catch (const errors::InvalidInput&) {
    return 0;
  }
  const Json stored = text::parse_json(text::to_stored_text(*parsed));
  require(stored == *parsed, "template metadata survives being stored");
  store.validate_meta(stored);
  return 0;
}

int storage_settings(const std::uint8_t* data, std::size_t size) {
  const auto parsed = json_of(data, size);
  if (!parsed) return 0;
  Json first;
  try {
    first = storage::validated_settings(*parsed);
  } catch (const errors::InvalidInput&) {
    return 0;
  }
  require(storage::validated_settings(text::parse_json(text::to_stored_text(first))) == first,
          "stored storage settings validate unchanged");
  return 0;
}

}  // namespace vu::fuzz
