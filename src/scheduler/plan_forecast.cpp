/*
 * Predicts when each waiting upload target will start by reading the task store in one transaction
 * and replaying the admission rules per channel in simulated time. forecast groups waiting rows by
 * account and channel, applies pauses and holds, and gives each group its recent starts,
 * completions and batch reservations to a ChannelReplay. The replay moves time to the earliest
 * ready task, lets ready tasks try to start through admit and decide, and pushes ready times
 * forward when the channel must wait. Each task returns a JSON entry with its predicted start and
 * slot, null when none falls within the horizon.
 */
#include "scheduler/plan_forecast.h"

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <unordered_map>

#include "platform/time_zone.h"

namespace vu::scheduler {

using store::Connection;
using text::Json;

namespace {

using namespace admission;

// Starts and completions older than this cannot matter for a day window or
// the rolling window any more.
constexpr double kMemory = 3 * 86400;
// A bound on the passes of one channel, so a forecast always ends.
constexpr int kMostPasses = 20000;

using rows::holds;
using rows::number_or;

// A start already recorded for a task: the slot it counted against and when it actually began.
struct Start {
  double slot;
  double started_at;
};
// A task's place in a slot's batch, valid while expires lies after the current time.
struct Reservation {
  double slot;
  double expires;
};

// A waiting task in the replay: its store row, when it may next be tried, whether it already holds
// a session or video, and its output entry.
struct SimTask {
  Json row;
  double ready = 0;  // the earliest time the worker looks at it again
  bool holds = false;
  bool finished = false;  // placed, or can never be placed
  Json entry;
};

// One channel of one alias, replayed pass by pass.
class ChannelReplay {
 public:
  // Takes the channel's tasks in queue order together with its state; the replay changes all of it
  // freely while it runs.
  ChannelReplay(const Scheduler& scheduler, Json policy, std::vector<SimTask> tasks,
                std::unordered_map<std::string, Start> starts, std::vector<double> completions,
                std::unordered_map<std::string, Reservation> reservations)
      : scheduler_(scheduler),
        policy_(std::move(policy)),
        tasks_(std::move(tasks)),
        starts_(std::move(starts)),
        completions_(std::move(completions)),
        reservations_(std::move(reservations)) {}

  // `held`: the reason new starts of the channel never begin (empty: none).
  std::vector<SimTask> run(double now, double horizon, const std::string& held) {
    // admit reads held_ to drop every task that does not resume.
    held_ = held;
    double t = now;
    // Each pass moves t to the earliest ready unfinished task and lets every task ready by then
    // try once; the pass count ends the loop even if tasks keep getting deferred.
    for (int pass = 0; pass < kMostPasses; ++pass) {
      double next = std::numeric_limits<double>::infinity();
      for (const auto& task : tasks_)
        if (!task.finished) next = std::min(next, task.ready);
      // Every task was placed or dropped, so nothing is left to try.
      if (next == std::numeric_limits<double>::infinity()) break;
      t = std::max(t, next);
      // Tasks still unplaced past the horizon keep a null start_at.
      if (t > horizon) break;
      for (auto& task : tasks_) {
        if (task.finished || task.ready > t) continue;
        admit(task, t);
      }
    }
    // Tasks come back in the order they arrived, so entries keep queue order.
    return std::move(tasks_);
  }

 private:
  // Records a completion at the start time, so later daily counts in the same replay include this
  // task.
  void place(SimTask& task, double t, const Json& slot) {
    task.finished = true;
    task.entry["start_at"] = t;
    task.entry["slot"] = slot;
    // The upload is taken as finished when it starts.
    completions_.push_back(t);
  }

