/*
 * Tests AuthStore, the token file kept for each alias under home/tokens, and the persistent
 * credentials it hands out, against a fake Google token endpoint. The cases cover the alias rule,
 * refusing unusable files without touching them, logout keeping the channel binding, and the
 * checks in commit_login. They also cover refreshing a file that has unknown keys, how refresh
 * errors map to error codes, credentials that stop working after logout or relogin, malformed
 * stored credentials, and two processes that share one refresh.
 */
#include "auth/auth_store.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "errors/errors.h"
#include "support/fake_google_test.h"

namespace vu::auth {
namespace {

using text::Json;
namespace fs = std::filesystem;

class AuthStoreTest : public vu::testing::FakeGoogleTest {
 protected:
  AuthStoreTest() : store_(home_) {
    google_.add_user("alice", {{"UCalice", "Alice"}});
    google_.start();
  }

  // Builds a schema-1 record. The default revision is a fixed 32-hex-digit string, so tests can
  // see whether an operation replaced it.
  Json record(const Json& credentials, const std::string& revision = "0123456789abcdef0123456789abcdef") {
    return {{"schema", 1}, {"channel_id", "UCalice"}, {"channel_title", "Alice"}, {"revision", revision},
            {"credentials", credentials}};
  }
  void write(const std::string& account, const Json& value) { files::atomic_json(store_.path(account), value); }
  std::string file(const std::string& account) { return vu::testing::read_file(store_.path(account)); }
  // This local message_of also catches AliasError, the exception of the alias rule, and formats it
  // as "alias: " plus what(). An empty result means nothing was thrown.
  template <typename F>
  static std::string message_of(F f) {
    try {
      f();
    } catch (const errors::UplinkerError& e) {
      return std::string(e.code()) + ": " + e.message();
    } catch (const AliasError& e) {
      return std::string("alias: ") + e.what();
    }
    return "";
  }

  AuthStore store_;
};

TEST_F(AuthStoreTest, AliasRuleBeforeAnyFile) {
  EXPECT_EQ(store_.path("main"), home_ / "tokens/youtube_main.json");
  EXPECT_EQ(vu::testing::file_mode(home_ / "tokens"), 0700u);
  const std::string rule = "alias: 账号名只能包含 1–64 个字母、数字、下划线和连字符";
  // The rejected aliases are: 65 characters, a dot, a slash, a space, the empty string and a
  // trailing newline. path, logout and credentials each apply the rule.
  for (const std::string& bad : {std::string(65, 'a'), std::string("a.b"), std::string("a/b"), std::string("a b"),
                                std::string(""), std::string("a\n")}) {
    EXPECT_EQ(message_of([&] { store_.path(bad); }), rule) << bad;
    EXPECT_EQ(message_of([&] { store_.logout(bad); }), rule) << bad;
    EXPECT_EQ(message_of([&] { store_.credentials(bad); }), rule) << bad;
  }
  // After every refusal the tokens directory, private with mode 0700, is still empty, and exactly
  // 64 characters is accepted as the upper length.
  EXPECT_EQ(std::distance(fs::directory_iterator(home_ / "tokens"), fs::directory_iterator()), 0);
  EXPECT_NO_THROW(store_.path(std::string(64, 'a')));
}

TEST_F(AuthStoreTest, UnusableFilesAreRefusedAndLeftAlone) {
  const std::string old_format = "auth_required: 旧格式或无频道绑定；请移开旧令牌文件并显式指定 --channel-id 重新授权";
  // A wrong schema, a missing or empty channel_id, or a non-object counts as an old or unbound
  // format. Unparseable JSON, or an expiry too large for a double, counts as damage instead. Both
  // a read under the alias lock and logout must refuse each case and leave the file byte-for-byte
  // unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"schema": 2, "channel_id": "UCalice", "credentials": null})", old_format},
      {R"({"schema": 1, "credentials": {}})", old_format},
      {R"({"schema": 1, "channel_id": "", "credentials": {}})", old_format},
      {R"(["schema"])", old_format},
      {R"({"schema": 1, "channel_id": "UC)", "auth_required: 凭据记录损坏，请从备份恢复；不要删除已有频道绑定"},
      {R"({"schema": 1, "channel_id": "UCalice", "credentials": {"expiry": 1e400}})",
       "auth_required: 凭据记录损坏，请从备份恢复；不要删除已有频道绑定"},
  };
  for (const auto& [content, message] : cases) {
    vu::testing::write_file(store_.path("main"), content, 0600);
    EXPECT_EQ(message_of([&] {
                auto held = store_.lock("main");
                store_.read("main");
              }),
              message);
    EXPECT_EQ(message_of([&] { store_.logout("main"); }), message);
    EXPECT_EQ(file("main"), content);
  }
}

TEST_F(AuthStoreTest, LogoutKeepsTheBinding) {
  // Logging out an alias that has no file succeeds as a local-only result and creates nothing.
  EXPECT_EQ(store_.logout("main"), (Json{{"account", "main"}, {"authorized", false}, {"local_only", true}}));
  EXPECT_FALSE(fs::exists(store_.path("main")));

  write("main", record(google_.issue_credentials("alice", 3600)));
  // With a file present, logout nulls the credentials but keeps channel_id and writes a new
  // revision. credentials() then reports the alias as not authorised.
  store_.logout("main");
  const Json after = files::read_json(store_.path("main"));
  EXPECT_EQ(after["credentials"], nullptr);
  EXPECT_EQ(after["channel_id"], "UCalice");
  EXPECT_NE(after["revision"], "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(message_of([&] { store_.credentials("main"); }), "auth_required: 账号 main 尚未授权，请运行 youtube-auth login");
  EXPECT_EQ(AuthStore::public_view(after, "main"),
            (Json{{"account", "main"}, {"channel_id", "UCalice"}, {"channel_title", "Alice"}, {"authorized", false}}));
}

TEST_F(AuthStoreTest, CommitLoginChecks) {
  auto creds = OAuthCredentials::from_json(google_.issue_credentials("alice", 3600));
  auto narrow = creds;
  narrow.granted_scopes = std::vector<std::string>{"https://www.googleapis.com/auth/youtube.upload"};
  // commit_login refuses a scope set holding only the upload scope, and credentials without a
  // refresh token; neither case writes a file.
  EXPECT_EQ(message_of([&] { store_.commit_login("main", narrow, "UCalice", "Alice", std::nullopt); }),
            "permission_denied: 需要 youtube.force-ssl 权限，请重新授权；旧上传 scope 不足");
  auto no_refresh = creds;
  no_refresh.refresh_token.clear();
  EXPECT_EQ(message_of([&] { store_.commit_login("main", no_refresh, "UCalice", "Alice", std::nullopt); }),
            "auth_required: Google 未返回 refresh token，请撤销旧授权后重新同意");
  EXPECT_FALSE(fs::exists(store_.path("main")));

  const Json view = store_.commit_login("main", creds, "UCalice", "Alice", std::nullopt);
  EXPECT_EQ(view, (Json{{"account", "main"}, {"channel_id", "UCalice"}, {"channel_title", "Alice"}, {"authorized", true}}));
  const Json stored = files::read_json(store_.path("main"));
  std::vector<std::string> keys;
  for (const auto& item : stored.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"schema", "channel_id", "channel_title", "revision", "credentials"}));
  EXPECT_EQ(vu::testing::file_mode(store_.path("main")), 0600u);
  // This revision becomes the expected-revision argument of the later commits. A different
  // channel, a stale revision, or no expected revision while a file exists each refuse and leave
  // the file as it was. The correct revision allows changing the title.
  const std::string revision = stored["revision"].get<std::string>();

