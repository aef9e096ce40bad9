#pragma once
// Per-account token files, bound to one YouTube channel each, and the
// credentials every authorised request uses.
//
// `tokens/youtube_<account>.json` holds {"schema": 1, "channel_id",
// "channel_title", "revision", "credentials"}; it is always written whole
// and atomically. A per-account lock (`tokens/youtube_<account>.lock`)
// serialises reading, login commits, logouts and token refreshes across
// processes. Every login and logout draws a new revision, which ends every
// live `PersistentCredentials` built from the previous one.
//
// Errors: AliasError (a local value error) for a bad alias, before any file
// is touched; the error family (AuthRequired, PermissionDenied,
// ChannelMismatch, TemporaryFailure) with the user's messages; the
// private-file errors.
// Thread-safety: AuthStore holds no mutable state. A PersistentCredentials is
// used by one thread at a time.

#include <filesystem>
#include <optional>
#include <string>

#include "auth/oauth_credentials.h"
#include "files/private_files.h"
#include "net/http_client.h"
#include "platform/clock.h"
#include "platform/environment.h"
#include "text/json_text.h"

namespace vu::auth {

namespace fs = std::filesystem;

class AliasError : public errors::LocalError {
 public:
  AliasError(errors::SourceLocation where = errors::SourceLocation::current());
  std::string_view kind() const noexcept override { return "ValueError"; }
};

// The data directory when none is given: VU_HOME (with "~" expanded), else
// ~/.video_uplinker.
fs::path app_dir(const platform::Environment& env = platform::process_environment());

class PersistentCredentials;

class AuthStore {
 public:
  explicit AuthStore(fs::path home, const platform::Clock& clock = platform::system_clock(),
                     const platform::Environment& env = platform::process_environment());

  const fs::path& home() const noexcept { return home_; }
  fs::path path(const std::string& account) const;
  files::FileLock lock(const std::string& account) const;
  // The validated record, or null when there is no file. Caller holds the lock.
  text::Json read(const std::string& account) const;
  text::Json commit_login(const std::string& account, const OAuthCredentials& creds, const std::string& channel_id,
                          const std::string& title, const std::optional<std::string>& expected_revision) const;
  static text::Json public_view(const text::Json& record, const std::string& account);
  // The credentials refer to this store, which must outlive them.
  PersistentCredentials credentials(const std::string& account) const;
  text::Json logout(const std::string& account) const;

  const platform::Clock& clock() const noexcept { return clock_; }
  const platform::Environment& env() const noexcept { return env_; }
  void write(const std::string& account, const text::Json& record) const;

 private:
  fs::path home_;
  fs::path tokens_;
  const platform::Clock& clock_;
  const platform::Environment& env_;
};

// Fails with PermissionDenied unless the required scope was granted (or,
// when the grant is unknown, is carried).
void check_scopes(const OAuthCredentials& creds);
// Plain credentials from a stored object, or AuthRequired.
OAuthCredentials plain_credentials(const text::Json& stored);

// Credentials bound to the token file they were built from.
class PersistentCredentials {
 public:
  PersistentCredentials(const AuthStore& store, std::string account, OAuthCredentials creds, std::string revision,
                        std::string channel_id);

  // Proves the file still holds the same login (under the lock), then
  // refreshes when the access token is not valid. Call before every request.
  void before_request(const net::HttpClient& http);
  // A new access token: adopted from the file when another process refreshed
  // already, else from the token endpoint; written to the file before the
  // lock is released.
  void refresh(const net::HttpClient& http);
  bool valid() const;

  const std::string& access_token() const noexcept { return creds_.token; }
  const OAuthCredentials& oauth() const noexcept { return creds_; }
  const std::string& account() const noexcept { return account_; }
  const std::string& channel_id() const noexcept { return channel_id_; }
  const std::string& revision() const noexcept { return revision_; }

 private:
  text::Json current() const;  // caller holds the lock

  const AuthStore& store_;
  std::string account_;
  OAuthCredentials creds_;
  std::string revision_;
  std::string channel_id_;
};

}  // namespace vu::auth
