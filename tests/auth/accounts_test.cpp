/*
 * Tests Accounts login and status against a fake Google server, with a thread that follows the
 * consent link in place of a browser. The fixture registers one user for each channel shape: one
 * channel, a second single-channel user, no channel, and two channels. Each test checks the exact
 * error message of a refused operation. It also checks that refused logins create no token file
 * and leave an existing one unchanged.
 */
#include "auth/accounts.h"

#include <gtest/gtest.h>

#include <thread>

#include "errors/errors.h"
#include "support/consent.h"
#include "support/fake_google_test.h"

namespace vu::auth {
namespace {

using text::Json;
using vu::testing::message_of;
namespace fs = std::filesystem;

class AccountsTest : public vu::testing::FakeGoogleTest {
 protected:
  AccountsTest() {
    google_.add_user("alice", {{"UCalice", "Alice"}});
    google_.add_user("bob", {{"UCbob", "Bob"}});
    google_.add_user("nochannel", {});
    google_.add_user("brand", {{"UCb1", "One"}, {"UCb2", "Two"}});
    google_.write_client_secret(home_);
    google_.start();
  }
  ~AccountsTest() override {
    // Each announce may start a thread, so they are joined here; destroying a std::thread that is
    // still joinable would call std::terminate.
    for (auto& t : browsers_) t.join();
  }

  // An Accounts object whose "browser" follows the consent in a thread.
  Accounts accounts(std::chrono::milliseconds wait = std::chrono::seconds(20), bool follow = true) {
    LoginOptions options;
    options.wait = wait;
    options.announce = [this, follow](const std::string& text) {
      announced_ = text;
      const std::string url = text.substr(text.find("https://"));
      if (follow) browsers_.emplace_back([this, url] { consent_status_ = vu::testing::follow_consent(url, env_); });
    };
    return Accounts(home_, http_, platform::system_clock(), env_, options);
  }
  std::string token_file() { return vu::testing::read_file(home_ / "tokens/youtube_main.json"); }

