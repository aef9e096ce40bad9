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

// A configuration that validates is stored as validated; read back, it must
// validate again to the same document, and the upload rate must be readable
// from it at any moment.
int config_file(const std::uint8_t* data, std::size_t size) {
  static const config::ConfigStore store(settings_home(), fuzz_environment());
  const auto parsed = json_of(data, size);
  if (!parsed) return 0;
  try {
    Json first = *parsed;
    store.validate(first);
    Json second = first;
    store.validate(second);
    require(second == first, "a validated configuration validates unchanged");
    require(text::parse_json(text::to_stored_text(first)) == first, "a validated configuration can be stored");
    for (double now : {1800000000.0, 1800043200.0, 1800086399.0})
      require(config::upload_rate_at(first, now, *date::locate_zone("Asia/Tokyo")) >= 0,
              "a validated rate limit is never negative");
  } catch (const errors::UplinkerError&) {
  } catch (const errors::LocalError&) {
  }
  return 0;
}

int template_meta(const std::uint8_t* data, std::size_t size) {
  static const config::ConfigStore config(settings_home(), fuzz_environment());
  static const config::TemplateStore store(settings_home(), config, fuzz_environment());
  const auto parsed = json_of(data, size);
  if (!parsed) return 0;
  try {
    const Json& valid = store.validate_meta(*parsed);
    require(valid == *parsed, "template metadata is checked, not changed");
    require(text::parse_json(text::to_stored_text(valid)) == valid, "valid template metadata can be stored");
  } catch (const errors::UplinkerError&) {
  } catch (const errors::LocalError&) {
  }
  return 0;
}

int storage_settings(const std::uint8_t* data, std::size_t size) {
  const auto parsed = json_of(data, size);
  if (!parsed) return 0;
  try {
    const Json first = storage::validated_settings(*parsed);
    require(storage::validated_settings(first) == first, "validated storage settings validate unchanged");
  } catch (const errors::UplinkerError&) {
  }
  return 0;
}

}  // namespace vu::fuzz