  const std::string before = file("main");
  EXPECT_EQ(message_of([&] { store_.commit_login("main", creds, "UCother", "Other", revision); }),
            "channel_mismatch: 重授权频道与已绑定频道不同；原凭据未更改，请选择正确频道");
  EXPECT_EQ(message_of([&] { store_.commit_login("main", creds, "UCalice", "Alice", std::string("stale")); }),
            "auth_required: 授权期间账号记录发生变化，请重新登录");
  EXPECT_EQ(message_of([&] { store_.commit_login("main", creds, "UCalice", "Alice", std::nullopt); }),
            "auth_required: 授权期间账号记录发生变化，请重新登录");  // the file appeared meanwhile
  EXPECT_EQ(file("main"), before);
  EXPECT_NO_THROW(store_.commit_login("main", creds, "UCalice", "Alice 2", revision));
}

TEST_F(AuthStoreTest, ThirdPartyFileIsReadAndRefreshedWithItsKeysKept) {
  // As Google's own library writes it: space-separated scopes are accepted
  // too, and unknown keys stay.
  Json creds = google_.issue_credentials("alice", -10);
  creds["scopes"] = "https://www.googleapis.com/auth/youtube.force-ssl openid";
  creds["rapt_token"] = "opaque";
  write("main", record(creds));
  auto persistent = store_.credentials("main");
  EXPECT_FALSE(persistent.valid());
  persistent.before_request(http_);
  EXPECT_TRUE(persistent.valid());
  EXPECT_EQ(google_.token_calls(), 1);
  const Json stored = files::read_json(store_.path("main"));
  // After the refresh, the file holds the new token, keeps the unknown rapt_token, gains
  // universe_domain and stores the expiry as a string ending in Z.
  EXPECT_EQ(stored["credentials"]["token"], persistent.access_token());
  EXPECT_EQ(stored["credentials"]["rapt_token"], "opaque");
  EXPECT_EQ(stored["credentials"]["universe_domain"], "googleapis.com");
  EXPECT_EQ(stored["revision"], "0123456789abcdef0123456789abcdef");  // a refresh keeps the revision
  EXPECT_TRUE(stored["credentials"]["expiry"].get<std::string>().ends_with("Z"));
  // Valid now: no further call.
  persistent.before_request(http_);
  EXPECT_EQ(google_.token_calls(), 1);
}

