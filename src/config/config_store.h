#pragma once
// The user's settings: `config.json` in the data directory — the automation
// switch, one upload plan (policy) per account alias, the watch folders and
// the retention of finished history. Holds no credentials.
//
// Every write goes through `validate`, which checks and normalises a whole
// document, and through `config.lock`, which the template store shares so
// that a watch never refers to a template that does not exist.
// Errors: errors::InvalidInput with the user's message for a refused
// document; the private-file errors (OsError, InvalidInput) and
// text::JsonDecodeError for an unreadable file.
// Thread-safety: no mutable state; every call reads or replaces the file
// whole, so stores may be used from several threads and processes.

#include <filesystem>

#include "platform/environment.h"
#include "platform/time_zone.h"
#include "text/identifier.h"
#include "text/json_text.h"

namespace vu::config {

namespace fs = std::filesystem;

// The document used when no file exists.
text::Json default_config();
// The values that fill every key a stored policy lacks.
text::Json default_policy();
// One channel policy checked as `validate` checks it (the policy rules, in
// their order, with their messages) and merged over default_policy().
// Readers of the stored file use it too: the file may have been edited by
// hand, and a policy that breaks a rule must never be acted upon.
// Throws errors::InvalidInput.
text::Json validated_policy(const text::Json& policy);

// The upload rate limit of a configuration at `now` in bytes per second: its
// `upload_rate_limit` when set and, with `from`/`to`, when the local wall
// time in `zone` is inside that window (which may cross midnight); 0 for no
// limit. Throws errors::InvalidInput for a limit that breaks its rules.
long long upload_rate_at(const text::Json& config, double now, const date::time_zone& zone);

using text::is_identifier;
// A JSON integer that is not a boolean (a real such as 8.0 is not one).
bool is_integer(const text::Json& value);

class ConfigStore {
 public:
  explicit ConfigStore(fs::path home, const platform::Environment& env = platform::process_environment());

  const fs::path& home() const noexcept { return home_; }
  const fs::path& path() const noexcept { return path_; }

  // The defaults with the file's top-level keys over them; not validated.
  text::Json get() const;
  // Checks and normalises `value` in place (see the rules in the source);
  // returns it.
  text::Json& validate(text::Json& value) const;
  // Validates a copy (outside the lock), then under config.lock keeps the
  // stored automation switch when asked, re-checks template references and
  // writes atomically. Returns the stored document.
  text::Json save(const text::Json& value, bool preserve_automation = false) const;
  text::Json set_automation(bool enabled) const;

 private:
  fs::path home_;
  fs::path path_;
  const platform::Environment& env_;
};

}  // namespace vu::config
