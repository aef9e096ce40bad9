/*
 * Tests the quota ledger: it counts only recognised YouTube API requests, sums them into buckets
 * for the current Pacific day, and reports a summary whose fields come in a fixed order. A fake
 * clock set to a Pacific morning drives the ledger, while a task store opened on the same home
 * directory counts the api_usage rows directly. One test checks that ledgers built per request by
 * short-lived processes lose no write of a long-running one.
 */
#include "youtube/quota_ledger.h"

#include <date/tz.h>
#include <gtest/gtest.h>

#include "errors/errors.h"
#include "store/shared_database.h"
#include "store/task_store.h"
#include "support/test_support.h"

namespace vu::youtube {
namespace {

using text::Json;
namespace fs = std::filesystem;

// Turns a Pacific wall-clock time into seconds since the epoch; choose::earliest takes the first
// instant when a wall time occurs twice at the autumn change. For example, 2026-12-16 09:00 is
// winter time (UTC−8), so it becomes 17:00 UTC.
double pacific(int y, unsigned m, unsigned d, int hh, int mm) {
  const date::local_seconds wall = date::local_days{date::year{y} / date::month{m} / date::day{d}} +
                                   std::chrono::hours{hh} + std::chrono::minutes{mm};
  return static_cast<double>(
      date::locate_zone("America/Los_Angeles")->to_sys(wall, date::choose::earliest).time_since_epoch().count());
}

// A long-running process builds a ledger for every adapter (and the web
// process for every state request) while other processes come and go.
TEST(LedgerDatabase, ALedgerPerRequestLosesNoWriteOfTheLongRunningProcess) {
  vu::testing::TempDir tmp;
  // Each call builds a fresh ledger on the given home and records one request, as a process that
  // comes and goes would.
  store::testing_support::expect_no_write_lost(tmp / "home", 150, [](const fs::path& home) {
    QuotaLedger ledger(home);
    ledger.record_request("main", "GET", "https://www.googleapis.com/youtube/v3/channels?part=id");
  });
}

class LedgerTest : public ::testing::Test {
 protected:
  // The clock starts at 09:00 Pacific, which is 17:00 UTC, so the coverage row written when the
  // ledger is built gives the tracked_since value checked later.
  LedgerTest() : clock_(pacific(2026, 12, 16, 9, 0)), ledger_(fs::path(tmp_.path()) / "home", clock_) {}
  long long used(const Json& summary, const std::string& bucket) {
    for (const auto& b : summary["buckets"])
      if (b["id"] == bucket) return b["used"].get<long long>();
    // -1 marks a bucket id missing from the summary, which is distinct from a real count of zero.
    return -1;
  }
  // Reads the row count through its own store on the same home, so it sees only what the ledger
  // has committed.
  long long rows() {
    store::TaskStore store(fs::path(tmp_.path()) / "home");
    return store.transact([](store::Connection& db) { return db.query_one("SELECT COUNT(*) AS n FROM api_usage")["n"]; })
        .get<long long>();
  }