TEST_F(AuthStoreTest, RefreshFailuresLeaveTheFile) {
  write("main", record(google_.issue_credentials("alice", -10)));
  const std::string before = file("main");
  auto persistent = store_.credentials("main");
  // invalid_grant maps to auth_required, a 500 or temporarily_unavailable to temporary_failure,
  // and a 403 policy error to permission_denied. None of these writes the file or makes the
  // credentials valid.
  google_.fail_next_token_call(400, "invalid_grant");
  EXPECT_EQ(message_of([&] { persistent.before_request(http_); }), "auth_required: 刷新授权失败，请重新运行 login");
  google_.fail_next_token_call(500, "server_error");
  EXPECT_EQ(message_of([&] { persistent.before_request(http_); }), "temporary_failure: OAuth 服务暂时不可用");
  google_.fail_next_token_call(400, "temporarily_unavailable");
  EXPECT_EQ(message_of([&] { persistent.before_request(http_); }), "temporary_failure: OAuth 服务暂时不可用");
  google_.fail_next_token_call(403, "admin_policy_enforced");
  EXPECT_EQ(message_of([&] { persistent.before_request(http_); }), "permission_denied: OAuth 权限或组织策略限制");
  EXPECT_EQ(file("main"), before);
  EXPECT_FALSE(persistent.valid());

  google_.stop();
  // Once the server is stopped, the refresh fails at the transport level and is reported as a
  // temporary network failure.
  EXPECT_EQ(message_of([&] { persistent.before_request(http_); }), "temporary_failure: 刷新授权时网络故障");
  EXPECT_EQ(file("main"), before);
}

TEST_F(AuthStoreTest, CredentialsEndWithLogoutOrRelogin) {
  write("main", record(google_.issue_credentials("alice", 3600)));
  // Credentials obtained before a logout or a committed relogin fail at their next before_request
  // even though their token has not expired. The final token-call count of zero shows that this
  // check never contacts the server.
  auto before_logout = store_.credentials("main");
  EXPECT_NO_THROW(before_logout.before_request(http_));
  store_.logout("main");
  EXPECT_EQ(message_of([&] { before_logout.before_request(http_); }),
            "auth_required: 账号已退出或重新授权，请重新创建客户端");

  write("main", record(google_.issue_credentials("alice", 3600), "11111111111111111111111111111111"));
  auto before_relogin = store_.credentials("main");
  const auto fresh = OAuthCredentials::from_json(google_.issue_credentials("alice", 3600));
  store_.commit_login("main", fresh, "UCalice", "Alice", std::string("11111111111111111111111111111111"));
  EXPECT_EQ(message_of([&] { before_relogin.before_request(http_); }),
            "auth_required: 账号已退出或重新授权，请重新创建客户端");
  EXPECT_EQ(google_.token_calls(), 0);
}

TEST_F(AuthStoreTest, ForeignTokenEndpointAndMalformedCredentials) {
  Json creds = google_.issue_credentials("alice", 3600);
  // A foreign token endpoint, a missing refresh token and an upload-only scope are each refused
  // when credentials() reads the file.
  creds["token_uri"] = "https://evil.example/token";
  write("main", record(creds));
  EXPECT_EQ(message_of([&] { store_.credentials("main"); }), "auth_required: 不支持的令牌端点，请重新授权");
  creds = google_.issue_credentials("alice", 3600);
  creds.erase("refresh_token");
  write("main", record(creds));
  EXPECT_EQ(message_of([&] { store_.credentials("main"); }), "auth_required: 凭据文件无效，请重新授权");
  creds = google_.issue_credentials("alice", 3600);
  creds["scopes"] = {"https://www.googleapis.com/auth/youtube.upload"};
  write("main", record(creds));
  EXPECT_EQ(message_of([&] { store_.credentials("main"); }),
            "permission_denied: 需要 youtube.force-ssl 权限，请重新授权；旧上传 scope 不足");
}

TEST_F(AuthStoreTest, TwoProcessesRefreshOnce) {
  // Both child processes start from expired credentials. The server sees one token call, yet both
  // end with the same, latest token, so one process used the token the other had stored.
  write("main", record(google_.issue_credentials("alice", -10)));
  const auto tokens = vu::testing::race_children(2, [&] {
    net::HttpClient http(env_);
    AuthStore store(home_);
    auto creds = store.credentials("main");
    creds.before_request(http);
    return creds.access_token();
  });
  ASSERT_TRUE(tokens[0] && tokens[1]) << "a process failed";
  EXPECT_EQ(google_.token_calls(), 1);
  EXPECT_FALSE(tokens[0]->empty());
  EXPECT_EQ(*tokens[0], *tokens[1]);
  EXPECT_EQ(files::read_json(store_.path("main"))["credentials"]["token"], google_.access_tokens().back());
}

}  // namespace
}  // namespace vu::auth
