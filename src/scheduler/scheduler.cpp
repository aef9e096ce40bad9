/*
 * Decides whether a due upload task may start now and, when it may not, moves its next attempt
 * (and usually its channel's waiting new starts) to a computed time. `admit` first runs cheap
 * checks through `read_one`: task state and due time, intake readiness, pauses and not_before,
 * held sessions, the authorization hold and the alias policy. The capacity steps then share one
 * immediate transaction over `starts`, `batch_members` and `completions`, which returns either
 * nothing (start recorded, admitted) or a delay that `defer_new_starts` applies once that
 * transaction has ended. `pause` writes the rows that `admit` and `pauses` read, and `stats`
 * reports over the same tables.
 */
#include "scheduler/scheduler.h"

#include <algorithm>
#include <optional>
#include <set>

#include "errors/errors.h"
#include "platform/time_zone.h"

namespace vu::scheduler {

using store::Connection;
using text::Json;

namespace {

using namespace admission;

// A policy problem is written to the event log again at most this often.
constexpr double kPolicyReportEvery = 3600;
// Smallest grace in seconds, however closely the slots are spaced.
constexpr long long kGraceFloor = 60;
// Grace used when the policy has no integer grace_minutes.
constexpr long long kDefaultGraceMinutes = 45;

// A task "holds" a session or a video id when the value is non-empty text.
constexpr const char* kWithoutSession = "COALESCE(t.session_uri, '') = '' AND COALESCE(t.video_id, '') = ''";

using rows::holds;
using rows::number_or;

// Parses by fixed positions: characters 0-1 are hours and 3-4 are minutes, so "09:30" gives 570.
int slot_minutes(const std::string& hh_mm) { return std::stoi(hh_mm.substr(0, 2)) * 60 + std::stoi(hh_mm.substr(3, 2)); }

// A policy without timezone falls back to a fixed default zone; an unknown name throws, so nothing
// is scheduled against a guessed zone.
const date::time_zone& zone_of(const Json& policy) {
  const auto* zone = platform::find_zone(policy.value("timezone", std::string("America/Los_Angeles")));
  if (zone == nullptr) throw errors::LocalError("unknown time zone in policy");
  return *zone;
}

// Upsert on task_id: a task keeps one starts row, and a new start overwrites its slot and time, so
// the slot and rolling counts see only its latest start.
void record_start(Connection& db, const Json& task, double slot, double now) {
  db.execute(
      "INSERT INTO starts (task_id, channel_id, slot, started_at) VALUES (?, ?, ?, ?) "
      "ON CONFLICT(task_id) DO UPDATE SET slot = excluded.slot, started_at = excluded.started_at",
      {task["id"], task["channel_id"], slot, now});
}

long long count(Connection& db, const std::string& sql, const std::vector<Json>& params) {
  return db.query_one(sql, params)["n"].get<long long>();
}

}  // namespace

Scheduler::Scheduler(const store::TaskStore& store, const config::ConfigStore& config, const platform::Clock& clock)
    : store_(store), config_(config), clock_(clock) {}

// Key "*" is matched by the IN (?, '*') of kPausedUntil, so one project row pauses every channel;
// MAX means a shorter pause never cuts an existing one short.
void Scheduler::pause(const std::string& channel_id, double until, const std::string& reason, PauseScope scope) const {
  const std::string key = scope == PauseScope::project ? "*" : channel_id;
  store_.transact([&](Connection& db) {
    db.execute(
        "INSERT INTO pauses (channel_id, until, reason) VALUES (?, ?, ?) "
        "ON CONFLICT(channel_id) DO UPDATE SET until = MAX(until, excluded.until), reason = excluded.reason",
        {key, until, reason});
  });
}

// With a reader the query runs straight on the caller's connection; otherwise each call opens its
// own transaction.
Json Scheduler::read_one(Connection* reader, const std::string& sql, const std::vector<Json>& params) const {
  if (reader != nullptr) return reader->query_one(sql, params);
  return store_.transact([&](Connection& db) { return db.query_one(sql, params); });
}

namespace {
// The channel's row and the project row are read together; with neither, MAX yields null and
// until_of turns it into 0.
constexpr const char* kPausedUntil = "SELECT MAX(until) AS until FROM pauses WHERE channel_id IN (?, '*')";
double until_of(const Json& row) { return row["until"].is_number() ? row["until"].get<double>() : 0.0; }
}  // namespace

double Scheduler::paused_until(const std::string& channel_id) const {
  return until_of(read_one(nullptr, kPausedUntil, {channel_id}));
}

// Admit and stats count the day as instants at or after the first value and before the second.
std::pair<double, double> Scheduler::day_window(const Json& policy, double now) const {
  const auto& zone = zone_of(policy);
  const auto today = platform::local_date(zone, now);
  return {*platform::local_instant(zone, today, 0, false),
          *platform::local_instant(zone, platform::add_days(today, 1), 0, false)};
}

// Example: slots 10:00 and 10:30 give gaps of 1800 s and 84600 s (wrapping to the next day);
// min(45*60, max(60, 1800-60)) = 1740, so the grace ends a minute before the next slot. Duplicate
// slots collapse in the set; without slots the gap stays 86400.
long long Scheduler::grace_seconds(const Json& policy) {
  std::set<long long> times;
  if (policy.contains("slots") && policy["slots"].is_array())
    for (const auto& slot : policy["slots"]) times.insert(slot_minutes(slot.get<std::string>()) * 60LL);
  long long smallest_gap = 86400;
  if (!times.empty()) {
    // Gap from the last slot of a day to the first of the next; a single slot gives 86400.
    smallest_gap = 86400 - *times.rbegin() + *times.begin();
    for (auto it = std::next(times.begin()); it != times.end(); ++it)
      smallest_gap = std::min(smallest_gap, *it - *std::prev(it));
  }
  const long long minutes =
      policy.contains("grace_minutes") && policy["grace_minutes"].is_number_integer()
          ? policy["grace_minutes"].get<long long>()
          : kDefaultGraceMinutes;
  // The grace is capped so it ends at least a minute before the next slot, yet never drops below
  // kGraceFloor.
  return std::min(minutes * 60, std::max(kGraceFloor, smallest_gap - 60));
}

// Scanning from yesterday finds a late slot whose grace runs past midnight. Example: slot 09:00
// with grace 2700 is kept at 09:30, but not at 09:45, since the test is strict. A missing local
// instant is skipped.
std::vector<double> Scheduler::slots(const Json& policy, double now) const {
  const auto& zone = zone_of(policy);
  const double grace = static_cast<double>(grace_seconds(policy));
  const auto today = platform::local_date(zone, now);
  std::set<double> kept;
  for (int offset = -1; offset <= 3; ++offset) {
    const auto day = platform::add_days(today, offset);
    for (const auto& slot : policy["slots"]) {
      const auto instant = platform::local_instant(zone, day, slot_minutes(slot.get<std::string>()), true);
      if (instant && *instant + grace > now) kept.insert(*instant);
    }
  }
  return {kept.begin(), kept.end()};
}

void Scheduler::defer(const std::string& task_id, double until) const {
  store_.update(task_id, {{"next_attempt", until}});
}

// Pushes the alias's other waiting new starts on the channel along with the task, except tasks
// holding a session or video id, tasks with a starts row, and tasks with a live reservation, so
// they are not admitted only to be deferred again. MAX never moves an attempt earlier; the second
// update covers the task even when the first filter excluded it.
void Scheduler::defer_new_starts(const Json& task, double until, double now) const {
  store_.transact([&](Connection& db) {
    db.execute("UPDATE targets SET next_attempt = MAX(next_attempt, ?) "
               "WHERE channel_id = ? AND account = ? AND state IN ('queued', 'retry', 'quota_wait') "
               "AND COALESCE(session_uri, '') = '' AND COALESCE(video_id, '') = '' "
               "AND id NOT IN (SELECT task_id FROM starts) "
               "AND id NOT IN (SELECT task_id FROM batch_members WHERE expires > ?)",
               {until, task["channel_id"], task["account"], now});
    db.execute("UPDATE targets SET next_attempt = MAX(next_attempt, ?) WHERE id = ?", {until, task["id"]});
  });
}

bool Scheduler::admit(const store::TaskRecord& input, bool respect_due, Connection* reader) const {
  const double now = clock_.now();
  const Json task = read_one(
      reader,
      "SELECT id, state, account, channel_id, next_attempt, not_before, intake_id, session_uri, video_id, priority, "
      "queue_order, created_at FROM targets WHERE id = ?",
      {input["id"]});
  if (task.is_null()) throw errors::InvalidInput("任务不存在");
  const std::string id = task["id"].get<std::string>();
  const auto& state = task["state"];
  // Other states are refused without any deferral.
  if (state != "retry" && state != "queued" && state != "uploading" && state != "quota_wait") return false;
  // With respect_due false a task is checked even if its next_attempt lies ahead.
  if (respect_due && number_or(task, "next_attempt", 0) > now) return false;

  // A missing intake row does not block; only these three intake states make the task wait.
  if (task["intake_id"].is_string()) {
    const Json intake = read_one(reader, "SELECT state FROM intakes WHERE id = ?", {task["intake_id"]});
    if (intake.is_object() &&
        (intake["state"] == "claiming" || intake["state"] == "rejected" || intake["state"] == "archiving")) {
      defer(id, now + kIntakeNotReady);
      return false;
    }
  }

  // The later of the two wins: not_before 100 and pause 500 at now 200 defer the task to 500.
  const double blocked =
      std::max(number_or(task, "not_before", 0), until_of(read_one(reader, kPausedUntil, {task["channel_id"]})));
  if (blocked > now) {
    defer(id, blocked);
    return false;
  }
  // Resumed uploads skip the authorization hold, the policy and every budget check, and write no
  // starts row.
  if (holds(task["session_uri"]) || holds(task["video_id"])) return true;

  // Any other task of the channel waiting for authorization holds this task's new start.
  const bool held = !read_one(reader,
                               "SELECT 1 AS held FROM targets WHERE channel_id = ? AND state = 'auth_required' "
                               "AND id <> ? LIMIT 1",
                               {task["channel_id"], id})
                          .is_null();
  if (held) {
    defer(id, now + kAuthorizationHold);
    return false;
  }

  const std::string account = task["account"].get<std::string>();
  const PolicyLookup lookup = policy_of(account);
  // A broken policy is reported at most hourly, and the channel's waiting new starts of the alias
  // wait kPolicyInvalid.
  if (lookup.problem) {
    report_policy_problem(account, *lookup.problem, now);
    defer_new_starts(task, now + kPolicyInvalid, now);
    return false;
  }
  // Without a policy the start is admitted at once but still recorded, so it counts toward the
  // rolling limit of any alias on the same channel that has a policy.
  if (lookup.policy.is_null()) {
    store_.transact([&](Connection& db) { record_start(db, task, now, now); });
    return true;
  }
  const Json& policy = lookup.policy;
  // Only a JSON true enables; false or any other value defers the task.
  if (policy.value("enabled", true) != true) {
    defer(id, now + kAliasDisabled);
    return false;
  }

  // Plain names, not a structured binding: the lambdas below capture them.
  const auto window = day_window(policy, now);
  const double day_start = window.first, day_end = window.second;
  const std::string mode = policy.value("mode", std::string("slots"));
  const double grace = static_cast<double>(grace_seconds(policy));
  const Json& channel = task["channel_id"];

  // Steps that count capacity and record a start share one immediate
  // transaction, so no other writer takes the same capacity in between.
  const std::optional<double> delay = store_.transact_immediate([&](Connection& db) -> std::optional<double> {
    const Json existing = db.query_one("SELECT slot, started_at FROM starts WHERE task_id = ?", {id});
    Json membership = db.query_one("SELECT slot, expires FROM batch_members WHERE task_id = ?", {id});
    // A start already charged inside the current window (today in daily mode, an open slot in
    // slots mode) is re-admitted without spending budget again.
    if (existing.is_object()) {
      const double slot = existing["slot"].get<double>(), started = existing["started_at"].get<double>();
      if (mode == "daily" ? (day_start <= started && started < day_end) : (slot <= now && now < slot + grace))
        return std::nullopt;
    }

    // Rolling limit over the other tasks' starts.
    const auto recent = db.query(
        "SELECT started_at FROM starts WHERE channel_id = ? AND task_id <> ? AND started_at > ? ORDER BY started_at",
        {channel, id, now - kRollingWindow});
    const std::size_t limit = static_cast<std::size_t>(policy.value("rolling_limit", 8));
    // Example: limit 8 and eight recent starts s0..s7 give index 0, so the next start waits until
    // s0 has left the window, leaving 7; the extra 0.01 s gets past the strict > in the query.
    if (recent.size() >= limit) {
      const double earliest = recent[recent.size() - limit]["started_at"].get<double>() + kRollingWindow +
                              kPastRollingWindow;
      if (mode == "daily") return earliest;
      // Never earlier than `earliest`: a slot still open then may have
      // begun before it, and deferring to that slot would re-admit and
      // re-defer the channel on every pass until `earliest`.
      const auto open_then = slots(policy, earliest);
      // In slots mode the start waits for the first slot still open at that instant, never earlier
      // than it.
      return open_then.empty() ? earliest : std::max(earliest, open_then.front());
    }

    // Daily mode counts today's completions plus active tasks that started today or hold a session
    // or video id.
    if (mode == "daily") {
      const long long completed = count(
          db, "SELECT COUNT(*) AS n FROM completions WHERE channel_id = ? AND completed_at >= ? AND completed_at < ?",
          {channel, day_start, day_end});
      const long long active = count(
          db,
          "SELECT COUNT(*) AS n FROM starts s JOIN targets t ON t.id = s.task_id WHERE s.channel_id = ? "
          "AND s.task_id <> ? AND t.state IN ('queued', 'uploading', 'retry', 'quota_wait') "
          "AND ((s.started_at >= ? AND s.started_at < ?) OR COALESCE(t.session_uri, '') <> '' "
          "OR COALESCE(t.video_id, '') <> '')",
          {channel, id, day_start, day_end});
      const long long target = policy.value("daily_target", 3);
      // Target 3: three completions wait for the next local midnight; two completions plus one
      // active task recheck in kDailyRecheck, since the active one may still fail.
      if (completed + active >= target) return completed >= target ? day_end : now + kDailyRecheck;
      // A daily start is charged to the local midnight of its day.
      record_start(db, task, day_start, now);
      return std::nullopt;
    }

    // Slots mode. A higher-ranked task takes over the place of the
    // lowest-ranked reservation that has not started.
    if (membership.is_null()) {
      const Json lowest = db.query_one(
          std::string("SELECT b.task_id, b.slot, b.expires, t.priority, t.queue_order FROM batch_members b "
                      "JOIN targets t ON t.id = b.task_id WHERE b.channel_id = ? AND b.expires > ? "
                      "AND t.state IN ('queued', 'retry', 'quota_wait') AND ") +
              kWithoutSession +
              " AND NOT EXISTS (SELECT 1 FROM starts s WHERE s.task_id = b.task_id AND s.slot = b.slot) "
              // A task that already used a place of a slot takes no second
              // place there: it could not start in it, and the displaced
              // task would lose its place for nothing.
              "AND b.slot <> ? "
              "ORDER BY t.priority ASC, t.queue_order DESC, t.created_at DESC LIMIT 1",
          {channel, now, existing.is_object() ? existing["slot"] : Json(-1.0)});
      if (lowest.is_object()) {
        const auto priority = task["priority"].get<long long>(), other_priority = lowest["priority"].get<long long>();
        // Ranks above on higher priority, or equal priority and an earlier queue_order; a full tie
        // displaces nothing.
        const bool ranks_above =
            priority > other_priority ||
            (priority == other_priority && task["queue_order"].get<double>() < lowest["queue_order"].get<double>());
        if (ranks_above) {
          // The task inherits the displaced reservation's slot and expiry, and the displaced task
          // drops back to ordinary waiting.
          db.execute("DELETE FROM batch_members WHERE task_id = ?", {lowest["task_id"]});
          db.execute("INSERT OR REPLACE INTO batch_members (task_id, channel_id, slot, expires) VALUES (?, ?, ?, ?)",
                     {id, channel, lowest["slot"], lowest["expires"]});
          membership = db.query_one("SELECT slot, expires FROM batch_members WHERE task_id = ?", {id});
        }
      }
    }
    // A reservation is used once: by a start charged to its slot. A start
    // of the task in some earlier window (step 10 already let one inside
    // the current window through) does not use it up.
    const bool started_in_reservation =
        membership.is_object() && existing.is_object() && existing["slot"] == membership["slot"];
    // An unused, unexpired reservation starts the task at once, charged to the reserved slot.
    if (membership.is_object() && !started_in_reservation && membership["expires"].get<double>() > now) {
      record_start(db, task, membership["slot"].get<double>(), now);
      return std::nullopt;
    }
    // Expired reservations are purged before counting capacity, so their places become free again.
    db.execute("DELETE FROM batch_members WHERE expires <= ?", {now});

    const auto& zone = zone_of(policy);
    // Slots are ascending: open slots with no room are skipped, and the first slot that lies ahead
    // becomes the wait.
    for (const double slot : slots(policy, now)) {
      if (slot > now) return slot;
      const Json counts = policy.value("slot_counts", Json::object());
      const std::string label = platform::local_hh_mm(zone, slot);
      // Capacity comes from slot_counts under the slot's local HH:MM label, defaulting to 1.
      const long long capacity = counts.is_object() && counts.contains(label) ? counts[label].get<long long>() : 1;
      const long long used =
          count(db, "SELECT COUNT(*) AS n FROM starts WHERE channel_id = ? AND slot = ?", {channel, slot});
      const long long reserved = count(
          db,
          "SELECT COUNT(*) AS n FROM batch_members b WHERE b.channel_id = ? AND b.slot = ? "
          "AND NOT EXISTS (SELECT 1 FROM starts s WHERE s.task_id = b.task_id AND s.slot = b.slot)",
          {channel, slot});
      // Example: capacity 3 with 1 start and 1 pending reservation leaves 1 place, taken by this
      // task alone, with LIMIT 0 for companions.
      const long long available = capacity - used - reserved;
      if (available <= 0) continue;

      // The rest of the free places go to the channel's due waiting new starts without a
      // reservation, in queue order; they are reserved to this slot and start later through the
      // reservation branch.
      std::vector<Json> members{task["id"]};
      for (const auto& row : db.query(std::string("SELECT t.id FROM targets t WHERE t.channel_id = ? AND t.id <> ? "
                                                  "AND t.state IN ('queued', 'retry', 'quota_wait') AND ") +
                                          kWithoutSession +
                                          " AND t.not_before <= ? AND t.next_attempt <= ? "
                                          "AND NOT EXISTS (SELECT 1 FROM batch_members b WHERE b.task_id = t.id) "
                                          "ORDER BY t.priority DESC, t.queue_order ASC, t.created_at ASC, t.id ASC "
                                          "LIMIT ?",
                                      {channel, id, now, now, available - 1}))
        members.push_back(row["id"]);
      for (const auto& member : members)
        db.execute("INSERT OR REPLACE INTO batch_members (task_id, channel_id, slot, expires) VALUES (?, ?, ?, ?)",
                   {member, channel, slot, slot + kReservationLifetime});
      record_start(db, task, slot, now);
      return std::nullopt;
    }
    // No scanned slot had room or lay ahead.
    return now + kNoSlotFound;
  });

  if (!delay) return true;
  // The deferral is at least kLeastDeferral ahead, so a delay equal to now still moves the task.
  defer_new_starts(task, std::max(now + kLeastDeferral, *delay), now);
  return false;
}

// A channels section that is missing or not an object is a problem for every alias; an alias
// absent from it gets a null policy and no problem; a failed validation yields its message.
Scheduler::PolicyLookup Scheduler::policy_of(const std::string& account) const {
  const Json config = config_.get();
  PolicyLookup out;
  const auto channels = config.find("channels");
  if (channels == config.end() || !channels->is_object()) {
    out.problem = "频道和监控配置格式无效";
    return out;
  }
  const auto found = channels->find(account);
  if (found == channels->end()) return out;
  try {
    out.policy = config::validated_policy(*found);
  } catch (const errors::InvalidInput& e) {
    out.problem = e.message();
  }
  return out;
}

// Dedupes on the exact stored detail text: a different message for the same alias is logged at
// once.
void Scheduler::report_policy_problem(const std::string& account, const std::string& message, double now) const {
  const Json detail = {{"account", account}, {"message", message}};
  const std::string text = text::to_stored_text(detail);
  const Json last = store_.transact([&](Connection& db) {
    return db.query_one("SELECT created_at FROM events WHERE kind = 'policy_invalid' AND detail = ? "
                        "ORDER BY id DESC LIMIT 1",
                        {text});
  });
  if (last.is_object() && now - last["created_at"].get<double>() < kPolicyReportEvery) return;
  store_.event("policy_invalid", std::nullopt, detail);
}

// Each account costs its own transaction; rolling_started counts every start on the channel,
// including other aliases' starts.
std::vector<Json> Scheduler::stats(const std::vector<Json>& accounts) const {
  const double now = clock_.now();
  std::vector<Json> out;
  for (const auto& entry : accounts) {
    if (!entry.is_object() || !entry.contains("account") || !entry["account"].is_string() ||
        !entry.contains("channel_id") || !entry["channel_id"].is_string())
      continue;
    const std::string account = entry["account"].get<std::string>();
    const PolicyLookup lookup = policy_of(account);
    Json row = Json::object();
    row["account"] = account;
    row["channel_id"] = entry["channel_id"];
    if (lookup.problem) {
      row["error"] = "policy_invalid";
      row["message"] = *lookup.problem;
      out.push_back(std::move(row));
      continue;
    }
    if (lookup.policy.is_null()) continue;
    const Json& policy = lookup.policy;
    const auto window = day_window(policy, now);
    const double start = window.first, end = window.second;
    store_.transact([&](Connection& db) {
      row["today_completed"] = count(
          db, "SELECT COUNT(*) AS n FROM completions WHERE channel_id = ? AND completed_at >= ? AND completed_at < ?",
          {entry["channel_id"], start, end});
      row["timezone"] = policy["timezone"];
      row["daily_target"] = policy.value("daily_target", Json(3));
      row["mode"] = policy.value("mode", Json("slots"));
      row["rolling_started"] = count(db, "SELECT COUNT(*) AS n FROM starts WHERE channel_id = ? AND started_at > ?",
                                     {entry["channel_id"], now - kRollingWindow});
      row["rolling_limit"] = policy["rolling_limit"];
    });
    out.push_back(std::move(row));
  }
  return out;
}

// Expired pause rows stay in the table but are not listed; rowid order keeps an updated pause in
// its first place.
std::vector<Json> Scheduler::pauses() const {
  const double now = clock_.now();
  return store_.transact([&](Connection& db) {
    return db.query("SELECT channel_id, until, reason FROM pauses WHERE until > ? ORDER BY rowid", {now});
  });
}

}  // namespace vu::scheduler
