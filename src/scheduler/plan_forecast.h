#pragma once
// A read-only forecast of the upload plan: per channel, when the waiting
// tasks will start under the channel's policy, its pauses and its rolling
// limit, in queue order.
//
// The forecast replays the admission rules of the `Scheduler` on a copy of
// its memory (starts, completions, reservations, pauses) held in this
// process, read in one transaction; nothing is written. It predicts the
// earliest start each rule allows, assuming each upload is finished the
// moment it starts (the worker's own time is not known in advance) and that
// the queue does not change; a task placed in the past of its slot (a
// reservation or a resumed session) starts at the next pass. Two aliases
// bound to the same channel are forecast apart, each as if alone on the
// channel (the scheduler lets them share its slots and rolling limit).
//
// Output (one JSON object):
//   now, horizon (the last instant the forecast looks at), channels: a list,
//   one per (account, channel_id) with waiting tasks, ordered by account:
//     account, channel_id, mode ("slots", "daily" or null without policy),
//     timezone, rolling_limit, rolling_started, daily_target, paused_until
//     (null when not paused), pause_reason, held (null, "disabled",
//     "auth_required" or "policy_invalid"), message (the broken rule, for
//     "policy_invalid"), tasks: in queue order, each
//       id, title, state, start_at (null when not within the horizon or
//       held), slot (the slot or local day the start is charged to, null for
//       a resumed upload or an alias without policy), resumes (true when the
//       task holds an upload session or a video id: no budget is used).
// Errors: SqliteError from the read.
// Thread-safety: no mutable state.

#include "platform/clock.h"
#include "scheduler/scheduler.h"
#include "store/task_store.h"
#include "text/json_text.h"

namespace vu::scheduler {

class PlanForecast {
 public:
  PlanForecast(const Scheduler& scheduler, const store::TaskStore& store,
               const platform::Clock& clock = platform::system_clock());

  // How far ahead the forecast looks.
  static constexpr double kDefaultHorizon = 14 * 86400.0;

  text::Json forecast(double horizon_seconds = kDefaultHorizon) const;

 private:
  const Scheduler& scheduler_;
  const store::TaskStore& store_;
  const platform::Clock& clock_;
};

}  // namespace vu::scheduler