  void admit(SimTask& task, double t) {
    // A task holding a session or video resumes at once, whatever the hold, policy or limits.
    if (task.holds) return place(task, t, nullptr);
    // A held channel drops each task that does not resume: it is finished, but start_at stays
    // null.
    if (!held_.empty()) {
      task.finished = true;
      return;
    }
    const std::string id = task.row["id"].get<std::string>();
    // Without a policy every ready task starts at once, with no slot.
    if (policy_.is_null()) {
      starts_[id] = {t, t};
      return place(task, t, nullptr);
    }
    const std::optional<double> delay = decide(task, id, t);
    if (!delay) return;
    // The deferral lasts at least kLeastDeferral past t; the task itself and every unfinished task
    // that has neither a start nor a live reservation are pushed to it, while started or reserved
    // tasks keep their ready time.
    const double until = std::max(t + kLeastDeferral, *delay);
    for (auto& other : tasks_) {
      if (other.finished || other.holds) continue;
      const std::string other_id = other.row["id"].get<std::string>();
      const auto reserved = reservations_.find(other_id);
      const bool exempt = other_id != id && (starts_.count(other_id) != 0 ||
                                             (reserved != reservations_.end() && reserved->second.expires > t));
      if (!exempt) other.ready = std::max(other.ready, until);
    }
  }

  // No value: the task was placed. A value: the time the channel's new
  // starts are looked at again.
  std::optional<double> decide(SimTask& task, const std::string& id, double t) {
    const std::string mode = policy_.value("mode", std::string("slots"));
    const auto [day_start, day_end] = scheduler_.day_window(policy_, t);
    const double grace = static_cast<double>(Scheduler::grace_seconds(policy_));
    const auto existing = starts_.find(id);
    // A task that already started keeps its place while the start lies in the current day window
    // (daily) or t is within grace after its slot (slots).
    if (existing != starts_.end()) {
      const Start& start = existing->second;
      if (mode == "daily" ? (day_start <= start.started_at && start.started_at < day_end)
                          : (start.slot <= t && t < start.slot + grace)) {
        place(task, t, start.slot);
        return std::nullopt;
      }
    }

    // Rolling limit: only starts of other tasks within the rolling window count.
    std::vector<double> recent;
    for (const auto& [other, start] : starts_)
      if (other != id && start.started_at > t - kRollingWindow) recent.push_back(start.started_at);
    std::sort(recent.begin(), recent.end());
    const std::size_t limit = static_cast<std::size_t>(policy_.value("rolling_limit", 8));
    if (recent.size() >= limit) {
      // With limit L, the L-th most recent start leaves the window first; e.g. L=8 and ten recent
      // starts uses recent[2], plus kPastRollingWindow.
      const double earliest = recent[recent.size() - limit] + kRollingWindow + kPastRollingWindow;
      if (mode == "daily") return earliest;
      const auto open_then = scheduler_.slots(policy_, earliest);
      // In slots mode the first slot the scheduler lists for that moment is used when it is later.
      return open_then.empty() ? earliest : std::max(earliest, open_then.front());
    }

    // Daily mode: completions in the day window plus other unfinished tasks that started in it, or
    // that hold a session or video, count against daily_target.
    if (mode == "daily") {
      long long completed = 0;
      for (const double at : completions_)
        if (at >= day_start && at < day_end) ++completed;
      long long active = 0;
      double active_ready = std::numeric_limits<double>::infinity();
      for (const auto& other : tasks_) {
        if (other.finished || &other == &task) continue;
        const auto start = starts_.find(other.row["id"].get<std::string>());
        if (start == starts_.end()) continue;
        if ((start->second.started_at >= day_start && start->second.started_at < day_end) || other.holds) {
          ++active;
          active_ready = std::min(active_ready, other.ready);
        }
      }
      const long long target = policy_.value("daily_target", 3);
      if (completed + active >= target)
        // An upload in flight re-checks every minute; the forecast skips to
        // when the first of them can finish.
        return completed >= target ? day_end : std::max(t + kDailyRecheck, active_ready);
      // A daily start counts the window's start as its slot.
      starts_[id] = {day_start, t};
      place(task, t, day_start);
      return std::nullopt;
    }

    // Slots mode: a task without a reservation may first take one over, excluding the slot it
    // already started in.
    if (reservations_.count(id) == 0) take_over(task, id, t, existing == starts_.end() ? -1.0 : existing->second.slot);
    const auto membership = reservations_.find(id);
    // A live reservation in a slot other than the task's earlier one becomes its start.
    if (membership != reservations_.end() && membership->second.expires > t &&
        !(existing != starts_.end() && existing->second.slot == membership->second.slot)) {
      const double slot = membership->second.slot;
      starts_[id] = {slot, t};
      place(task, t, slot);
      return std::nullopt;
    }
    // Expired reservations are dropped so they no longer count against capacity.
    std::erase_if(reservations_, [&](const auto& item) { return item.second.expires <= t; });

    // The zone only turns slots into HH:MM labels for slot_counts; a label not listed there gets
    // capacity 1.
    const auto& zone = *platform::find_zone(policy_.value("timezone", std::string("America/Los_Angeles")));
    const Json counts = policy_.value("slot_counts", Json::object());
    for (const double slot : scheduler_.slots(policy_, t)) {
      // The first slot after t returns as the time to look again, ending the search.
      if (slot > t) return slot;
      const std::string label = platform::local_hh_mm(zone, slot);
      const long long capacity = counts.is_object() && counts.contains(label) ? counts[label].get<long long>() : 1;
      long long used = 0, reserved = 0;
      // used counts starts in this slot and reserved counts reservations whose owner has not
      // started in it, so no task counts twice; e.g. capacity 3, used 1, reserved 1 leaves 1.
      for (const auto& [_, start] : starts_)
        if (start.slot == slot) ++used;
      for (const auto& [member, reservation] : reservations_) {
        if (reservation.slot != slot) continue;
        const auto start = starts_.find(member);
        if (start == starts_.end() || start->second.slot != slot) ++reserved;
      }
      const long long available = capacity - used - reserved;
      if (available <= 0) continue;

      // The slot's batch: the task and the next ready tasks in queue order.
      reservations_[id] = {slot, slot + kReservationLifetime};
      long long more = available - 1;
      for (auto& other : tasks_) {
        if (more <= 0) break;
        if (other.finished || &other == &task || other.holds) continue;
        const std::string other_id = other.row["id"].get<std::string>();
        if (number_or(other.row, "not_before", 0) > t || other.ready > t || reservations_.count(other_id) != 0)
          continue;
        reservations_[other_id] = {slot, slot + kReservationLifetime};
        --more;
      }
      starts_[id] = {slot, t};
      place(task, t, slot);
      return std::nullopt;
    }
    // No slot with room: look again kNoSlotFound later.
    return t + kNoSlotFound;
  }

