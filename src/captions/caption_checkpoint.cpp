/*
 * Hashes a track's digest, language and name into its checkpoint key, and derives a 24-digit
 * marker from the task id and that key. `cleanup_ready` parses a task's metadata and
 * `captions_state` texts. It then recomputes each metadata track's key with `track_key` and
 * requires the checkpoint entry under that key to be done, with a non-blank id and status
 * "serving". Any missing member, wrong type, parse failure or hashing exception gives false
 * instead of throwing.
 */
#include "captions/caption_checkpoint.h"

#include "crypto/sha256.h"
#include "text/unicode.h"

namespace vu::captions {

namespace {

// Returns a pointer, or null when absent, so callers can tell an absent key from a present value
// of the wrong type.
const text::Json* member(const text::Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Gives nullopt for a missing, non-string or unparsable field. Empty text is parsed as
// `empty_default` instead, so an empty `captions_state` reads as an object with no entries.
std::optional<text::Json> parse_text_field(const text::Json& task, const char* key, const char* empty_default) {
  const auto* value = member(task, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const std::string& content = value->get_ref<const std::string&>();
  try {
    return text::parse_json(content.empty() ? empty_default : content);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::string track_key(std::string_view sha256, std::string_view language, std::string_view name) {
  // Hashing the JSON array text rather than a joined string keeps ("ab", "c") and ("a", "bc")
  // apart.
  text::Json identity = text::Json::array({std::string(sha256), std::string(language), std::string(name)});
  return crypto::sha256_hex(text::to_stored_text(identity));
}

std::string caption_marker(std::string_view task_id, std::string_view key) {
  // Mixing in the task id gives the same track different markers on different tasks.
  return crypto::sha256_hex(std::string(task_id) + ":" + std::string(key)).substr(0, 24);
}

std::string marked_name(std::string_view name, std::string_view task_id, std::string_view key) {
  return std::string(name) + " [vu:" + caption_marker(task_id, key) + "]";
}

std::string checkpoint_text(const text::Json& checkpoint) { return text::to_sorted_text(checkpoint); }

bool cleanup_ready(const text::Json& task) {
  if (!task.is_object()) return false;
  const auto metadata = parse_text_field(task, "metadata", "");
  const auto checkpoint = parse_text_field(task, "captions_state", "{}");
  if (!metadata || !checkpoint || !metadata->is_object() || !checkpoint->is_object()) return false;
  const auto* tracks = member(*metadata, "captions");
  // A task whose metadata has no `captions` key has nothing to wait for.
  if (tracks == nullptr) return true;
  if (!tracks->is_array()) return false;
  try {
    for (const auto& track : *tracks) {
      if (!track.is_object()) return false;
      const auto* sha = member(track, "sha256");
      const auto* language = member(track, "language");
      const auto* name = member(track, "name");
      if (!sha || !language || !name || !sha->is_string() || !language->is_string() || !name->is_string())
        return false;
      // The key is recomputed from the metadata. A track whose digest, language or name changed
      // since upload finds no entry and makes the task not ready.
      const auto* entry = member(*checkpoint, track_key(sha->get<std::string>(), language->get<std::string>(),
                                                        name->get<std::string>()).c_str());
      if (entry == nullptr || !entry->is_object()) return false;
      const auto* state = member(*entry, "state");
      const auto* id = member(*entry, "id");
      const auto* status = member(*entry, "status");
      // State and status are compared as JSON values, so a non-string "done" or "serving" fails as
      // well.
      if (!state || *state != "done" || !id || !id->is_string() || text::is_blank(id->get<std::string>()) ||
          !status || *status != "serving")
        return false;
    }
  } catch (const std::exception&) {
    return false;  // text that cannot be hashed (not UTF-8) is unreadable
  }
  return true;
}

}  // namespace vu::captions
