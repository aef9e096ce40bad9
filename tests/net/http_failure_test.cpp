/*
 * Tests classify_http and retry_after_seconds. classify wraps classify_http and turns what it
 * throws into an Outcome of code, message, retry delay and quota scope, with an empty code when
 * nothing is thrown. A table test then checks that statuses and error reasons map to error kinds
 * by rules applied in a fixed order. Further tests pin the messages users see, the subtype
 * relations that handlers catch by, and the parsing of Retry-After values as integers or HTTP
 * dates against a fixed clock.
 */
#include "net/http_failure.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "errors/errors.h"

namespace vu::net {
namespace {

using errors::QuotaScope;
using text::Json;

// The body's own code is always 403 and every entry carries the same "remote text". Only the
// reasons vary from body to body.
Json error_body(std::initializer_list<const char*> reasons) {
  Json errors_list = Json::array();
  for (const char* r : reasons) errors_list.push_back({{"reason", r}, {"message", "remote text"}});
  return {{"error", {{"code", 403}, {"message", "remote text"}, {"errors", errors_list}}}};
}

struct Outcome {
  std::string code;  // "" when nothing was thrown
  std::string message;
  // -1 means no delay was carried. The table compares delays only where it expects one of 0 or
  // more.
  double retry_after = -1;
  std::optional<QuotaScope> scope;
};

// The catch order matters. A quota error is also caught as a TemporaryFailure (see
// MessagesAreTheSystemsOwn), so QuotaWait has to be caught first to keep its scope. An absent body
// is passed on as nullptr.
Outcome classify(int status, const std::optional<Json>& body, long long retry_after = 0) {
  try {
    classify_http(status, body ? &*body : nullptr, retry_after);
    return {};
  } catch (const errors::QuotaWait& e) {
    return {std::string(e.code()), e.message(), e.retry_after(), e.scope()};
  } catch (const errors::TemporaryFailure& e) {
    return {std::string(e.code()), e.message(), e.retry_after(), std::nullopt};
  } catch (const errors::UplinkerError& e) {
    return {std::string(e.code()), e.message(), -1, std::nullopt};
  }
}

TEST(ClassifyHttp, RulesApplyInOrder) {
  struct Case {
    int status;
    std::optional<Json> body;
    long long retry_after;
    std::string code;
    double expected_retry;
    std::optional<QuotaScope> scope;
  };
  // Rows to note: a 2xx status succeeds even with a quota body. A quota reason waits at least 3600
  // s: a header of 7200 raises the wait, but 10 does not lower it. uploadLimitExceeded makes the
  // scope channel even when quotaExceeded is also listed. Rate-limit reasons, 5xx, 408 and a bare
  // 429 are temporary failures that carry the header delay as given.
  const std::vector<Case> cases = {
      {200, std::nullopt, 0, "", -1, std::nullopt},
      {204, std::nullopt, 0, "", -1, std::nullopt},
      {299, error_body({"quotaExceeded"}), 0, "", -1, std::nullopt},
      {401, error_body({"quotaExceeded"}), 0, "auth_required", -1, std::nullopt},
      {403, error_body({"quotaExceeded"}), 0, "quota_wait", 3600, QuotaScope::project},
      {403, error_body({"quotaExceeded"}), 7200, "quota_wait", 7200, QuotaScope::project},
      {429, error_body({"dailyLimitExceeded"}), 10, "quota_wait", 3600, QuotaScope::project},
      {400, error_body({"uploadLimitExceeded", "quotaExceeded"}), 0, "quota_wait", 3600, QuotaScope::channel},
      {400, error_body({"userRateLimitExceeded"}), 0, "temporary_failure", 0, std::nullopt},
      {403, error_body({"rateLimitExceeded"}), 5, "temporary_failure", 5, std::nullopt},
      {503, std::nullopt, 120, "temporary_failure", 120, std::nullopt},
      {500, std::nullopt, 0, "temporary_failure", 0, std::nullopt},
      {408, std::nullopt, 0, "temporary_failure", 0, std::nullopt},
      {429, std::nullopt, 0, "temporary_failure", 0, std::nullopt},
      {403, error_body({"forbidden"}), 0, "permission_denied", -1, std::nullopt},
      {404, error_body({"videoNotFound"}), 0, "invalid_input", -1, std::nullopt},
      {302, std::nullopt, 0, "invalid_input", -1, std::nullopt},
      // Reasons only count from objects inside an `error` object.
      {403, Json{{"error", "quotaExceeded"}}, 0, "permission_denied", -1, std::nullopt},
      {403, Json{{"error", {{"errors", {"quotaExceeded"}}}}}, 0, "permission_denied", -1, std::nullopt},
      {403, Json::array({"quotaExceeded"}), 0, "permission_denied", -1, std::nullopt},
  };
  // Labels each row with its status and body, so a failing row can be found.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + (c.body ? c.body->dump() : "no body"));
    auto out = classify(c.status, c.body, c.retry_after);
    EXPECT_EQ(out.code, c.code);
    // Rows that expect no delay skip this comparison.
    if (c.expected_retry >= 0) {
      EXPECT_EQ(out.retry_after, c.expected_retry);
    }
    EXPECT_EQ(out.scope, c.scope);
  }
}

// The remote "remote text" never reaches the user. Each outcome has its own fixed message.
TEST(ClassifyHttp, MessagesAreTheSystemsOwn) {
  EXPECT_EQ(classify(302, std::nullopt).message, "YouTube 拒绝请求（HTTP 302），请核对任务参数");
  EXPECT_EQ(classify(401, std::nullopt).message, "授权不可用，请运行 youtube-auth login 重新授权");
  EXPECT_EQ(classify(403, error_body({"quotaExceeded"})).message, "额度或频道上传上限已到，暂停后再试");
  EXPECT_EQ(classify(503, std::nullopt).message, "YouTube 暂时不可用或限流");
  EXPECT_EQ(classify(403, error_body({"x"})).message,
            "权限不足、频道功能未启用或 API 配置受限；请检查 Google Cloud 与频道设置");
  // ChannelMismatch-style handlers rely on subtype relations.
  EXPECT_THROW(classify_http(403, nullptr), errors::PermissionDenied);
  const Json quota = error_body({"quotaExceeded"});
  // A 403 with a quota reason must still be catchable as a TemporaryFailure.
  EXPECT_THROW(classify_http(403, &quota), errors::TemporaryFailure);
}

TEST(RetryAfterSeconds, IntegersDatesAndJunk) {
  // 2026-12-16T12:00:00Z
  const double now = 1797422400;
  struct Case {
    std::optional<std::string> value;
    long long expected;
  };
  // Integers may have spaces, a plus sign, underscores or non-ASCII digits, and negatives become
  // 0. Dates count the seconds until that moment under GMT, a numeric offset or a named zone,
  // giving 90 for 12:01:30 UTC. Past dates, a -0000 or missing zone, an unknown zone and
  // impossible dates all give 0.
  const std::vector<Case> cases = {
      {"120", 120},
      {"  42 ", 42},
      {"+7", 7},
      {"-5", 0},
      {"1_000", 1000},
      {"\xd9\xa3", 3},  // ARABIC-INDIC DIGIT THREE
      {"soon", 0},
      {"", 0},
      {std::nullopt, 0},
      {"Wed, 16 Dec 2026 12:01:30 GMT", 90},
      {"16 Dec 2026 12:01:30 +0000", 90},
      {"Wed, 16 Dec 2026 07:01:30 -0500", 90},
      {"Wed, 16 Dec 2026 04:01:30 PST", 90},
      {"Wed, 16 Dec 2026 11:00:00 GMT", 0},
      {"Wed, 16 Dec 2026 12:01:30 -0000", 0},  // no usable zone
      {"Wed, 16 Dec 2026 12:01:30", 0},        // no zone at all
      {"Wed, 16 Dec 2026 12:01:30 XYZ", 0},
      {"Wed, 31 Feb 2026 12:01:30 GMT", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<absent>"));
    EXPECT_EQ(retry_after_seconds(c.value ? std::optional<std::string_view>(*c.value) : std::nullopt, now),
              c.expected);
  }
  // Half a second later the 90 s gap is 89.5, which is rounded down to 89.
  EXPECT_EQ(retry_after_seconds(std::optional<std::string_view>("Wed, 16 Dec 2026 12:01:30 GMT"), now + 0.5), 89);
  // The numeric overload passes positive seconds through and clamps negatives to 0.
  EXPECT_EQ(retry_after_seconds(300), 300);
  EXPECT_EQ(retry_after_seconds(-1), 0);
}

}  // namespace
}  // namespace vu::net