  // A higher-ranked task without a place takes over the place of the
  // lowest-ranked reservation that has not started (not one in the slot
  // the task has already used).
  void take_over(const SimTask& task, const std::string& id, double t, double used_slot) {
    const SimTask* lowest = nullptr;
    // Lower priority ranks lower; with equal priority a later queue_order, then a later
    // created_at, ranks lower.
    const auto below = [](const Json& a, const Json& b) {  // a ranks lower than b
      if (a["priority"] != b["priority"]) return a["priority"].get<long long>() < b["priority"].get<long long>();
      if (a["queue_order"] != b["queue_order"]) return a["queue_order"].get<double>() > b["queue_order"].get<double>();
      return a["created_at"].get<double>() > b["created_at"].get<double>();
    };
    for (const auto& other : tasks_) {
      const std::string other_id = other.row["id"].get<std::string>();
      const auto place = reservations_.find(other_id);
      // Candidates are unfinished, not resuming, not uploading, with a live reservation outside
      // the used slot that they have not already started in.
      if (other.finished || other.holds || place == reservations_.end() || place->second.expires <= t ||
          place->second.slot == used_slot || other.row["state"] == "uploading")
        continue;
      const auto start = starts_.find(other_id);
      if (start != starts_.end() && start->second.slot == place->second.slot) continue;
      if (lowest == nullptr || below(other.row, lowest->row)) lowest = &other;
    }
    if (lowest == nullptr) return;
    const long long priority = task.row["priority"].get<long long>();
    const long long other_priority = lowest->row["priority"].get<long long>();
    // Only a strictly higher priority, or an equal one with an earlier queue_order, wins; the
    // loser's reservation moves over whole, expiry included.
    if (priority > other_priority || (priority == other_priority && task.row["queue_order"].get<double>() <
                                                                          lowest->row["queue_order"].get<double>())) {
      const auto place = reservations_.extract(lowest->row["id"].get<std::string>());
      reservations_[id] = place.mapped();
    }
  }

