/*
 * Keeps one JSON token file per account alias under the tokens directory, each bound to a channel,
 * and guards every read-modify-write with a per-account file lock. commit_login and logout replace
 * the record whole and draw a new random revision. PersistentCredentials remembers the revision it
 * was built from and, through current(), refuses to act once the file holds a different one.
 * refresh runs under the same lock, so processes sharing an alias either adopt a token that
 * another one refreshed or refresh it and write it themselves.
 */
#include "auth/auth_store.h"

#include <algorithm>
#include <cerrno>

#include "crypto/random.h"
#include "errors/errors.h"
#include "files/paths.h"
#include "text/identifier.h"

namespace vu::auth {

using errors::AuthRequired;
using text::Json;

AliasError::AliasError(errors::SourceLocation where)
    : errors::LocalError("账号名只能包含 1–64 个字母、数字、下划线和连字符", where) {}

fs::path app_dir(const platform::Environment& env) {
  // An empty VU_HOME counts as unset.
  if (auto value = env.get("VU_HOME"); value && !value->empty()) return files::expand_user(*value, env);
  return files::expand_user("~/.video_uplinker", env);
}

AuthStore::AuthStore(fs::path home, const platform::Clock& clock, const platform::Environment& env)
    : home_(std::move(home)), tokens_(home_ / "tokens"), clock_(clock), env_(env) {
  // Both directories are created at construction, so every later token or lock path lies in an
  // existing directory.
  files::private_dir(home_);
  files::private_dir(tokens_);
}

fs::path AuthStore::path(const std::string& account) const {
  // Every token and lock file name is built only after this alias check passes.
  if (!text::is_identifier(Json(account))) throw AliasError();
  return tokens_ / ("youtube_" + account + ".json");
}

files::FileLock AuthStore::lock(const std::string& account) const {
  // Called only for its alias check, so a bad alias fails before a lock file is created.
  path(account);
  return files::FileLock(tokens_ / ("youtube_" + account + ".lock"), files::LockWait::wait);
}

Json AuthStore::read(const std::string& account) const {
  Json record;
  try {
    record = files::read_json(path(account));
  } catch (const std::system_error& e) {
    // A missing file is the one quiet case, where null means never logged in; other OS errors
    // propagate.
    if (e.code().value() == ENOENT) return nullptr;
    throw;
  } catch (const text::JsonDecodeError&) {
    throw AuthRequired("凭据记录损坏，请从备份恢复；不要删除已有频道绑定");
  }
  // schema must be the integer 1: a stored 1.0 compares equal to 1 but fails the integer check. A
  // record without a non-empty string channel_id is refused, so every record returned has a
  // binding.
  if (!record.is_object() || record.value("schema", Json(nullptr)) != 1 || !record["schema"].is_number_integer() ||
      !record.contains("channel_id") || !record["channel_id"].is_string() ||
      record["channel_id"].get<std::string>().empty())
    throw AuthRequired("旧格式或无频道绑定；请移开旧令牌文件并显式指定 --channel-id 重新授权");
  return record;
}

void AuthStore::write(const std::string& account, const Json& record) const { files::atomic_json(path(account), record); }

Json AuthStore::public_view(const Json& record, const std::string& account) {
  Json out = Json::object();
  out["account"] = account;
  out["channel_id"] = record.value("channel_id", Json(nullptr));
  out["channel_title"] = record.value("channel_title", Json(nullptr));
  // Reports false after a logout, which leaves credentials null.
  out["authorized"] = record.contains("credentials") && record["credentials"].is_object() &&
                      !record["credentials"].empty();
  return out;
}

void check_scopes(const OAuthCredentials& creds) {
  // Uses the granted scopes when the token endpoint reported them, otherwise the scopes that were
  // requested.
  const auto& scopes = creds.granted_scopes ? *creds.granted_scopes : creds.scopes;
  if (std::find(scopes.begin(), scopes.end(), kScope) == scopes.end())
    throw errors::PermissionDenied("需要 youtube.force-ssl 权限，请重新授权；旧上传 scope 不足");
}

OAuthCredentials plain_credentials(const Json& stored) {
  // A stored token_uri that does not match is refused before parsing, and the parsed value is
  // checked again, so credentials returned here always name the expected endpoint.
  if (stored.is_object() && stored.contains("token_uri") && stored["token_uri"] != kTokenUri)
    throw AuthRequired("不支持的令牌端点，请重新授权");
  try {
    auto creds = OAuthCredentials::from_json(stored);
    if (creds.token_uri != kTokenUri) throw AuthRequired("不支持的令牌端点，请重新授权");
    return creds;
  } catch (const errors::LocalError&) {
    throw AuthRequired("凭据文件无效，请重新授权");
  }
}

Json AuthStore::commit_login(const std::string& account, const OAuthCredentials& creds, const std::string& channel_id,
                             const std::string& title, const std::optional<std::string>& expected_revision) const {
  // The alias is checked first, before the scope and refresh-token checks and before locking.
  path(account);
  check_scopes(creds);
  if (creds.refresh_token.empty()) throw AuthRequired("Google 未返回 refresh token，请撤销旧授权后重新同意");
  auto held = lock(account);
  const Json current = read(account);
  // The channel binding of an existing record never changes on re-login.
  if (current.is_object() && current["channel_id"] != channel_id)
    throw errors::ChannelMismatch("重授权频道与已绑定频道不同；原凭据未更改，请选择正确频道");
  const std::optional<std::string> revision =
      current.is_object() && current.contains("revision") && current["revision"].is_string()
          ? std::optional<std::string>(current["revision"].get<std::string>())
          : std::nullopt;
  // Optimistic check, because login did not hold the lock across the browser flow. Both sides are
  // empty when no file existed either time. A logout or another login in between changes the
  // revision and aborts this commit, leaving the file as it is.
  if (revision != expected_revision) throw AuthRequired("授权期间账号记录发生变化，请重新登录");
  Json record = Json::object();
  record["schema"] = 1;
  record["channel_id"] = channel_id;
  record["channel_title"] = title;
  // A fresh revision ends every PersistentCredentials built from the previous record.
  record["revision"] = crypto::random_uuid_hex();
  record["credentials"] = creds.to_json();
  write(account, record);
  return public_view(record, account);
}

PersistentCredentials AuthStore::credentials(const std::string& account) const {
  auto held = lock(account);
  const Json record = read(account);
  if (record.is_null() || !record.contains("credentials") || !record["credentials"].is_object() ||
      record["credentials"].empty())
    throw AuthRequired("账号 " + account + " 尚未授权，请运行 youtube-auth login");
  auto creds = plain_credentials(record["credentials"]);
  check_scopes(creds);
  // A record without a revision gives an empty one.
  return PersistentCredentials(*this, account, std::move(creds), record.value("revision", std::string()),
                               record["channel_id"].get<std::string>());
}

Json AuthStore::logout(const std::string& account) const {
  {
    auto held = lock(account);
    Json record = read(account);
    // With no file nothing is written, but the same answer is returned. The record and its channel
    // binding are kept, so a later login stays bound; only the credentials are dropped.
    if (record.is_object()) {
      record["credentials"] = nullptr;
      record["revision"] = crypto::random_uuid_hex();
      write(account, record);
    }
  }
  Json out = Json::object();
  out["account"] = account;
  out["authorized"] = false;
  out["local_only"] = true;
  return out;
}

PersistentCredentials::PersistentCredentials(const AuthStore& store, std::string account, OAuthCredentials creds,
                                             std::string revision, std::string channel_id)
    : store_(store),
      account_(std::move(account)),
      creds_(std::move(creds)),
      revision_(std::move(revision)),
      channel_id_(std::move(channel_id)) {}

Json PersistentCredentials::current() const {
  const Json record = store_.read(account_);
  // Fails when the file was logged out, logged in again (new revision) or lost its credentials
  // since this object was built.
  if (record.is_null() || record.value("revision", std::string()) != revision_ || !record.contains("credentials") ||
      !record["credentials"].is_object() || record["credentials"].empty())
    throw AuthRequired("账号已退出或重新授权，请重新创建客户端");
  return record;
}

bool PersistentCredentials::valid() const { return creds_.valid(store_.clock().now()); }

void PersistentCredentials::before_request(const net::HttpClient& http) {
  {
    // Scoped so the lock is released before refresh, which takes it again.
    auto held = store_.lock(account_);
    current();
  }
  // The refresh takes the same lock, which does not nest: it runs after the
  // check's lock is released.
  if (!valid()) refresh(http);
}

void PersistentCredentials::refresh(const net::HttpClient& http) {
  // The lock is held across the network call, so two processes cannot both spend the refresh token
  // and race to write the file.
  auto held = store_.lock(account_);
  Json record = current();
  OAuthCredentials latest = plain_credentials(record["credentials"]);
  const double now = store_.clock().now();
  // If the file already holds a valid token different from ours, another holder refreshed it and
  // it is adopted without a network call; otherwise the refresh grant runs.
  if (!(latest.valid(now) && latest.token != creds_.token)) {
    try {
      latest = refresh_grant(http, std::move(latest), now);
    } catch (const OAuthError& e) {
      const std::string code = e.error_code();
      // Retryable HTTP statuses and the server's temporary error codes become TemporaryFailure,
      // and scope or policy refusals become PermissionDenied. Every other refusal, including one
      // with no error code, becomes AuthRequired.
      if (e.retryable() || code == "server_error" || code == "temporarily_unavailable")
        throw errors::TemporaryFailure("OAuth 服务暂时不可用");
      if (code == "access_denied" || code == "invalid_scope" || code == "admin_policy_enforced")
        throw errors::PermissionDenied("OAuth 权限或组织策略限制");
      throw AuthRequired("刷新授权失败，请重新运行 login");
    } catch (const net::TransportError&) {
      throw errors::TemporaryFailure("刷新授权时网络故障");
    } catch (const std::system_error&) {
      throw errors::TemporaryFailure("刷新授权时网络故障");
    }
    check_scopes(latest);
    record["credentials"] = latest.to_json();
    // Written before the lock is released. The revision is unchanged, so other holders of this
    // login stay valid.
    store_.write(account_, record);
  }
  // Only the token fields are copied; the client pair, endpoint and requested scopes stay as they
  // were.
  creds_.token = latest.token;
  creds_.expiry = latest.expiry;
  creds_.refresh_token = latest.refresh_token;
  creds_.granted_scopes = latest.granted_scopes;
}

}  // namespace vu::auth
