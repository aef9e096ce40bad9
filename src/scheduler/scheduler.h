#pragma once
// The publication scheduler: decides, each time the worker is about to work
// a due task, whether it may run now, and otherwise moves the task's (and
// usually its channel's waiting tasks') next attempt to when it should be
// looked at again.
//
// Per account alias it enforces the policy of the configuration: daily time
// slots with a capacity each ("slots") or a number of uploads per local day
// ("daily"), in both modes a rolling 24-hour limit on new starts, and before
// all that quota pauses, the task's not-before time, an authorization hold
// and the readiness of a watch-folder intake. Only new starts consume the
// budget: a task holding an upload session or a video id is admitted without
// any budget check.
//
// A policy in the stored configuration that breaks one of its rules (the
// file may have been edited by hand) is never acted upon: the alias's new
// starts wait 60 s at a time and a "policy_invalid" event names the alias
// and the rule, until the policy is mended.
//
// Memory lives in the tables `pauses`, `starts`, `completions` and
// `batch_members` of the task database.
// Errors: errors::InvalidInput "任务不存在" for a vanished task; SqliteError
// (the admission transaction is then rolled back whole).
// Thread-safety: no mutable state; admissions are serialised by the
// worker lock the caller holds and by BEGIN IMMEDIATE.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/config_store.h"
#include "platform/clock.h"
#include "store/task_store.h"
#include "text/json_text.h"

namespace vu::scheduler {

// Admission constants, in seconds (the plan forecast replays the same rules).
namespace admission {
inline constexpr double kIntakeNotReady = 60;
inline constexpr double kAuthorizationHold = 300;
inline constexpr double kAliasDisabled = 60;
inline constexpr double kPolicyInvalid = 60;
inline constexpr double kRollingWindow = 86400;
inline constexpr double kPastRollingWindow = 0.01;
inline constexpr double kDailyRecheck = 60;
inline constexpr double kReservationLifetime = 86400;
inline constexpr double kNoSlotFound = 60;
inline constexpr double kLeastDeferral = 0.01;
}  // namespace admission

// Reading stored rows the same way in the scheduler and its forecast: a text
// field counts only when set, a number field falls back when absent or odd.
namespace rows {
inline bool holds(const text::Json& value) {
  return value.is_string() && !value.get_ref<const std::string&>().empty();
}
inline double number_or(const text::Json& object, const char* key, double fallback) {
  auto it = object.find(key);
  return it != object.end() && it->is_number() ? it->get<double>() : fallback;
}
}  // namespace rows

enum class PauseScope { channel, project };

class Scheduler {
 public:
  Scheduler(const store::TaskStore& store, const config::ConfigStore& config,
            const platform::Clock& clock = platform::system_clock());

  // Pauses a channel (or, for project scope, every channel: key "*") until
  // `until`; an existing pause keeps the later time and takes the reason.
  void pause(const std::string& channel_id, double until, const std::string& reason,
             PauseScope scope = PauseScope::channel) const;
  // The latest pause of the channel and of the project, or 0.
  double paused_until(const std::string& channel_id) const;
  // Local midnight of the date holding `now`, and of the next date.
  std::pair<double, double> day_window(const text::Json& policy, double now) const;
  // How long after a slot time a start is still allowed, in whole seconds.
  static long long grace_seconds(const text::Json& policy);
  // Slot instants of local dates -1..+3 whose grace window has not ended at
  // `now`, ascending and distinct.
  std::vector<double> slots(const text::Json& policy, double now) const;

  // True: work on the task now. False: it has been deferred as needed.
  // `reader`, when given, is a connection of the caller's (outside any
  // transaction) used for the checks before the admission transaction, so a
  // worker pass can open one connection for all its admissions instead of
  // one per check; every write still runs in a scope of its own.
  bool admit(const store::TaskRecord& task, bool respect_due = false, store::Connection* reader = nullptr) const;

  // Per account with a policy: today's completions, rolling starts, limits.
  // Entries without a `channel_id` (unreadable account records) are skipped.
  // An account whose stored policy breaks a rule gets a row with only
  // `account`, `channel_id`, `error` "policy_invalid" and the rule's
  // `message`.
  std::vector<text::Json> stats(const std::vector<text::Json>& accounts) const;
  // The pauses still in force.
  std::vector<text::Json> pauses() const;

  // The validated policy of an alias (null when it has none), or the
  // message of the rule the stored configuration breaks.
  struct PolicyLookup {
    text::Json policy;
    std::optional<std::string> problem;
  };
  PolicyLookup policy_of(const std::string& account) const;

 private:
  // A "policy_invalid" event naming the alias and the broken rule, written
  // again for the same problem at most once an hour.
  void report_policy_problem(const std::string& account, const std::string& message, double now) const;
  text::Json read_one(store::Connection* reader, const std::string& sql, const std::vector<text::Json>& params) const;
  void defer(const std::string& task_id, double until) const;
  void defer_new_starts(const text::Json& task, double until, double now) const;

  const store::TaskStore& store_;
  const config::ConfigStore& config_;
  const platform::Clock& clock_;
};

}  // namespace vu::scheduler
