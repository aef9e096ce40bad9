/*
 * Tests PlanForecast by comparing it with the real scheduler. Each test fills the store and a
 * channel policy through the SchedulerTest fixture, computes a forecast, and replays the same
 * queue through scheduler_.admit. The forecast must start the same tasks at the same times. replay
 * works like the worker: it admits due tasks in queue order, marks each admitted task done at
 * once, and moves the clock to the earliest next_attempt until nothing is waiting or the
 * forecast's horizon is passed. Parameterised cases cover daily targets, rolling limits, pauses,
 * disabled and absent policies and reserved batch places. Further tests check that the forecast
 * writes nothing and that held or broken channels get no start times.
 */
#include "scheduler/plan_forecast.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "scheduler/scheduler_fixture.h"

namespace vu::scheduler {
namespace {

class PlanForecastTest : public SchedulerTest {
 public:
  // A new PlanForecast on each call, so the forecast reads the store as it stands now.
  Json forecast() { return PlanForecast(scheduler_, store_, clock_).forecast(); }

  // The forecast's start of each task, by id (tasks without one are absent).
  static std::map<std::string, double> starts_of(const Json& plan) {
    std::map<std::string, double> out;
    for (const auto& channel : plan["channels"])
      for (const auto& task : channel["tasks"])
        if (!task["start_at"].is_null()) out[task["id"].get<std::string>()] = task["start_at"].get<double>();
    return out;
  }

  // Works the queue with the real scheduler the way the worker does (due
  // tasks in queue order, each admitted task finished at once), moving the
  // clock to the next due time, until nothing is left or the horizon is
  // passed. Returns when each task was admitted.
  std::map<std::string, double> replay(double until) {
    std::map<std::string, double> admitted;
    // 200 passes bound the loop in case the clock stops advancing.
    for (int pass = 0; pass < 200; ++pass) {
      for (const auto& task : store_.due()) {
        const std::string id = task["id"].get<std::string>();
        // A refused task stays in the queue and is offered again on a later pass.
        if (!scheduler_.admit(task, true)) continue;
        admitted[id] = clock_.now();
        // Marking the task done at once is what the forecast assumes, so the next admission sees
        // this start as finished.
        store_.update(id, {{"state", "done"}, {"completed_at", clock_.now()}});
      }
      // The earliest next_attempt among unfinished states. When there is none, the result is not a
      // number and the replay stops.
      const Json next = store_.transact([&](Connection& db) {
        return db.query_one(
            "SELECT MIN(next_attempt) AS at FROM targets WHERE state IN ('queued', 'uploading', 'retry', "
            "'quota_wait')");
      });
      if (!next["at"].is_number()) break;
      // max keeps the clock from moving backwards when a next_attempt is already past.
      const double at = std::max(clock_.now(), next["at"].get<double>());
      // Stopping at the horizon keeps the replay to the same window the forecast covers.
      if (at > until) break;
      clock_.set(at);
    }
    return admitted;
  }

  // The forecast, then the real scheduler over the same queue: both must
  // start the same tasks at the same times.
  Json agree_with_scheduler() {
    const Json plan = forecast();
    const auto predicted = starts_of(plan);
    const auto actual = replay(plan["horizon"].get<double>());
    // The sizes must match, so a forecast start that the scheduler never made also fails the test.
    EXPECT_EQ(predicted.size(), actual.size());
    for (const auto& [id, at] : actual) {
      const auto found = predicted.find(id);
      EXPECT_TRUE(found != predicted.end()) << id << " started at " << at << " but was not forecast";
      if (found != predicted.end()) {
        EXPECT_NEAR(found->second, at, 1e-6) << id;
      }
    }
    return plan;
  }