  std::vector<std::thread> browsers_;
  std::string announced_;
  int consent_status_ = 0;
};

TEST_F(AccountsTest, FirstLoginBindsAndLaterLoginsKeepTheChannel) {
  const Json first = accounts().login("main", std::nullopt, false);
  EXPECT_EQ(first, (Json{{"account", "main"}, {"channel_id", "UCalice"}, {"channel_title", "Alice"}, {"authorized", true}}));
  EXPECT_TRUE(announced_.starts_with("请在浏览器完成授权：https://accounts.google.com/o/oauth2/auth?"));
  EXPECT_NE(announced_.find("access_type=offline"), std::string::npos);
  EXPECT_NE(announced_.find("prompt=consent"), std::string::npos);
  EXPECT_NE(announced_.find("code_challenge_method=S256"), std::string::npos);
  // The threads are joined first so that consent_status_ holds its final value before it is read.
  for (auto& t : browsers_) t.join();
  browsers_.clear();
  EXPECT_EQ(consent_status_, 200);

  const std::string bound = token_file();
  google_.consent_as("bob");
  EXPECT_EQ(message_of([&] { accounts().login("main", std::nullopt, false); }),
            "channel_mismatch: 实际授权频道与目标频道不同；原凭据未更改");
  EXPECT_EQ(token_file(), bound);
  const int calls = google_.requests("GET /o/oauth2/auth");
  // Here a --channel-id that clashes with the stored binding is refused from the record alone. In
  // the previous case the mismatch was found only after consent.
  EXPECT_EQ(message_of([&] { accounts().login("main", std::string("UCbob"), false); }),
            "channel_mismatch: --channel-id 与已绑定频道不符，请使用新的账号别名");
  EXPECT_EQ(google_.requests("GET /o/oauth2/auth"), calls);  // refused before any browser step

  google_.consent_as("alice");
  EXPECT_EQ(accounts().login("main", std::string("UCalice"), false)["authorized"], true);
  EXPECT_NE(token_file(), bound);  // a new revision and tokens

  const auto status = accounts().status("main");
  EXPECT_EQ(status, (Json{{"account", "main"}, {"authorized", true}, {"channel_id", "UCalice"}, {"channel_title", "Alice"}}));
}

TEST_F(AccountsTest, RefusalsWriteNothing) {
  // Both a user with no channel and one with two channels are refused, because login needs exactly
  // one channel.
  google_.consent_as("nochannel");
  EXPECT_EQ(message_of([&] { accounts().login("main", std::nullopt, false); }),
            "permission_denied: 需要一个明确的 YouTube 频道；请检查该 Google/品牌账号的频道选择");
  google_.consent_as("brand");
  EXPECT_EQ(message_of([&] { accounts().login("main", std::nullopt, false); }),
            "permission_denied: 需要一个明确的 YouTube 频道；请检查该 Google/品牌账号的频道选择");
  google_.consent_as("alice");
  google_.refuse_consent(true);
  EXPECT_EQ(message_of([&] { accounts().login("main", std::nullopt, false); }),
            "auth_required: OAuth 被拒绝或授权范围不完整，请重新运行 login");
  google_.refuse_consent(false);
  google_.grant_scope(false);
  EXPECT_EQ(message_of([&] { accounts().login("main", std::nullopt, false); }),
            "auth_required: OAuth 被拒绝或授权范围不完整，请重新运行 login");
  google_.grant_scope(true);
  // A 300 ms wait with no thread following the link ends in the timeout message.
  EXPECT_EQ(message_of([&] { accounts(std::chrono::milliseconds(300), false).login("main", std::nullopt, false); }),
            "auth_required: 等待本机浏览器授权超时，请重新运行 login");
  // The consenting user does not own the requested channel, so a fresh alias is refused as a
  // mismatch too.
  EXPECT_EQ(message_of([&] { accounts().login("other", std::string("UCbob"), false); }),
            "channel_mismatch: 实际授权频道与目标频道不同；原凭据未更改");
  // No refusal above left a token file for either alias.
  EXPECT_FALSE(fs::exists(home_ / "tokens/youtube_main.json"));
  EXPECT_FALSE(fs::exists(home_ / "tokens/youtube_other.json"));
}

TEST_F(AccountsTest, ClientFileRules) {
  // Three client-file cases follow: a missing file, a file keyed web instead of installed, and an
  // installed entry whose token endpoint was changed. The last two get the same message.
  fs::remove(home_ / "client_secret.json");
  EXPECT_EQ(message_of([&] { accounts().login("main", std::nullopt, false); }),
            "invalid_input: 请在 VU_HOME/client_secret.json 放置 Google 桌面应用 OAuth 客户端文件");
  files::atomic_json(home_ / "client_secret.json", {{"web", google_.client_secret_json()["installed"]}});
  EXPECT_EQ(message_of([&] { accounts().login("main", std::nullopt, false); }),
            "invalid_input: 需要 Google 官方 Desktop app OAuth 客户端配置");
  Json tampered = google_.client_secret_json();
  tampered["installed"]["token_uri"] = "https://evil.example/token";
  files::atomic_json(home_ / "client_secret.json", tampered);
  EXPECT_EQ(message_of([&] { accounts().login("main", std::nullopt, false); }),
            "invalid_input: 需要 Google 官方 Desktop app OAuth 客户端配置");
}

TEST_F(AccountsTest, StatusNoticesAChannelThatMovedAway) {
  accounts().login("main", std::nullopt, false);
  // Re-registering the user with another channel makes the live channel differ from the stored
  // binding, and status must notice this.
  google_.add_user("alice", {{"UCelsewhere", "Moved"}});
  EXPECT_EQ(message_of([&] { accounts().status("main"); }), "channel_mismatch: 实际频道与已绑定频道不同，请重新授权");
  EXPECT_EQ(message_of([&] { accounts().status("ghost"); }), "auth_required: 账号 ghost 尚未授权，请运行 youtube-auth login");
}

}  // namespace
}  // namespace vu::auth
