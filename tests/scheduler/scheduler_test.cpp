/*
 * Drives the scheduler's admission decisions against a real database. The tests cover grace
 * derived from slot gaps, local days and slot lists across daylight-saving changes, slot capacity
 * and reservations, priority take-overs, the rolling 24-hour limit, daily targets, pauses and
 * invalid policies. Most tests set a policy, move the fake clock, create tasks in order, and then
 * read the starts and batch_members rows that admission wrote. A refused task usually gets
 * next_attempt set to the moment it should be tried again.
 */
#include "scheduler/scheduler.h"
#include "scheduler/scheduler_fixture.h"

#include <date/tz.h>
#include <gtest/gtest.h>

#include "crypto/random.h"
#include "errors/errors.h"
#include "files/private_files.h"
#include "support/test_support.h"

namespace vu::scheduler {
namespace {

// The expected values fit the configured grace, capped at one minute under the smallest gap
// between distinct slots, and never below 60 s. A 30-minute gap gives 1740 and a one-minute gap
// gives 60. 23:50 to 00:10 is 20 minutes across midnight, so 1140. A repeated slot adds no gap,
// and without grace_minutes 45 minutes apply.
TEST(Grace, FromTheSmallestGap) {
  const std::pair<Json, long long> cases[] = {
      {Json{{"slots", {"10:00"}}, {"grace_minutes", 45}}, 2700},
      {Json{{"slots", {"10:00", "10:30"}}, {"grace_minutes", 45}}, 1740},
      {Json{{"slots", {"10:00", "10:01"}}, {"grace_minutes", 45}}, 60},
      {Json{{"slots", {"23:50", "00:10"}}, {"grace_minutes", 45}}, 1140},
      {Json{{"slots", {"10:00", "10:00"}}, {"grace_minutes", 5}}, 300},
      {Json{{"slots", {"10:00"}}}, 2700},
  };
  for (const auto& [policy, grace] : cases) EXPECT_EQ(Scheduler::grace_seconds(policy), grace) << policy.dump();
}

// day_window runs from local midnight to the next midnight. 2026-03-08 loses an hour and
// 2026-11-01 gains one, even when asked at 23:59, while Shanghai's day is 24 hours and starts at
// its own midnight.
TEST_F(SchedulerTest, DayWindowsAcrossDaylightSaving) {
  const Json los_angeles = {{"timezone", "America/Los_Angeles"}};
  auto [s1, e1] = scheduler_.day_window(los_angeles, la(2026, 3, 8, 12, 0));
  EXPECT_EQ(s1, la(2026, 3, 8, 0, 0));
  EXPECT_EQ(e1 - s1, 23 * 3600);
  auto [s2, e2] = scheduler_.day_window(los_angeles, la(2026, 11, 1, 23, 59));
  EXPECT_EQ(e2 - s2, 25 * 3600);
  const Json shanghai = {{"timezone", "Asia/Shanghai"}};
  auto [s3, e3] = scheduler_.day_window(shanghai, local("Asia/Shanghai", 2026, 3, 8, 0, 0));
  EXPECT_EQ(s3, local("Asia/Shanghai", 2026, 3, 8, 0, 0));
  EXPECT_EQ(e3 - s3, 24 * 3600);
}

TEST_F(SchedulerTest, SlotListSkipsGapsAndCountsOverlapsOnce) {
  const Json spring = {{"timezone", "America/Los_Angeles"}, {"slots", {"02:30", "10:00"}}, {"grace_minutes", 45}};
  // At noon on 03-07 both of that day's slots are past their grace, so the list starts on 03-08.
  const auto list = scheduler_.slots(spring, la(2026, 3, 7, 12, 0));
  // 02:30 does not exist on 2026-03-08.
  EXPECT_EQ(std::count(list.begin(), list.end(), la(2026, 3, 8, 3, 30)), 0);
  EXPECT_EQ(std::count(list.begin(), list.end(), la(2026, 3, 9, 2, 30)), 1);
  EXPECT_EQ(list.front(), la(2026, 3, 8, 10, 0));
  // 03-08 10:00, then both slots of 03-09 and 03-10 (the horizon ends at date +3).
  EXPECT_EQ(list.size(), 5u);

  const Json fall = {{"timezone", "America/Los_Angeles"}, {"slots", {"01:30"}}, {"grace_minutes", 45}};
  const auto overlap = scheduler_.slots(fall, la(2026, 11, 1, 0, 0));
  EXPECT_EQ(overlap.front(), la(2026, 11, 1, 1, 30));  // the first (PDT) 01:30
  // The repeated 01:30 is listed once: the next entry is the following day's 01:30, 25 hours later
  // because 11-01 lasts 25 hours.
  EXPECT_EQ(overlap[1] - overlap[0], 25 * 3600);

  // Grace windows: open at slot + grace - 1 s, closed at slot + grace.
  const Json one = {{"timezone", "America/Los_Angeles"}, {"slots", {"10:00"}}, {"grace_minutes", 45}};
  EXPECT_EQ(scheduler_.slots(one, la(2026, 6, 1, 10, 44, 59)).front(), la(2026, 6, 1, 10, 0));
  EXPECT_EQ(scheduler_.slots(one, la(2026, 6, 1, 10, 45, 0)).front(), la(2026, 6, 2, 10, 0));
}

// With one slot and 45 minutes of grace the window closes at 10:45:00, and the clock is placed one
// second either side of that edge.
TEST_F(SchedulerTest, OneSlotGraceWindowBoundary) {
  policy({{"slots", {"10:00"}}, {"grace_minutes", 45}});
  clock_.set(la(2026, 3, 8, 10, 44, 59));
  const auto first = add();
  EXPECT_TRUE(admit(first));
  EXPECT_EQ(start_of(first)["slot"], la(2026, 3, 8, 10, 0));
  EXPECT_TRUE(admit(first));  // again within the same slot window: no new charge

  clock_.set(la(2026, 3, 8, 10, 45, 0));
  const auto late = add();
  const auto waiting = add();
  const auto other_channel = add(Json::object(), "UC2");
  EXPECT_FALSE(admit(late));
  EXPECT_EQ(next_attempt(late), la(2026, 3, 9, 10, 0));
  // The refusal moves the channel's other queued tasks to the same next slot, while UC2's task
  // keeps next_attempt 0.
  EXPECT_EQ(next_attempt(waiting), la(2026, 3, 9, 10, 0));
  EXPECT_EQ(next_attempt(other_channel), 0);
  EXPECT_TRUE(start_of(late).is_null());
}

TEST_F(SchedulerTest, SlotCapacityWithReservationsHonouredLater) {
  policy({{"slots", {"10:00"}}, {"slot_counts", {{"10:00", 3}}}, {"rolling_limit", 10}});
  clock_.set(la(2026, 6, 1, 10, 5));
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(add());
  // Starting ids[0] also reserves the slot's two other places for the next tasks in creation
  // order, ids[1] and ids[2], each expiring a day after the slot; ids[3] gets none.
  EXPECT_TRUE(admit(ids[0]));
  EXPECT_EQ(member_of(ids[1])["slot"], la(2026, 6, 1, 10, 0));
  EXPECT_EQ(member_of(ids[2])["expires"], la(2026, 6, 1, 10, 0) + 86400);
  EXPECT_TRUE(member_of(ids[3]).is_null());

  clock_.set(la(2026, 6, 1, 16, 0));  // hours after the grace window
  // Reservations still hold after the grace window has closed. rolling_limit 10 leaves room for
  // three starts, so only capacity refuses ids[3], and ids[4] moves with it.
  EXPECT_TRUE(admit(ids[1]));
  EXPECT_TRUE(admit(ids[2]));
  EXPECT_FALSE(admit(ids[3]));
  EXPECT_EQ(next_attempt(ids[3]), la(2026, 6, 2, 10, 0));
  EXPECT_EQ(next_attempt(ids[4]), la(2026, 6, 2, 10, 0));
}

TEST_F(SchedulerTest, HigherPriorityTakesOverTheLowestReservation) {
  policy({{"slots", {"10:00"}}, {"slot_counts", {{"10:00", 3}}}});
  clock_.set(la(2026, 6, 1, 10, 5));
  const auto a = add(), b = add(), c = add();
  EXPECT_TRUE(admit(a));  // a starts; b and c hold reservations
  const auto urgent = add({{"priority", 5}});
  // Priority 5 lets urgent take a reserved place and start in the 10:00 slot at once.
  EXPECT_TRUE(admit(urgent));
  EXPECT_TRUE(member_of(c).is_null());  // the lowest-ranked member lost its place
  EXPECT_FALSE(member_of(b).is_null());
  EXPECT_EQ(start_of(urgent)["slot"], la(2026, 6, 1, 10, 0));
  EXPECT_FALSE(admit(c));
}

TEST_F(SchedulerTest, TakeOverByATaskWithAnOldStartUsesThePlace) {
  policy({{"slots", {"10:00"}}, {"slot_counts", {{"10:00", 2}}}});
  clock_.set(la(2026, 6, 1, 10, 5));
  const auto a = add(), b = add(), t = add();
  // t began three days ago and failed before its session was made.
  store_.transact([&](Connection& db) {
    db.execute("INSERT INTO starts VALUES (?, 'UC1', ?, ?)", {t, la(2026, 5, 29, 10, 0), la(2026, 5, 29, 10, 1)});
  });
  EXPECT_TRUE(admit(a));  // a starts and reserves the second place for b
  EXPECT_FALSE(member_of(b).is_null());
  // The priority is raised after a's batch was made, so b holds the place that t then takes.
  store_.update(t, {{"priority", 5}});
  clock_.set(la(2026, 6, 1, 10, 6));
  EXPECT_TRUE(admit(t));  // takes b's place and starts in it
  EXPECT_EQ(start_of(t)["slot"], la(2026, 6, 1, 10, 0));
  // start_of(t) now reports this start, not the 05-29 one.
  EXPECT_EQ(start_of(t)["started_at"], clock_.now());
  EXPECT_TRUE(member_of(b).is_null());
  EXPECT_FALSE(admit(b));  // both places of the slot are used
  EXPECT_EQ(next_attempt(b), la(2026, 6, 2, 10, 0));
  // A reservation is used once: t, failing again before its session, does
  // not start on it a second time, nor take another place of that slot.
  const auto c = add();
  clock_.set(la(2026, 6, 1, 15, 0));
  // c is given a reservation in the same slot by hand, and t, now at priority 9, loses its own
  // member row, so only a new take-over of c's place could admit it.
  store_.transact([&](Connection& db) {
    db.execute("INSERT INTO batch_members VALUES (?, 'UC1', ?, ?)",
               {c, la(2026, 6, 1, 10, 0), la(2026, 6, 1, 10, 0) + 86400});
  });
  store_.update(t, {{"priority", 9}});
  store_.transact([&](Connection& db) { db.execute("DELETE FROM batch_members WHERE task_id = ?", {t}); });
  EXPECT_FALSE(admit(t));
  EXPECT_FALSE(member_of(c).is_null());  // c keeps its place
  EXPECT_TRUE(admit(c));
}

TEST_F(SchedulerTest, AHandEditedPolicyHoldsNewStartsAndSaysWhy) {
  const fs::path file = fs::path(tmp_.path()) / "home/config.json";
  struct Case {
    Json channels;
    const char* problem;  // nullptr: admitted with the defaults filled in
  };
  const Case cases[] = {
      {{{"main", {{"rolling_limit", 0}}}}, "频道启用状态或滚动24小时上限无效（1–100）"},
      {{{"main", {{"timezone", "Mars/Olympus"}}}}, "请选择有效的 IANA 时区"},
      {{{"main", {{"slots", "10:00"}}}}, "上传时间槽需为 HH:MM 列表"},
      {{{"main", {{"slot_counts", {{"12:00", 2}}}}}}, "每个时段的上传数量需为1–100，且时间必须存在"},
      {{{"main", "every day"}}, "账号别名或上传计划无效"},
      {Json::array(), "频道和监控配置格式无效"},
      {{{"main", {{"mode", "daily"}}}}, nullptr},  // no slots, no limit: the defaults apply
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.channels.dump());
    // Each case starts from the default configuration, so only the channels section differs.
    Json doc = config::default_config();
    doc["channels"] = c.channels;
    files::atomic_json(file, doc);  // as a person's editor writes it: not validated
    const auto id = add();
    const auto other = add();
    if (c.problem == nullptr) {
      EXPECT_TRUE(admit(id));
      continue;
    }
    EXPECT_FALSE(admit(id));
    // A second refusal within the hour changes nothing and writes no second event.
    EXPECT_FALSE(admit(id));
    EXPECT_EQ(next_attempt(id), clock_.now() + 60);
    EXPECT_EQ(next_attempt(other), clock_.now() + 60);  // the alias's other new starts wait too
    EXPECT_TRUE(start_of(id).is_null());
    const auto events = store_.events(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["kind"], "policy_invalid");
    EXPECT_EQ(events[0]["detail"], text::to_stored_text({{"account", "main"}, {"message", c.problem}}));
    EXPECT_EQ(text::to_stored_text(scheduler_.stats({Json{{"account", "main"}, {"channel_id", "UC1"}}})),
              text::to_stored_text(Json::array(
                  {{{"account", "main"}, {"channel_id", "UC1"}, {"error", "policy_invalid"}, {"message", c.problem}}})));
    clock_.advance(61);
  }
  // The same problem is written once an hour, not at every admission.
  std::size_t written = 0;
  for (const auto& event : store_.events(500)) written += event["kind"] == "policy_invalid";
  // Six invalid cases, each refused twice, give six events, and the valid last case adds none.
  EXPECT_EQ(written, 6u);
}

TEST_F(SchedulerTest, RollingLimitInBothModes) {
  clock_.set(la(2026, 6, 1, 12, 0));
  const double oldest = clock_.now() - 20 * 3600;
  // Eight starts one second apart, the first 20 hours ago, fill the rolling limit of 8.
  other_starts(8, oldest);

  policy({{"mode", "daily"}, {"rolling_limit", 8}, {"daily_target", 8}});
  const auto daily = add();
  EXPECT_FALSE(admit(daily));
  // The task may try again 0.01 s after the oldest start leaves the 24-hour window: now − 20 h +
  // 24 h, four hours from now.
  EXPECT_DOUBLE_EQ(next_attempt(daily), oldest + 86400 + 0.01);

  // Slots mode: never earlier than that moment, at the first slot open then.
  policy({{"mode", "slots"}, {"rolling_limit", 8}, {"slots", {"10:00", "15:00"}}, {"grace_minutes", 360}});
  const auto slotted = add();
  EXPECT_FALSE(admit(slotted));
  const double earliest = oldest + 86400 + 0.01;  // 2026-06-02 08:00:00.01 local
  EXPECT_DOUBLE_EQ(next_attempt(slotted), std::max(earliest, la(2026, 6, 1, 15, 0)));
  EXPECT_GE(next_attempt(slotted), earliest);
}

TEST_F(SchedulerTest, DailyTargetWithCompletionsAndUploadsInFlight) {
  policy({{"mode", "daily"}, {"daily_target", 3}});
  clock_.set(la(2026, 11, 1, 12, 0));
  // d1 and d2 count as today's two completions, and flying, started today and still uploading,
  // fills the third place of the target.
  const auto d1 = add(), d2 = add(), flying = add(), task = add();
  store_.update(d1, {{"state", "done"}});
  store_.update(d2, {{"state", "done"}});
  store_.transact([&](Connection& db) {
    db.execute("INSERT INTO starts VALUES (?, 'UC1', ?, ?)", {flying, la(2026, 11, 1, 0, 0), la(2026, 11, 1, 9, 0)});
  });
  store_.update(flying, {{"state", "uploading"}});
  EXPECT_FALSE(admit(task));
  // While a counted upload is still in flight the task retries in 60 s, not at the next day.
  EXPECT_DOUBLE_EQ(next_attempt(task), clock_.now() + 60);

  store_.update(flying, {{"state", "done"}});
  clock_.advance(120);
  EXPECT_FALSE(admit(task));
  EXPECT_EQ(next_attempt(task), la(2026, 11, 2, 0, 0));  // the 25-hour day ends at local midnight

  clock_.set(la(2026, 11, 2, 0, 0, 1));
  EXPECT_TRUE(admit(task));
  // In daily mode the recorded slot is the start of the local day.
  EXPECT_EQ(start_of(task)["slot"], la(2026, 11, 2, 0, 0));
}

TEST_F(SchedulerTest, PausesHoldAndNeverShorten) {
  policy(Json::object());
  const double now = clock_.now();
  // A project-scoped pause, given under UC9, holds every channel, as UC2 shows.
  scheduler_.pause("UC9", now + 3600, "quota_wait", PauseScope::project);
  scheduler_.pause("UC1", now + 100, "quota_wait", PauseScope::project);  // shorter: kept at +3600
  EXPECT_EQ(scheduler_.paused_until("UC1"), now + 3600);
  EXPECT_EQ(scheduler_.paused_until("UC2"), now + 3600);
  const auto task = add(Json::object(), "UC2");
  EXPECT_FALSE(admit(task));
  EXPECT_EQ(next_attempt(task), now + 3600);
  // A longer channel pause on UC2 lengthens that channel's wait beyond the project one.
  scheduler_.pause("UC2", now + 7200, "quota_wait");
  EXPECT_EQ(scheduler_.paused_until("UC2"), now + 7200);
  const auto listed = scheduler_.pauses();
  ASSERT_EQ(listed.size(), 2u);
  // The project pause is listed first, under channel "*".
  EXPECT_EQ(listed[0]["channel_id"], "*");
  EXPECT_EQ(listed[1]["until"], now + 7200);
  clock_.advance(8000);
  // After 8000 s both pauses have ended and neither is listed.
  EXPECT_TRUE(scheduler_.pauses().empty());
}

TEST_F(SchedulerTest, ResumableTasksPassEveryBudgetButNotPausesOrNotBefore) {
  // The alias is disabled, its rolling limit of 1 is already used, and an auth_required task is
  // queued; each of these holds new starts elsewhere in these tests.
  policy({{"enabled", false}, {"rolling_limit", 1}});
  other_starts(1, clock_.now() - 10);
  add({{"state", "auth_required"}});
  const auto resuming = add({{"session_uri", "https://upload.example/s"}, {"state", "uploading"}});
  const auto finishing = add({{"video_id", "vid"}, {"state", "retry"}});
  EXPECT_TRUE(admit(resuming));
  EXPECT_TRUE(admit(finishing));
  // A task with an upload session or a video id passes without a start row being written.
  EXPECT_TRUE(start_of(resuming).is_null());

  store_.update(resuming, {{"not_before", clock_.now() + 50}});
  EXPECT_FALSE(admit(resuming));
  EXPECT_EQ(next_attempt(resuming), clock_.now() + 50);
  scheduler_.pause("UC1", clock_.now() + 500, "quota_wait");
  EXPECT_FALSE(admit(finishing));
  EXPECT_EQ(next_attempt(finishing), clock_.now() + 500);
}

TEST_F(SchedulerTest, HoldsDisabledAliasesAndIntakesAndStartsWithoutPolicy) {
  const double now = clock_.now();
  // No policy: starts at once and records the start.
  const auto free = add(Json::object(), "UC5", "nopolicy");
  // An account without a policy starts at once, and the start's slot is the moment of admission.
  EXPECT_TRUE(admit(free));
  EXPECT_EQ(start_of(free)["slot"], now);

  policy({{"enabled", false}});
  const auto disabled = add();
  EXPECT_FALSE(admit(disabled));
  EXPECT_EQ(next_attempt(disabled), now + 60);

  policy(Json::object());
  const auto held = add();
  const auto auth = add({{"state", "auth_required"}});
  EXPECT_FALSE(admit(held));
  // A queued auth_required task in the alias holds its new starts for 300 s. It is marked failed
  // before the intake case, whose hold is 60 s instead.
  EXPECT_EQ(next_attempt(held), now + 300);
  store_.update(auth, {{"state", "failed"}});

  const auto claimed = add();
  store_.transact([&](Connection& db) {
    // An intake still in state claiming holds the task linked to it, without writing a start.
    db.execute("INSERT INTO intakes (id, root, account, video_name, files, defaults, original_dir, current_dir, state) "
               "VALUES ('in1', '/r', 'main', 'v', '[]', '{}', '/r/u', '/r/u', 'claiming')");
    db.execute("UPDATE targets SET intake_id = 'in1' WHERE id = ?", {claimed});
  });
  EXPECT_FALSE(admit(claimed));
  EXPECT_EQ(next_attempt(claimed), now + 60);
  EXPECT_TRUE(start_of(claimed).is_null());

  // respect_due: a task pushed back earlier in the pass is left alone.
  EXPECT_FALSE(admit(claimed, true));
}

TEST_F(SchedulerTest, SharedReaderSeesEveryCommittedChange) {
  policy({{"slots", {"10:00"}}, {"slot_counts", {{"10:00", 2}}}});
  Connection reader(store_.db());
  const auto first = add(), second = add(), third = add();
  EXPECT_TRUE(scheduler_.admit({{"id", first}}, true, &reader));
  // admit leaves the reader outside a transaction, so its later reads see later commits.
  EXPECT_FALSE(reader.in_transaction());
  EXPECT_TRUE(scheduler_.admit({{"id", second}}, true, &reader));  // holds a reservation from the batch
  store_.update(third, {{"state", "auth_required"}});
  const auto fourth = add();
  EXPECT_FALSE(scheduler_.admit({{"id", fourth}}, true, &reader));
  EXPECT_EQ(next_attempt(fourth), clock_.now() + 300);  // the hold written after the reader opened
  EXPECT_FALSE(scheduler_.admit({{"id", fourth}}, true, &reader));  // now not due: left alone
  EXPECT_EQ(next_attempt(fourth), clock_.now() + 300);
}

TEST_F(SchedulerTest, StatesAndMissingTasks) {
  policy(Json::object());
  const auto done = add({{"state", "done"}});
  // A done task is refused without touching next_attempt, and an unknown id throws InvalidInput.
  EXPECT_FALSE(admit(done));
  EXPECT_EQ(next_attempt(done), 0);
  EXPECT_THROW(admit("missing"), errors::InvalidInput);
}

TEST_F(SchedulerTest, StatsPerAccount) {
  policy({{"mode", "daily"}, {"timezone", "Asia/Shanghai"}});
  const auto done = add();
  store_.update(done, {{"state", "done"}});
  other_starts(2, clock_.now() - 100);
  // Only the first of the three entries is reported back. The unset daily_target and rolling_limit
  // appear as 3 and 8, today_completed counts the done task, and rolling_started counts the two
  // other starts.
  const auto stats = scheduler_.stats({Json{{"account", "main"}, {"channel_id", "UC1"}},
                                       Json{{"account", "main"}, {"error", "record_invalid"}},
                                       Json{{"account", "nopolicy"}, {"channel_id", "UC2"}}});
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(text::to_stored_text(stats[0]),
            R"({"account": "main", "channel_id": "UC1", "today_completed": 1, "timezone": "Asia/Shanghai", )"
            R"("daily_target": 3, "mode": "daily", "rolling_started": 2, "rolling_limit": 8})");
}

}  // namespace
}  // namespace vu::scheduler