  const Scheduler& scheduler_;
  const Json policy_;
  std::vector<SimTask> tasks_;
  std::unordered_map<std::string, Start> starts_;
  std::vector<double> completions_;
  std::unordered_map<std::string, Reservation> reservations_;
  std::string held_;
};

// Rows of every table the forecast needs, read in one transaction so they agree with each other.
struct Snapshot {
  std::vector<Json> tasks;
  std::vector<Json> starts;
  std::vector<Json> completions;
  std::vector<Json> reservations;
  std::vector<Json> auth_held;
  std::vector<Json> pauses;
};

}  // namespace

PlanForecast::PlanForecast(const Scheduler& scheduler, const store::TaskStore& store, const platform::Clock& clock)
    : scheduler_(scheduler), store_(store), clock_(clock) {}

Json PlanForecast::forecast(double horizon_seconds) const {
  const double now = clock_.now();
  const double horizon = now + horizon_seconds;
  // SQL list of the states that still wait to upload, spliced into the task and start queries.
  constexpr const char* kWaiting = "('queued', 'uploading', 'retry', 'quota_wait')";
  const Snapshot snap = store_.transact([&](Connection& db) {
    // One read transaction: every table as of one moment.
    db.exec("BEGIN");
    Snapshot s;
    // This ordering is the queue order the replay keeps: highest priority first, then queue_order,
    // created_at and id.
    s.tasks = db.query(
        std::string("SELECT t.id, CASE WHEN json_valid(t.metadata) THEN json_extract(t.metadata, '$.title') END "
                    "AS title, t.state, t.account, t.channel_id, t.next_attempt, t.not_before, t.session_uri, "
                    "t.video_id, t.priority, t.queue_order, t.created_at, i.state AS intake_state "
                    "FROM targets t LEFT JOIN intakes i ON i.id = t.intake_id WHERE t.state IN ") +
        kWaiting + " ORDER BY t.priority DESC, t.queue_order ASC, t.created_at ASC, t.id ASC");
    // A start is kept when it or its slot is recent, or when its task still waits, so a
    // long-waiting task's start is not forgotten.
    s.starts = db.query(std::string("SELECT task_id, channel_id, slot, started_at FROM starts WHERE started_at > ? "
                                    "OR slot > ? OR task_id IN (SELECT id FROM targets WHERE state IN ") +
                            kWaiting + ")",
                        {now - kMemory, now - kMemory});
    s.completions = db.query("SELECT channel_id, completed_at FROM completions WHERE completed_at > ?",
                             {now - kMemory});
    s.reservations = db.query("SELECT task_id, channel_id, slot, expires FROM batch_members WHERE expires > ?", {now});
    s.auth_held = db.query("SELECT DISTINCT channel_id FROM targets WHERE state = 'auth_required'");
    s.pauses = db.query("SELECT channel_id, until, reason FROM pauses WHERE until > ?", {now});
    return s;
  });

  std::map<std::pair<std::string, std::string>, std::vector<SimTask>> channels;
  for (const auto& row : snap.tasks) {
    SimTask task;
    task.row = row;
    // A stored session URI or video id marks a task that resumes rather than starts.
    task.holds = holds(row["session_uri"]) || holds(row["video_id"]);
    // A task is ready no earlier than now, its retry time or not_before.
    task.ready = std::max({now, number_or(row, "next_attempt", 0), number_or(row, "not_before", 0)});
    const Json& intake = row["intake_state"];
    // An intake in one of these states delays the task by kIntakeNotReady.
    if (intake == "claiming" || intake == "rejected" || intake == "archiving")
      task.ready = std::max(task.ready, now + kIntakeNotReady);
    task.entry = Json::object();
    task.entry["id"] = row["id"];
    task.entry["title"] = row["title"].is_string() ? row["title"] : Json("");
    task.entry["state"] = row["state"];
    task.entry["start_at"] = nullptr;
    task.entry["slot"] = nullptr;
    task.entry["resumes"] = task.holds;
    channels[{row["account"].get<std::string>(), row["channel_id"].get<std::string>()}].push_back(std::move(task));
  }

  Json out = Json::object();
  out["now"] = now;
  out["horizon"] = horizon;
  out["channels"] = Json::array();
  for (auto& [key, tasks] : channels) {
    const auto& [account, channel_id] = key;
    double paused_until = 0;
    Json pause_reason = nullptr;
    for (const auto& pause : snap.pauses) {
      // A pause for this channel or for "*" applies; the latest until wins and supplies the
      // reason.
      if (pause["channel_id"] != channel_id && pause["channel_id"] != "*") continue;
      if (pause["until"].get<double>() > paused_until) {
        paused_until = pause["until"].get<double>();
        pause_reason = pause["reason"];
      }
    }
    // A pause holds every task of the channel, sessions included.
    for (auto& task : tasks) task.ready = std::max(task.ready, paused_until);

    // Starts, completions and reservations are picked by channel_id alone, not by account.
    std::unordered_map<std::string, Start> starts;
    for (const auto& row : snap.starts)
      if (row["channel_id"] == channel_id)
        starts[row["task_id"].get<std::string>()] = {row["slot"].get<double>(), row["started_at"].get<double>()};
    std::vector<double> completions;
    for (const auto& row : snap.completions)
      if (row["channel_id"] == channel_id) completions.push_back(row["completed_at"].get<double>());
    std::unordered_map<std::string, Reservation> reservations;
    for (const auto& row : snap.reservations)
      if (row["channel_id"] == channel_id)
        reservations[row["task_id"].get<std::string>()] = {row["slot"].get<double>(), row["expires"].get<double>()};

    // The policy comes from the account; it is null when none is set, and problem explains an
    // invalid one.
    const Scheduler::PolicyLookup lookup = scheduler_.policy_of(account);
    Json channel = Json::object();
    channel["account"] = account;
    channel["channel_id"] = channel_id;
    channel["mode"] = nullptr;
    channel["timezone"] = nullptr;
    channel["rolling_limit"] = nullptr;
    channel["daily_target"] = nullptr;
    long long rolling_started = 0;
    for (const auto& [_, start] : starts)
      if (start.started_at > now - kRollingWindow) ++rolling_started;
    channel["rolling_started"] = rolling_started;
    // A pause already over reports null.
    channel["paused_until"] = paused_until > now ? Json(paused_until) : Json(nullptr);
    channel["pause_reason"] = paused_until > now ? pause_reason : Json(nullptr);
    std::string held;
    channel["message"] = nullptr;
    // Hold precedence: an invalid policy, then a disabled one, then auth_required from any target
    // of the channel.
    if (lookup.problem) {
      held = "policy_invalid";
      channel["message"] = *lookup.problem;
    } else if (!lookup.policy.is_null()) {
      const Json& policy = lookup.policy;
      channel["mode"] = policy.value("mode", Json("slots"));
      channel["timezone"] = policy["timezone"];
      channel["rolling_limit"] = policy["rolling_limit"];
      channel["daily_target"] = policy.value("daily_target", Json(3));
      // Any enabled value other than true holds the channel.
      if (policy.value("enabled", true) != true) held = "disabled";
    }
    for (const auto& row : snap.auth_held)
      if (held.empty() && row["channel_id"] == channel_id) held = "auth_required";
    channel["held"] = held.empty() ? Json(nullptr) : Json(held);

    // An invalid policy replays as no policy, but its hold keeps every task that does not resume
    // unplaced.
    ChannelReplay replay(scheduler_, lookup.problem ? Json(nullptr) : lookup.policy, std::move(tasks),
                         std::move(starts), std::move(completions), std::move(reservations));
    Json entries = Json::array();
    for (auto& task : replay.run(now, horizon, held)) entries.push_back(std::move(task.entry));
    channel["tasks"] = std::move(entries);
    out["channels"].push_back(std::move(channel));
  }
  return out;
}

}  // namespace vu::scheduler