  // Start times in the first channel's task order, with -1 for a task that has no start.
  std::vector<double> forecast_times(const Json& plan) {
    std::vector<double> out;
    for (const auto& task : plan["channels"][0]["tasks"])
      out.push_back(task["start_at"].is_null() ? -1.0 : task["start_at"].get<double>());
    return out;
  }
};

TEST_F(PlanForecastTest, SlotsWithCapacityFillInQueueOrderAndMatchTheScheduler) {
  // 10:05 in the 10:00 slot's grace; the 15:00 slot takes two.
  policy({{"enabled", true}, {"timezone", "America/Los_Angeles"}, {"slots", {"10:00", "15:00", "21:00"}},
          {"rolling_limit", 8}, {"slot_counts", {{"15:00", 2}}}});
  std::vector<std::string> ids;
  for (int i = 0; i < 6; ++i) ids.push_back(add());
  // A snapshot of six tables by rowid, compared before and after the forecast to show that it only
  // reads.
  const auto stored = [&] {
    return store_.transact([](Connection& db) {
      Json all = Json::object();
      for (const char* table : {"targets", "starts", "completions", "batch_members", "pauses", "events"})
        all[table] = db.query(std::string("SELECT * FROM ") + table + " ORDER BY rowid");
      return all;
    });
  };
  const Json before = stored();
  const Json plan = forecast();
  EXPECT_EQ(before, stored()) << "the forecast wrote to the database";
  EXPECT_EQ(forecast_times(plan), (std::vector<double>{la(2026, 6, 1, 10, 5), la(2026, 6, 1, 15, 0),
                                                       la(2026, 6, 1, 15, 0), la(2026, 6, 1, 21, 0),
                                                       la(2026, 6, 2, 10, 0), la(2026, 6, 2, 15, 0)}));
  EXPECT_EQ(plan["channels"][0]["tasks"][1]["slot"], la(2026, 6, 1, 15, 0));
  EXPECT_EQ(plan["channels"][0]["mode"], "slots");
  agree_with_scheduler();
}

// Daily mode with a target of two starts per local day and a single 10:00 slot.
const Json kDaily = {{"enabled", true}, {"timezone", "America/Los_Angeles"}, {"slots", {"10:00"}},
                      {"rolling_limit", 8},  {"mode", "daily"},                  {"daily_target", 2}};
// At 13:00: the 10:00 slot (three places) formed a batch of three tasks
// earlier; the first has started and finished, two keep their places.
void batch_of_three_at_ten(PlanForecastTest& t) {
  t.policy({{"enabled", true}, {"timezone", "America/Los_Angeles"}, {"slots", {"10:00", "15:00"}},
            {"rolling_limit", 8}, {"slot_counts", {{"10:00", 3}}}});
  t.clock_.set(la(2026, 6, 1, 13, 0));
  const std::string first = t.add(), second = t.add(), third = t.add();
  // The first task gets a starts row at the 10:00 slot and is marked done. All three get
  // batch_members rows for that slot, which reserves their places.
  t.store_.transact([&](Connection& db) {
    const double slot = la(2026, 6, 1, 10, 0);
    db.execute("INSERT INTO starts VALUES (?, 'UC1', ?, ?)", {first, slot, slot + 60});
    db.execute("UPDATE targets SET state = 'done' WHERE id = ?", {first});
    for (const auto& id : {first, second, third})
      db.execute("INSERT INTO batch_members VALUES (?, 'UC1', ?, ?)", {id, slot, slot + 86400});
  });
}

struct Case {
  const char* name;
  std::function<void(PlanForecastTest&)> setup;
  std::function<void(const Json&, PlanForecastTest&)> check;
};
// The first case already has one completion today at 08:00, so one more starts now at 10:05. After
// that, two start at each local midnight, on 2 June and on 3 June.
const Case kCases[] = {
      {"daily target with one completion today: one more today, then two per local day",
       [](PlanForecastTest& t) {
         t.policy(kDaily);
         t.store_.transact([](Connection& db) {
           db.execute("INSERT INTO completions VALUES ('old', 'UC1', ?)", {la(2026, 6, 1, 8, 0)});
         });
         for (int i = 0; i < 5; ++i) t.add();
       },
       [](const Json& plan, PlanForecastTest& t) {
         EXPECT_EQ(t.forecast_times(plan), (std::vector<double>{la(2026, 6, 1, 10, 5), la(2026, 6, 2, 0, 0),
                                                                la(2026, 6, 2, 0, 0), la(2026, 6, 3, 0, 0),
                                                                la(2026, 6, 3, 0, 0)}));
       }},
      {"rolling limit: waits 24 h after the oldest of the other starts",
       [](PlanForecastTest& t) {
         Json p = kDaily;
         p["rolling_limit"] = 2;
         t.policy(p);
         t.other_starts(2, la(2026, 6, 1, 9, 0));
         t.add();
       },
       [](const Json& plan, PlanForecastTest& t) {
         EXPECT_EQ(t.forecast_times(plan), (std::vector<double>{la(2026, 6, 2, 9, 0) + 0.01}));
         EXPECT_EQ(plan["channels"][0]["rolling_started"], 2);
       }},
      {"a pause holds new starts and resumed sessions; not-before lets later tasks go first",
       [](PlanForecastTest& t) {
         Json p = kDaily;
         p["daily_target"] = p["rolling_limit"] = 10;
         t.policy(p);
         t.scheduler_.pause("UC1", la(2026, 6, 1, 12, 0), "quota_wait");
         t.add({{"not_before", la(2026, 6, 1, 18, 0)}});
         t.add({{"session_uri", "https://upload.example/s"}});
         t.add();
       },
       [](const Json& plan, PlanForecastTest& t) {
         EXPECT_EQ(t.forecast_times(plan), (std::vector<double>{la(2026, 6, 1, 18, 0), la(2026, 6, 1, 12, 0),
                                                                la(2026, 6, 1, 12, 0)}));
         EXPECT_EQ(plan["channels"][0]["paused_until"], la(2026, 6, 1, 12, 0));
         EXPECT_EQ(plan["channels"][0]["pause_reason"], "quota_wait");
         EXPECT_EQ(plan["channels"][0]["tasks"][1]["resumes"], true);
       }},
      {"disabled alias: only the resumed upload starts",
       [](PlanForecastTest& t) {
         Json p = kDaily;
         p["enabled"] = false;
         t.policy(p);
         t.add();
         t.add({{"video_id", "vid1"}});
       },
       [](const Json& plan, PlanForecastTest& t) {
         EXPECT_EQ(plan["channels"][0]["held"], "disabled");
         EXPECT_EQ(t.forecast_times(plan), (std::vector<double>{-1, la(2026, 6, 1, 10, 5)}));
       }},
      {"no policy: everything starts now; channels listed apart",
       [](PlanForecastTest& t) {
         t.add({}, "UC1", "spare");
         t.add({}, "UC2", "spare");
       },
       [](const Json& plan, PlanForecastTest&) {
         ASSERT_EQ(plan["channels"].size(), 2u);
         EXPECT_EQ(plan["channels"][0]["mode"], nullptr);
         EXPECT_EQ(plan["channels"][1]["tasks"][0]["start_at"], la(2026, 6, 1, 10, 5));
       }},
      {"reserved places of an earlier batch start at once, the rest wait for a free slot",
       [](PlanForecastTest& t) {
         batch_of_three_at_ten(t);
         t.add();
       },
       [](const Json& plan, PlanForecastTest& t) {
         EXPECT_EQ(t.forecast_times(plan), (std::vector<double>{la(2026, 6, 1, 13, 0), la(2026, 6, 1, 13, 0),
                                                                la(2026, 6, 1, 15, 0)}));
       }},
      {"a higher-priority task takes over the place of the lowest-ranked reservation that has not started",
       [](PlanForecastTest& t) {
         batch_of_three_at_ten(t);
         t.add({{"priority", 5}});
       },
       [](const Json& plan, PlanForecastTest& t) {
         // In queue order: the urgent task, then the second and the third.
         EXPECT_EQ(t.forecast_times(plan), (std::vector<double>{la(2026, 6, 1, 13, 0), la(2026, 6, 1, 13, 0),
                                                                la(2026, 6, 1, 15, 0)}));
       }},
};

// Lets the test output show a case by its name.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class PlanForecastRules : public PlanForecastTest, public ::testing::WithParamInterface<Case> {};

TEST_P(PlanForecastRules, AgreeWithTheScheduler) {
  SCOPED_TRACE(GetParam().name);
  // setup fills the store, agree_with_scheduler compares forecast and replay, and check then
  // examines the returned plan.
  GetParam().setup(*this);
  const Json plan = agree_with_scheduler();
  GetParam().check(plan, *this);
}

INSTANTIATE_TEST_SUITE_P(Cases, PlanForecastRules, ::testing::ValuesIn(kCases));

TEST_F(PlanForecastTest, HeldChannelsAndBrokenPoliciesPlaceNothingNew) {
  policy({{"enabled", true}, {"timezone", "America/Los_Angeles"}, {"slots", {"10:00"}}, {"rolling_limit", 8}});
  add();
  const std::string locked = add();
  // A task in auth_required holds the whole channel. The plan lists only the other, queued task,
  // with a null start.
  store_.update(locked, {{"state", "auth_required"}});
  Json plan = forecast();
  EXPECT_EQ(plan["channels"][0]["held"], "auth_required");
  EXPECT_EQ(plan["channels"][0]["tasks"].size(), 1u);
  EXPECT_EQ(plan["channels"][0]["tasks"][0]["start_at"], nullptr);

  store_.update(locked, {{"state", "queued"}});
  // A slots value that is not a list makes the policy invalid. The channel is then held as
  // policy_invalid with a message, and no task gets a start.
  vu::testing::write_file(fs::path(tmp_.path()) / "home" / "config.json",
                          R"({"schema": 1, "automation_enabled": false, "channels": {"main": {"slots": "x"}},
                                "watches": [], "retention_days": 30})",
                          0600);
  plan = forecast();
  EXPECT_EQ(plan["channels"][0]["held"], "policy_invalid");
  EXPECT_TRUE(plan["channels"][0]["message"].is_string());
  for (const auto& task : plan["channels"][0]["tasks"]) EXPECT_EQ(task["start_at"], nullptr);
}

}  // namespace
}  // namespace vu::scheduler