  vu::testing::TempDir tmp_;
  vu::testing::FakeClock clock_;
  QuotaLedger ledger_;
};

TEST_F(LedgerTest, ClassifiesOnlyKnownApiRequests) {
  const std::pair<std::pair<const char*, const char*>, bool> cases[] = {
      {{"POST", "https://www.googleapis.com/upload/youtube/v3/videos?uploadType=resumable&part=snippet"}, true},
      {{"post", "https://youtube.googleapis.com/youtube/v3/videos"}, true},
      {{"GET", "https://www.googleapis.com:443/youtube/v3/channels?mine=true"}, true},
      {{"PUT", "https://www.googleapis.com/upload/youtube/v3/videos?upload_id=abc"}, false},  // session
      {{"PUT", "https://uploads.example.com/youtube/v3/videos"}, false},
      {{"GET", "http://www.googleapis.com/youtube/v3/channels"}, false},
      {{"GET", "https://www.googleapis.com:8443/youtube/v3/channels"}, false},
      {{"GET", "https://user:pw@www.googleapis.com/youtube/v3/channels"}, false},
      {{"GET", "https://www.googleapis.com/youtube/v3/channels/extra"}, false},
      {{"DELETE", "https://www.googleapis.com/youtube/v3/videos"}, false},
      {{"GET", "not a url"}, false},
  };
  long long expected = 0;
  // The row count is checked after every case, so a request counted wrongly is reported with its
  // own URL.
  for (const auto& [request, counted] : cases) {
    ledger_.record_request("main", request.first, request.second);
    expected += counted ? 1 : 0;
    EXPECT_EQ(rows(), expected) << request.second;
  }
}

TEST_F(LedgerTest, SummaryBucketsAndPacificDay) {
  const double morning = pacific(2026, 12, 16, 9, 0);
  ledger_.record_request("main", "POST", "https://www.googleapis.com/upload/youtube/v3/thumbnails/set", morning);
  ledger_.record_request("main", "POST", "https://www.googleapis.com/youtube/v3/playlistItems", morning);
  ledger_.record_request("alt", "POST", "https://www.googleapis.com/upload/youtube/v3/captions", morning);
  for (int i = 0; i < 101; ++i)
    ledger_.record_request("main", "POST", "https://www.googleapis.com/upload/youtube/v3/videos", morning);

  const double late = pacific(2026, 12, 16, 23, 59);
  const Json all = ledger_.summary(std::nullopt, late);
  EXPECT_EQ(used(all, "other"), 500);
  EXPECT_EQ(used(all, "uploads"), 101);
  // Bucket 0 is uploads, where 101 requests exceed the reference, so the estimate is clamped at 0;
  // bucket 2 shows 10000 − 500 = 9500.
  EXPECT_EQ(all["buckets"][0]["remaining_estimate"], 0);  // never below zero
  EXPECT_EQ(all["buckets"][2]["remaining_estimate"], 9500);
  EXPECT_EQ(used(ledger_.summary(std::string("main"), late), "other"), 100);
  // 23:59 Pacific on the 16th is 07:59 UTC on the 17th. The Pacific day began at 08:00 UTC on the
  // 16th and resets 24 hours later.
  EXPECT_EQ(all["period_start"], "2026-12-16T08:00:00+00:00");
  EXPECT_EQ(all["resets_at"], "2026-12-17T08:00:00+00:00");
  EXPECT_EQ(all["as_of"], "2026-12-17T07:59:00+00:00");
  EXPECT_EQ(all["tracked_since"], "2026-12-16T17:00:00+00:00");

  std::vector<std::string> keys;
  for (const auto& item : all.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"source", "as_of", "period_start", "resets_at", "tracked_since",
                                            "reference_date", "quota_url", "console_url", "buckets", "warnings"}));
  EXPECT_EQ(all["source"], "local_estimate");
  EXPECT_EQ(all["warnings"].size(), 5u);
  EXPECT_EQ(all["buckets"][1], (Json{{"id", "search"}, {"label", "搜索请求（参考）"}, {"used", 0},
                                     {"reference_limit", 100}, {"remaining_estimate", 100}}));

  // One minute later a new Pacific day begins.
  const Json next = ledger_.summary(std::nullopt, pacific(2026, 12, 17, 0, 0));
  // At Pacific midnight the period moves to the 17th, so the records from the 16th no longer
  // count.
  EXPECT_EQ(used(next, "other"), 0);
  EXPECT_EQ(next["period_start"], "2026-12-17T08:00:00+00:00");

  // A time string with an offset is accepted and shown in UTC; one without an offset is refused
  // below.
  EXPECT_EQ(ledger_.summary(std::nullopt, std::string("2026-12-16T23:59:00-08:00"))["as_of"],
            "2026-12-17T07:59:00+00:00");
  try {
    ledger_.summary(std::nullopt, std::string("2026-12-16T23:59:00"));
    FAIL();
  } catch (const errors::LocalError& e) {
    EXPECT_STREQ(e.what(), "用量时间必须包含时区");
  }
  // A fractional second appears in as_of with six digits.
  EXPECT_EQ(ledger_.summary(std::nullopt, late + 0.25)["as_of"], "2026-12-17T07:59:00.250000+00:00");
}

TEST_F(LedgerTest, CoverageRowIsWrittenOnce) {
  // An hour later, a second ledger on the same home still reports the first ledger's start, so the
  // coverage row is not written again.
  clock_.advance(3600);
  QuotaLedger again(fs::path(tmp_.path()) / "home", clock_);
  EXPECT_EQ(again.summary()["tracked_since"], "2026-12-16T17:00:00+00:00");
}

}  // namespace
}  // namespace vu::youtube
