/*
 * Keeps an SQLite table of YouTube API requests made by this installation and sums it into
 * per-bucket estimates for the current Pacific day. record_request matches a request's verb and
 * path against a fixed table of known methods and inserts one row with that method's unit cost.
 * summary adds up the costs per bucket from Pacific midnight to now and sets them beside reference
 * limits. The constructor creates the schema and stamps the coverage row, whose time is reported
 * as tracked_since.
 */
#include "youtube/quota_ledger.h"


#include <array>

#include "errors/errors.h"
#include "files/private_files.h"
#include "net/url.h"
#include "platform/time_zone.h"
#include "store/database.h"
#include "store/database_file.h"
#include "text/iso_time.h"

namespace vu::youtube {

using store::Connection;
using text::Json;

namespace {

// One recognized request: the HTTP verb and URL path to match, the method name and bucket written
// to the row, and the cost added per request.
struct MethodRow {
  const char* http;
  const char* path;
  const char* method;
  const char* bucket;
  int cost;
};

// Upload and thumbnail endpoints appear under both the /upload and the plain prefix, so either
// address form is counted. A path must match exactly.
constexpr std::array<MethodRow, 13> kMethods{{
    {"POST", "/upload/youtube/v3/videos", "videos.insert", "uploads", 1},
    {"POST", "/youtube/v3/videos", "videos.insert", "uploads", 1},
    {"GET", "/youtube/v3/search", "search.list", "search", 1},
    {"GET", "/youtube/v3/channels", "channels.list", "other", 1},
    {"GET", "/youtube/v3/videos", "videos.list", "other", 1},
    {"PUT", "/youtube/v3/videos", "videos.update", "other", 50},
    {"POST", "/upload/youtube/v3/thumbnails/set", "thumbnails.set", "other", 50},
    {"POST", "/youtube/v3/thumbnails/set", "thumbnails.set", "other", 50},
    {"GET", "/youtube/v3/playlistItems", "playlistItems.list", "other", 1},
    {"POST", "/youtube/v3/playlistItems", "playlistItems.insert", "other", 50},
    {"GET", "/youtube/v3/playlists", "playlists.list", "other", 1},
    {"POST", "/upload/youtube/v3/captions", "captions.insert", "other", 400},
    {"GET", "/youtube/v3/captions", "captions.list", "other", 50},
}};

// The limit is a reference figure shown beside usage; here it only feeds remaining_estimate.
struct Bucket {
  const char* id;
  const char* label;
  long long limit;
};
constexpr std::array<Bucket, 3> kBuckets{{
    {"uploads", "上传请求（参考）", 100},
    {"search", "搜索请求（参考）", 100},
    {"other", "其他 API 单位（参考）", 10000},
}};

constexpr const char* kWarnings[] = {
    "仅估算本机此上传器观察到的 API 请求（含失败尝试）；不代表 Google 实际剩余额度。",
    "参考值为项目默认值；实际项目额度由 Google 决定，请在官方控制台核对。",
    "其他客户端、OAuth 授权流程及启用跟踪前的用量未计入；网页手动上传数量未知。",
    "频道每日上传上限未知；账号筛选仅是本地用量明细，不代表独立项目额度。",
    "按太平洋时间午夜切换统计日；网络尝试可能未到达 Google，估算可能偏高。",
};

// Formats epoch seconds as a time with a UTC offset; every timestamp in the summary goes through
// it.
std::string iso(double seconds) { return text::format_utc_offset(text::from_epoch_seconds(seconds)); }

}  // namespace

QuotaLedger::QuotaLedger(std::filesystem::path home, const platform::Clock& clock) : clock_(clock) {
  // The directory is made private before the database file inside it is opened.
  files::private_dir(home);
  db_ = store::checked_database(home / "uplinker.sqlite3");
  store::with_connection(db_, [&](Connection& db) {
    // WAL mode lets readers continue while another connection writes, which fits concurrent
    // recording from several processes.
    db.exec("PRAGMA journal_mode=WAL");
    // The write lock before the schema is read: a transaction that reads
    // first and writes later fails at once ("database is locked") when
    // another process commits in between, instead of waiting its turn.
    db.exec("BEGIN IMMEDIATE");
    db.exec(R"sql(
      CREATE TABLE IF NOT EXISTS api_usage (
        id INTEGER PRIMARY KEY,
        account TEXT NOT NULL,
        method TEXT NOT NULL,
        bucket TEXT NOT NULL,
        cost INTEGER NOT NULL,
        requested_at REAL NOT NULL
      );
      CREATE INDEX IF NOT EXISTS api_usage_period ON api_usage(requested_at, account);
      CREATE TABLE IF NOT EXISTS api_usage_coverage (
        id INTEGER PRIMARY KEY CHECK (id=1),
        started_at REAL NOT NULL
      );
    )sql");
    // INSERT OR IGNORE keeps the first stamp: the CHECK pins the row to id 1, so later
    // constructions leave it untouched and tracked_since reports when tracking first began.
    db.execute("INSERT OR IGNORE INTO api_usage_coverage (id, started_at) VALUES (1, ?)", {clock_.now()});
  });
}

// Only https URLs to the two counted hosts are considered, with the port absent or 443 and no user
// info; anything else returns without a row. The verb is upper-cased in ASCII, so "post" matches
// "POST". The first table row with an equal verb and path is recorded, and an unmatched request
// records nothing.
void QuotaLedger::record_request(const std::string& account, const std::string& method, const std::string& url,
                                 std::optional<double> now) const {
  const auto parsed = net::ParsedUrl::parse(url);
  if (!parsed || parsed->scheme() != "https" || parsed->has_user_info()) return;
  if (parsed->host() != kApiHost && parsed->host() != kYouTubeApiHost) return;
  if (parsed->port() && *parsed->port() != 443) return;
  std::string upper = method;
  for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  for (const auto& row : kMethods) {
    if (upper != row.http || parsed->path() != row.path) continue;
    store::with_connection(db_, [&](Connection& db) {
      db.execute("INSERT INTO api_usage (account, method, bucket, cost, requested_at) VALUES (?, ?, ?, ?, ?)",
                 {account, row.method, row.bucket, row.cost, now.value_or(clock_.now())});
    });
    return;
  }
}

// Converts the zoned time to epoch seconds and delegates, so both overloads share the same day
// boundaries.
Json QuotaLedger::summary(const std::optional<std::string>& account, const std::string& iso_now) const {
  const auto parsed = text::parse_iso8601(iso_now);
  if (!parsed || !parsed->has_zone()) throw errors::LocalError("用量时间必须包含时区");
  return summary(account, text::to_epoch_seconds(parsed->utc()));
}

// The day is the America/Los_Angeles calendar date that holds the current time. Its start and
// reset are local midnight of that date and of the next, so a day spans 23 or 25 hours across a
// daylight-saving change.
Json QuotaLedger::summary(const std::optional<std::string>& account, std::optional<double> now) const {
  const double current = now.value_or(clock_.now());
  const auto* pacific = platform::find_zone("America/Los_Angeles");
  if (pacific == nullptr) throw errors::LocalError("the time-zone database has no America/Los_Angeles");
  const auto day = platform::local_date(*pacific, current);
  const double start = *platform::local_instant(*pacific, day, 0, false);
  const double reset = *platform::local_instant(*pacific, platform::add_days(day, 1), 0, false);

  Json buckets = Json::array();
  double tracked_since = 0;
  store::with_connection(db_, [&](Connection& db) {
    tracked_since = db.query_one("SELECT started_at FROM api_usage_coverage WHERE id = 1")["started_at"].get<double>();
    for (const auto& bucket : kBuckets) {
      // Each bucket sums costs from the day's start through the current time inclusive, so rows
      // later than a past `now` are left out. COALESCE turns an empty sum into 0.
      std::string sql = "SELECT COALESCE(SUM(cost), 0) AS used FROM api_usage WHERE bucket = ? "
                        "AND requested_at >= ? AND requested_at <= ?";
      std::vector<Json> params{bucket.id, start, current};
      if (account) {
        sql += " AND account = ?";
        params.push_back(*account);
      }
      const long long used = db.query_one(sql, params)["used"].get<long long>();
      Json entry = Json::object();
      entry["id"] = bucket.id;
      entry["label"] = bucket.label;
      entry["used"] = used;
      entry["reference_limit"] = bucket.limit;
      // Clamped at zero: a limit of 10000 with 10400 used gives 0, never a negative figure.
      entry["remaining_estimate"] = std::max(0LL, bucket.limit - used);
      buckets.push_back(std::move(entry));
    }
  });

  Json out = Json::object();
  out["source"] = "local_estimate";
  out["as_of"] = iso(current);
  out["period_start"] = iso(start);
  out["resets_at"] = iso(reset);
  out["tracked_since"] = iso(tracked_since);
  out["reference_date"] = kReferenceDate;
  out["quota_url"] = kQuotaUrl;
  out["console_url"] = kConsoleUrl;
  out["buckets"] = std::move(buckets);
  out["warnings"] = Json(std::vector<std::string>(std::begin(kWarnings), std::end(kWarnings)));
  return out;
}

}  // namespace vu::youtube
