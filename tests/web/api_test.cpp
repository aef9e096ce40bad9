// The JSON routes over real HTTP: strict bodies, the views with logic of
// their own, and each route reaching its operation.

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "config/config_store.h"
#include "service/service_fixture.h"
#include "support/test_support.h"
#include "web/native_pick.h"
#include "web/web_fixture.h"

namespace vu::web::testing_support {
namespace {

using service::testing_support::RecordingAdapter;
using service::testing_support::Script;

// A one-cue SRT body written wherever a test needs a caption file.
constexpr const char* kSrt = "1\n00:00:01,000 --> 00:00:02,000\nhello\n";

// Runs the app over real HTTP through WebTest. Its adapter factory hands out RecordingAdapter
// instances over this fixture's script_.
class ApiTest : public WebTest {
 protected:
  ApiTest() {
    // The account name passed in is ignored, so every account gets an adapter over the same
    // script_, captured through this.
    adapter_factory_ = [this](const std::string&) { return std::make_unique<RecordingAdapter>(script_); };
    // Created up front because enqueue writes its videos there.
    fs::create_directories(dir_ / "videos");
  }

  // A video queued through the API for the authorised alias "main".
  Json enqueue(const std::string& name, const Json& extra = Json::object()) {
    // The content includes the name, so each video has its own bytes and fingerprint, while
    // queueing the same name twice rewrites identical bytes.
    vu::testing::write_file(dir_ / "videos" / name, "video bytes of " + name);
    // stable_seconds 0 skips waiting for the file to settle; the strict-body cases below show that
    // path alone is not enough.
    Json body = {{"path", (dir_ / "videos" / name).string()}, {"made_for_kids", false}, {"stable_seconds", 0}};
    // Keys in extra replace or add to the base body.
    for (const auto& [key, value] : extra.items()) body[key] = value;
    return call_json("POST", "/api/tasks", body);
  }

  Script script_;
};

TEST_F(ApiTest, BodiesAreCheckedStrictlyAndRefusedWith422) {
  authorize("main", "UC1");
  start();
  vu::testing::write_file(dir_ / "videos/a.mp4", "bytes");
  const std::string video = (dir_ / "videos/a.mp4").string();
  // The accepted body that each case's with() alters in one key.
  Json base = {{"path", video}, {"made_for_kids", false}, {"stable_seconds", 0}};
  auto with = [&](const Json& changes) {
    Json body = base;
    for (const auto& [key, value] : changes.items()) body[key] = value;
    return body;
  };
  // One more than a thousand ids, refused as too_long by both the bulk and storage-clean routes.
  Json thousand_and_one = Json::array();
  for (int i = 0; i < 1001; ++i) thousand_and_one.push_back("id" + std::to_string(i));
  Json eleven = Json::array();
  // Eleven tracks, one over the ten-track caption limit.
  for (int i = 0; i < 11; ++i) eleven.push_back({{"path", "/c.srt"}, {"language", "en"}});
  struct Case {
    std::string method;
    std::string path;
    std::string body;
    std::string type;  // of the first failure
  };
  auto text = [](const Json& value) { return text::to_stored_text(value); };
  // Every row must be refused with 422 before its route acts. Booleans, numbers and strings are
  // never coerced: 1, "false", "5" and 1.5 each fail. An empty body counts as missing, and a body
  // that is not an object gives model_type. The retry row uses the unknown id abc yet still gets
  // 422, so the body is checked before the task is looked up. Caption preview needs exactly one
  // source, so both paths and folder, or neither, give value_error.
  const Case cases[] = {
      {"POST", "/api/tasks", text(with({{"extra", 1}})), "extra_forbidden"},
      {"POST", "/api/tasks", text(Json{{"path", video}}), "missing"},
      {"POST", "/api/tasks", text(with({{"made_for_kids", 1}})), "bool_type"},
      {"POST", "/api/tasks", text(with({{"made_for_kids", "false"}})), "bool_type"},
      {"POST", "/api/tasks", text(with({{"path", 5}})), "string_type"},
      {"POST", "/api/tasks", text(with({{"stable_seconds", "5"}})), "number_type"},
      {"POST", "/api/tasks", text(with({{"stable_seconds", 301}})), "less_than_equal"},
      {"POST", "/api/tasks", text(with({{"not_before", -1}})), "greater_than_equal"},
      {"POST", "/api/tasks", text(with({{"tags", {"a", 1}}})), "string_type"},
      {"POST", "/api/tasks", text(with({{"captions", {{{"path", "/c.srt"}}}}})), "missing"},
      {"POST", "/api/tasks", text(with({{"captions", eleven}})), "too_long"},
      {"POST", "/api/tasks", "{\"path\": ", "json_invalid"},
      {"POST", "/api/tasks", "", "missing"},
      {"POST", "/api/tasks", "[]", "model_type"},
      {"POST", "/api/automation", text(Json{{"enabled", 1}}), "bool_type"},
      {"POST", "/api/automation", text(Json{{"enabled", "true"}}), "bool_type"},
      {"POST", "/api/inbox/priority", text(Json{{"watch_id", "w1"}, {"names", {"a.mp4"}}, {"priority", "1"}}),
       "int_type"},
      {"POST", "/api/inbox/priority", text(Json{{"watch_id", "w1"}, {"names", {"a.mp4"}}, {"priority", 1.5}}),
       "int_type"},
      {"POST", "/api/inbox/priority", text(Json{{"watch_id", "w1"}, {"names", {"a.mp4"}}, {"priority", 1000001}}),
       "less_than_equal"},
      {"POST", "/api/tasks/bulk", text(Json{{"ids", thousand_and_one}}), "too_long"},
      {"POST", "/api/tasks/bulk", text(Json{{"ids", Json::array()}}), "too_short"},
      {"POST", "/api/tasks/cancel", text(Json{{"ids", "abc"}}), "list_type"},
      {"POST", "/api/tasks/abc/retry", text(Json{{"confirm_playlist_absent", "yes"}}), "bool_type"},
      {"POST", "/api/tasks/abc/resolve", text(Json::object()), "missing"},
      {"POST", "/api/tasks/abc/captions", text(Json{{"captions", Json::array()}}), "too_short"},
      {"POST", "/api/captions/preview", text(Json{{"ids", {"a"}}, {"paths", {"/a.srt"}}, {"folder", "/subs"}}),
       "value_error"},
      {"POST", "/api/captions/preview", text(Json{{"ids", {"a"}}}), "value_error"},
      {"POST", "/api/captions/batch", text(Json{{"items", {{{"task_id", "a"}}}}}), "missing"},
      {"POST", "/api/storage/clean", text(Json{{"ids", thousand_and_one}}), "too_long"},
      {"POST", "/api/storage/abandon", text(Json{{"ids", {"a"}}, {"confirm_abandon", 0}}), "bool_type"},
      {"POST", "/api/pick", text(Json{{"kind", nullptr}}), "string_type"},
      {"POST", "/api/accounts/login", text(Json{{"account", "main"}, {"channel_id", 7}}), "string_type"},
      {"PUT", "/api/config", "[]", "model_type"},
      {"PUT", "/api/templates", "\"x\"", "model_type"},
      {"POST", "/api/storage/settings", "1", "model_type"},
      {"POST", "/api/client-secret", "null", "model_type"},
  };
  // Taken before the bad requests, then compared at the end to show none of them changed the
  // configuration.
  const Json config_before = call_json("GET", "/api/config", nullptr);
  for (const auto& c : cases) {
    auto response = call(c.method, c.path, c.body);
    // A null response means the HTTP exchange itself failed, so ASSERT stops before it is
    // dereferenced.
    ASSERT_TRUE(response) << c.path;
    EXPECT_EQ(response->status, 422) << c.path << " " << c.body << "\n" << response->body;
    const Json answer = text::parse_json(response->body);
    EXPECT_EQ(answer["error"], "validation_error") << response->body;
    // Only the first detail entry is checked, since a body may break several rules.
    EXPECT_EQ(answer["detail"][0]["type"], c.type) << c.path << " " << c.body << "\n" << response->body;
  }
  // The source rule names its text; nothing was queued or changed.
  const Json preview = call_json("POST", "/api/captions/preview", Json{{"ids", {"a"}}}, 422);
  EXPECT_EQ(preview["detail"][0]["msg"], "请选择字幕文件或一个字幕文件夹");
  // view=all also lists hidden tasks, so an empty array means no request created a task.
  EXPECT_EQ(call_json("GET", "/api/tasks?view=all", nullptr), Json::array());
  EXPECT_EQ(call_json("GET", "/api/config", nullptr), config_before);
  // The refused secret body must not leave a file behind.
  EXPECT_FALSE(fs::exists(home() / "client_secret.json"));
}

TEST_F(ApiTest, AccountAliasesAreCheckedWithTheirOwnMessages) {
  start();
  // Alias rules answer 400 invalid_input, not the 422 of body validation.
  const Json alias_rule = {{"error", "invalid_input"},
                           {"message", "账号别名仅支持1–64位英文字母、数字、下划线和连字符，不能使用中文"}};
  // The same rule and text apply on all three account routes.
  for (const std::string route : {"check", "logout", "login"})
    EXPECT_EQ(call_json("POST", "/api/accounts/" + route, Json{{"account", "频道"}}, 400), alias_rule) << route;
  // 65 characters, one over the 64 allowed.
  EXPECT_EQ(call_json("POST", "/api/accounts/login", Json{{"account", std::string(65, 'a')}}, 400), alias_rule);
  vu::testing::write_file(dir_ / "v.mp4", "v");
  // The task route refuses the same alias with a shorter text of its own.
  EXPECT_EQ(call_json("POST", "/api/tasks",
                      Json{{"path", (dir_ / "v.mp4").string()}, {"made_for_kids", false}, {"account", "频道"}}, 400)["message"],
            "账号别名只能使用英文、数字、下划线和连字符");
}

TEST_F(ApiTest, QueuesAVideoAndShowsItsTaskView) {
  authorize("main", "UC1");
  vu::testing::write_file(dir_ / "videos/trip.zh.srt", kSrt);
  start();
  // A null title falls back to the stem, and a null caption name falls back to the language, as
  // the view below shows.
  const Json task = enqueue("trip.mp4", {{"title", nullptr},
                                         {"tags", {"a"}},
                                         {"publish_at", "2030-05-01T10:00:00+02:00"},
                                         {"playlist_id", "PL1"},
                                         {"captions", {{{"path", (dir_ / "videos/trip.zh.srt").string()},
                                                        {"language", "zh"},
                                                        {"name", nullptr}}}}});
  EXPECT_EQ(task["state"], "queued");
  EXPECT_EQ(task["account"], "main");
  // The task answer leaves out metadata, so the test reads it from the store, where it is kept as
  // JSON text.
  EXPECT_FALSE(task.contains("metadata"));
  const std::string id = task["id"];
  const Json stored = text::parse_json(app_->service().store().get(id)["metadata"].get<std::string>());
  // No category was sent, and "1" is stored.
  EXPECT_EQ(stored["category_id"], "1");
  EXPECT_EQ(stored["title"], "trip");
  // Queued twice: the same task.
  EXPECT_EQ(enqueue("trip.mp4")["id"], id);

  // The second enqueue left a single task in the list.
  const Json views = call_json("GET", "/api/tasks", nullptr);
  ASSERT_EQ(views.size(), 1u);
  const Json& view = views[0];
  EXPECT_EQ(view["id"], id);
  EXPECT_EQ(view["title"], "trip");
  EXPECT_EQ(view["filename"], "trip.mp4");
  EXPECT_EQ(view["has_started"], false);
  EXPECT_EQ(view["playlist_uncertain"], false);
  EXPECT_EQ(view["caption_total"], 1);
  EXPECT_EQ(view["caption_uploaded"], 0);
  EXPECT_EQ(view["captions"], Json::array({{{"path", (dir_ / "videos/trip.zh.srt").string()},
                                            {"language", "zh"},
                                            {"name", "zh"}}}));
  // The staging copy lives under the home directory, named by the video's SHA-256.
  EXPECT_EQ(view["local_path"], (home() / "staging" / app_->service().store().get(id)["sha256"].get<std::string>()).string());
  // The view never exposes the upload session URI.
  EXPECT_FALSE(view.contains("session_uri"));
  // The view shows the UTC form, 08:00Z for 10:00 at +02:00.
  EXPECT_EQ(view["publish_at"], "2030-05-01T08:00:00Z");
  EXPECT_EQ(view["schedule_done"], false);
  EXPECT_EQ(view["playlist_id"], "PL1");
  EXPECT_EQ(view["playlist_done"], false);

  const Json state = call_json("GET", "/api/state", nullptr);
  std::vector<std::string> keys;
  for (const auto& [key, value] : state.items()) keys.push_back(key);
  // The test fixes the key order of /api/state, so a new key has to go where this list expects it.
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "tasks", "accounts", "stats", "usage", "templates", "events",
                                            "automation_enabled", "worker", "pauses", "auth_jobs",
                                            "client_configured"}));
  EXPECT_EQ(state["version"], "0.3.5");
  // The tasks in the state are the same views as the default /api/tasks list.
  EXPECT_EQ(state["tasks"], views);
  // Before any tick the worker is idle, with no tick time and no error.
  EXPECT_EQ(state["worker"], Json({{"busy", false}, {"last_tick", nullptr}, {"error", nullptr}}));
  EXPECT_EQ(state["client_configured"], false);
}

TEST_F(ApiTest, TaskRoutesReachTheirOperations) {
  authorize("main", "UC1");
  start();
  const std::string a = enqueue("a.mp4")["id"];
  const std::string b = enqueue("b.mp4")["id"];
  // ids give the new order, b before a; count is how many tasks were placed.
  EXPECT_EQ(call_json("POST", "/api/tasks/order", Json{{"ids", {b, a}}}), Json({{"count", 2}}));
  EXPECT_EQ(call_json("GET", "/api/tasks", nullptr)[0]["id"], b);
  // Priority moves a back to the front.
  EXPECT_EQ(call_json("POST", "/api/tasks/priority", Json{{"ids", {a}}}), Json({{"count", 1}}));
  EXPECT_EQ(call_json("GET", "/api/tasks", nullptr)[0]["id"], a);

  vu::testing::write_file(dir_ / "videos/b.srt", kSrt);
  const Json with_caption = call_json(
      "POST", "/api/tasks/" + b + "/captions",
      Json{{"captions", {{{"path", (dir_ / "videos/b.srt").string()}, {"language", "en"}, {"name", "English"}}}}});
  EXPECT_EQ(with_caption["id"], b);
  // After a moved ahead, b is second in the list.
  EXPECT_EQ(call_json("GET", "/api/tasks", nullptr)[1]["captions"][0]["name"], "English");

  // Cancel answers with the changed tasks in full.
  const Json cancelled = call_json("POST", "/api/tasks/cancel", Json{{"ids", {a}}});
  EXPECT_EQ(cancelled["tasks"][0]["state"], "cancelled") << cancelled;
  EXPECT_EQ(call_json("POST", "/api/tasks/bulk", Json{{"ids", {a}}, {"action", "hide"}})["count"], 1);
  // The hidden task a still shows in view=all, so both tasks remain.
  EXPECT_EQ(call_json("GET", "/api/tasks?view=all", nullptr).size(), 2u);
  // An unknown id is a 400 with its own message on the retry, resolve and remote routes.
  EXPECT_EQ(call_json("POST", "/api/tasks/nope/retry", Json::object(), 400)["message"], "任务不存在");
  EXPECT_EQ(call_json("POST", "/api/tasks/nope/resolve", Json{{"video_id", "v"}}, 400)["message"], "任务不存在");
  EXPECT_EQ(call_json("GET", "/api/tasks/nope/remote", nullptr, 400)["message"], "任务不存在");
}

TEST_F(ApiTest, CaptionPreviewAndBatchAttachment) {
  authorize("main", "UC1");
  start();
  const std::string id = enqueue("trip.mp4")["id"];
  fs::create_directories(dir_ / "subs");
  // trip.srt and trip.en.srt share the video's stem; other.srt matches no video.
  vu::testing::write_file(dir_ / "subs/trip.srt", kSrt);
  vu::testing::write_file(dir_ / "subs/trip.en.srt", kSrt);
  vu::testing::write_file(dir_ / "subs/other.srt", kSrt);
  const Json preview =
      call_json("POST", "/api/captions/preview", Json{{"ids", {id}}, {"folder", (dir_ / "subs").string()}});
  // The two matching files give two rows, and the third goes to unmatched.
  ASSERT_EQ(preview["rows"].size(), 2u) << preview;
  // The rows come back with languages en then zh.
  EXPECT_EQ(preview["rows"][0]["language"], "en");
  EXPECT_EQ(preview["rows"][1]["language"], "zh");
  EXPECT_EQ(preview["rows"][0]["status"], "ready");
  EXPECT_EQ(preview["unmatched"], Json::array({{{"path", (dir_ / "subs/other.srt").string()},
                                                {"reason", "没有对应的视频文件名"}}}));
  // Previewing writes nothing: the stored metadata still does not name trip.en.srt.
  EXPECT_EQ(app_->service().store().get(id)["metadata"].get<std::string>().find("trip.en.srt"), std::string::npos);

  // Null names let each track take its language as name.
  Json tracks = Json::array();
  for (const auto& row : preview["rows"])
    tracks.push_back({{"path", row["path"]}, {"language", row["language"]}, {"name", nullptr}});
  const Json attached =
      call_json("POST", "/api/captions/batch", Json{{"items", {{{"task_id", id}, {"captions", tracks}}}}});
  ASSERT_EQ(attached["tasks"].size(), 1u) << attached;
  EXPECT_EQ(attached["tasks"][0]["id"], id);
  // Both tracks were attached to the one task.
  EXPECT_EQ(call_json("GET", "/api/tasks", nullptr)[0]["caption_total"], 2);
}

TEST_F(ApiTest, ConfigurationSaveKeepsTheSwitchAndWakesQueuedTasks) {
  authorize("main", "UC1");
  start();
  const std::string id = enqueue("a.mp4")["id"];
  // Sets a nonzero next_attempt, which saving the configuration must reset to 0.
  app_->service().store().update(id, {{"next_attempt", 4102444800.0}});
  EXPECT_EQ(call_json("POST", "/api/automation", Json{{"enabled", false}}), Json({{"enabled", false}}));
  Json config = call_json("GET", "/api/config", nullptr);
  // The body tries to switch automation on and changes retention_days.
  config["automation_enabled"] = true;
  config["retention_days"] = 7;
  const Json saved = call_json("PUT", "/api/config", config);
  // The switch stays off: saving the configuration keeps it, and only /api/automation changes it,
  // while retention_days is saved.
  EXPECT_EQ(saved["automation_enabled"], false);
  EXPECT_EQ(saved["retention_days"], 7);
  EXPECT_EQ(app_->service().config().get()["automation_enabled"], false);
  EXPECT_EQ(app_->service().store().get(id)["next_attempt"].get<double>(), 0.0);
  // The configuration's own rules answer 400.
  config["retention_days"] = 5000;
  // 5000 days breaks the configuration's range and is answered by its own rule.
  EXPECT_EQ(call_json("PUT", "/api/config", config, 400)["error"], "invalid_input");
  EXPECT_EQ(call_json("POST", "/api/automation", Json{{"enabled", true}}), Json({{"enabled", true}}));
  // The switch set through its route shows in /api/state.
  EXPECT_EQ(call_json("GET", "/api/state", nullptr)["automation_enabled"], true);
}

TEST_F(ApiTest, PlanForecastPlacesQueuedTasksWithoutWriting) {
  authorize("main", "UC1");
  start();
  Json config = call_json("GET", "/api/config", nullptr);
  // Daily mode with a target of one, so the second queued task cannot start on the same day as the
  // first.
  config["channels"]["main"] = {{"enabled", true}, {"timezone", "Asia/Shanghai"}, {"slots", {"09:00"}},
                                {"rolling_limit", 8}, {"mode", "daily"}, {"daily_target", 1}};
  call_json("PUT", "/api/config", config);
  const std::string first = enqueue("a.mp4")["id"], second = enqueue("b.mp4")["id"];
  // Reads every row of the scheduling and event tables in rowid order within one transaction, so
  // two snapshots compare exactly.
  const auto stored = [&] {
    return app_->service().store().transact([](store::Connection& db) {
      Json all = Json::array();
      for (const char* table : {"targets", "starts", "completions", "batch_members", "pauses", "events"})
        all.push_back(db.query(std::string("SELECT * FROM ") + table + " ORDER BY rowid"));
      return all;
    });
  };
  const Json before = stored();
  const Json plan = call_json("GET", "/api/plan", nullptr);
  // Building the plan must leave every one of these tables unchanged.
  EXPECT_EQ(stored(), before);
  // Automation was never switched on here, yet the plan still places both tasks.
  EXPECT_EQ(plan["automation_enabled"], false);
  ASSERT_EQ(plan["channels"].size(), 1u);
  const Json& channel = plan["channels"][0];
  EXPECT_EQ(channel["account"], "main");
  EXPECT_EQ(channel["mode"], "daily");
  EXPECT_EQ(channel["timezone"], "Asia/Shanghai");
  ASSERT_EQ(channel["tasks"].size(), 2u);
  EXPECT_EQ(channel["tasks"][0]["id"], first);
  EXPECT_EQ(channel["tasks"][0]["title"], "a");
  EXPECT_EQ(channel["tasks"][1]["id"], second);
  // One a day: the second waits for the next local midnight in Shanghai
  // (UTC+8, so a multiple of 86400 shifted by 16 hours).
  const double next = channel["tasks"][1]["start_at"].get<double>();
  // The start is compared with the plan's own now, not the test's clock.
  EXPECT_GT(next, plan["now"].get<double>());
  EXPECT_EQ(std::fmod(next + 8 * 3600, 86400.0), 0.0);
}

TEST_F(ApiTest, RunningUploadsCarryTheirRateAndTimeLeft) {
  authorize("main", "UC1");
  start();
  const std::string id = enqueue("big.mp4")["id"];
  // Updates go straight to the store, as the uploading process would make them.
  const auto& store = app_->service().store();
  const auto view = [&] { return call_json("GET", "/api/tasks", nullptr)[0]; };
  // A queued task has no rate yet.
  EXPECT_EQ(view()["upload_rate"], nullptr);
  // The uploading process confirms offsets; the views see them move.
  store.update(id, {{"state", "uploading"}, {"offset", 0}});
  // Kept so the expected rate uses the stored times, not the time the view was read.
  const double first = store.get(id)["updated_at"].get<double>();
  Json seen = view();
  // A single offset gives no interval, so both fields stay null.
  EXPECT_EQ(seen["upload_rate"], nullptr);
  EXPECT_EQ(seen["seconds_left"], nullptr);
  // 200 ms between the two updates makes the interval measurable.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  store.update(id, {{"offset", 10}});
  const double second = store.get(id)["updated_at"].get<double>();
  seen = view();
  // Measured between the times the offsets were stored, not when seen.
  const double rate = 10 / (second - first);
  ASSERT_TRUE(seen["upload_rate"].is_number()) << seen.dump();
  // Both values are rounded. For example, 10 bytes over about 0.2 s gives 50 bytes a second, and
  // the 22-byte file then leaves (22 − 10) / 50 = 0.24, which rounds to 0 seconds.
  EXPECT_EQ(seen["upload_rate"].get<double>(), std::round(rate));
  EXPECT_EQ(seen["seconds_left"].get<double>(), std::round((seen["size"].get<double>() - 10) / rate));
  // Done: no rate any more.
  store.update(id, {{"state", "done"}});
  // Leaving the uploading state clears the rate.
  EXPECT_EQ(view()["upload_rate"], nullptr);
}

TEST_F(ApiTest, TemplatesAndTheirDeletionWhileAWatchUsesThem) {
  start();
  // t1's title uses the {filename} placeholder; t2 is empty and unused.
  const Json library = {{"templates", {{{"id", "t1"}, {"name", "T"}, {"metadata", {{"title", "[{filename}]"}}}},
                                       {{"id", "t2"}, {"name", "U"}, {"metadata", Json::object()}}}}};
  EXPECT_EQ(call_json("PUT", "/api/templates", library)["templates"].size(), 2u);
  Json config = call_json("GET", "/api/config", nullptr);
  fs::create_directories(dir_ / "root");
  config["channels"] = {{"main", Json::object()}};
  // The watch points at t1, which is what blocks t1's deletion below.
  config["watches"] = {{{"id", "w1"},
                        {"root", (dir_ / "root").string()},
                        {"account", "main"},
                        {"enabled", true},
                        {"template_id", "t1"},
                        {"stable_seconds", 10},
                        {"defaults", {{"made_for_kids", false}}}}};
  call_json("PUT", "/api/config", config);
  // Snapshot of the template file, compared after the refused deletion.
  const std::string before = vu::testing::read_file(home() / "templates.json");
  EXPECT_EQ(call_json("DELETE", "/api/templates/t1", nullptr, 400)["message"], "模板仍被监控目录使用，请先解除目录引用");
  // The refusal leaves the file byte for byte as before.
  EXPECT_EQ(vu::testing::read_file(home() / "templates.json"), before);
  EXPECT_EQ(call_json("DELETE", "/api/templates/t2", nullptr)["templates"].size(), 1u);
  // Deleting an unknown id is not an error and returns the list unchanged.
  EXPECT_EQ(call_json("DELETE", "/api/templates/none", nullptr)["templates"].size(), 1u);
  EXPECT_EQ(call_json("GET", "/api/templates", nullptr)["templates"][0]["id"], "t1");
  // The folder routes answer for the configured watch.
  EXPECT_EQ(call_json("POST", "/api/scan", nullptr), Json({{"ok", true}}));
  EXPECT_TRUE(call_json("GET", "/api/inbox", nullptr).is_array());
  // An unknown watch id is refused as invalid_input.
  EXPECT_EQ(call_json("POST", "/api/inbox/priority", Json{{"watch_id", "nope"}, {"names", {"a.mp4"}}}, 400)["error"],
            "invalid_input");
}

TEST_F(ApiTest, StorageRoutes) {
  start();
  EXPECT_TRUE(call_json("GET", "/api/storage", nullptr).is_object());
  Json settings = call_json("GET", "/api/storage/settings", nullptr);
  ASSERT_TRUE(settings.is_object());
  // Posting the settings back unchanged answers them unchanged.
  EXPECT_EQ(call_json("POST", "/api/storage/settings", settings), settings);
  EXPECT_TRUE(call_json("POST", "/api/storage/clean", Json::object()).is_object());
  // A null ids is accepted the same as leaving ids out.
  EXPECT_TRUE(call_json("POST", "/api/storage/clean", Json{{"ids", nullptr}}).is_object());
}

TEST_F(ApiTest, ClientSecretIsCheckedAndNeverReturned) {
  start();
  // An installed client with the expected auth and token endpoints, which is the only accepted
  // shape.
  const Json installed = {{"client_id", "id.apps.googleusercontent.com"},
                          {"client_secret", "very-secret-value"},
                          {"auth_uri", "https://accounts.google.com/o/oauth2/auth"},
                          {"token_uri", "https://oauth2.googleapis.com/token"}};
  const std::string refusal = "需要 Google 官方 Desktop app OAuth 客户端 JSON";
  Json other_token = installed;
  // The same client with a different token endpoint.
  other_token["token_uri"] = "https://evil.example/token";
  Json empty_secret = installed;
  empty_secret["client_secret"] = "";
  // Four refusals: a web key instead of installed, a different token endpoint, an empty secret,
  // and installed that is not an object.
  for (const Json& body : {Json{{"web", installed}}, Json{{"installed", other_token}}, Json{{"installed", empty_secret}},
                           Json{{"installed", "x"}}})
    EXPECT_EQ(call_json("POST", "/api/client-secret", body, 400)["message"], refusal) << body;
  // None of the refused bodies was written to disk.
  EXPECT_FALSE(fs::exists(home() / "client_secret.json"));

  EXPECT_EQ(call_json("POST", "/api/client-secret", Json{{"installed", installed}}), Json({{"configured", true}}));
  // Written readable and writable by the owner only.
  EXPECT_EQ(vu::testing::file_mode(home() / "client_secret.json"), 0600u);
  EXPECT_EQ(files::read_json(home() / "client_secret.json"), Json({{"installed", installed}}));
  const auto state = call("GET", "/api/state");
  ASSERT_TRUE(state);
  EXPECT_EQ(text::parse_json(state->body)["client_configured"], true);
  // The state reports only that a client is configured, never the secret itself.
  EXPECT_EQ(state->body.find("very-secret-value"), std::string::npos);
}

TEST_F(ApiTest, AccountListReadsEveryTokenFile) {
  authorize("main", "UC1");
  authorize("b-side", "UC2");
  // The file holds broken JSON.
  vu::testing::write_file(home() / "tokens/youtube_broken.json", "{not json", 0600);
  // The alias contains a space, so the record is invalid even though its JSON parses.
  vu::testing::write_file(home() / "tokens/youtube_bad alias.json", "{}", 0600);
  // A .lock file is not an account record and does not show in the list.
  vu::testing::write_file(home() / "tokens/youtube_main.lock", "", 0600);
  // Without the account prefix, other.json is not listed.
  vu::testing::write_file(home() / "tokens/other.json", "{}", 0600);
  start();
  const Json accounts = call_json("GET", "/api/state", nullptr)["accounts"];
  // Sorted by alias; unreadable or invalid records still appear as unauthorised with
  // record_invalid.
  EXPECT_EQ(accounts, Json::array({{{"account", "b-side"}, {"channel_id", "UC2"}, {"channel_title", "T"}, {"authorized", true}},
                                   {{"account", "bad alias"}, {"authorized", false}, {"error", "record_invalid"}},
                                   {{"account", "broken"}, {"authorized", false}, {"error", "record_invalid"}},
                                   {{"account", "main"}, {"channel_id", "UC1"}, {"channel_title", "T"}, {"authorized", true}}}));
  // Logout here is local only: the account stays listed but is no longer authorised.
  EXPECT_EQ(call_json("POST", "/api/accounts/logout", Json{{"account", "main"}}),
            Json({{"account", "main"}, {"authorized", false}, {"local_only", true}}));
  // Index 3 is main in the sorted list.
  EXPECT_EQ(call_json("GET", "/api/state", nullptr)["accounts"][3]["authorized"], false);
}

TEST_F(ApiTest, LoginJobsOnePerAccountWhileWaiting) {
  // The browser does nothing, so each login waits for its redirect until
  // the short limit of this test.
  login_.wait = std::chrono::milliseconds(1500);
  // The announcement is dropped, so nothing ever completes the login.
  login_.announce = [](const std::string&) {};
  files::private_dir(home());
  // A valid installed client is written directly, since login needs one.
  files::atomic_json(home() / "client_secret.json",
                     {{"installed",
                       {{"client_id", "id.apps.googleusercontent.com"},
                        {"client_secret", "s"},
                        {"auth_uri", "https://accounts.google.com/o/oauth2/auth"},
                        {"token_uri", "https://oauth2.googleapis.com/token"}}}});
  start();
  const Json first = call_json("POST", "/api/accounts/login", Json{{"account", "main"}});
  EXPECT_EQ(first["state"], "waiting");
  // The job id is 32 characters long.
  EXPECT_EQ(first["job_id"].get<std::string>().size(), 32u);
  // A second login for the same account is refused while its first job waits.
  EXPECT_EQ(call_json("POST", "/api/accounts/login", Json{{"account", "main"}}, 400)["message"],
            "此账号已有授权窗口，请先完成或等待超时");
  // A different account may log in at the same time.
  const Json second = call_json("POST", "/api/accounts/login", Json{{"account", "other"}});
  Json jobs = call_json("GET", "/api/state", nullptr)["auth_jobs"];
  EXPECT_EQ(jobs[first["job_id"].get<std::string>()], Json({{"account", "main"}, {"state", "waiting"}}));
  EXPECT_EQ(jobs[second["job_id"].get<std::string>()], Json({{"account", "other"}, {"state", "waiting"}}));

  // Polls up to 200 × 50 ms = 10 s for both jobs to leave waiting.
  for (int i = 0; i < 200; ++i) {
    jobs = call_json("GET", "/api/state", nullptr)["auth_jobs"];
    if (jobs[first["job_id"].get<std::string>()]["state"] != "waiting" &&
        jobs[second["job_id"].get<std::string>()]["state"] != "waiting")
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Each job ends as failed, with a non-empty error text.
  for (const auto& [id, job] : jobs.items()) {
    EXPECT_EQ(job["state"], "failed") << job;
    EXPECT_TRUE(job["error"].is_string() && !job["error"].get<std::string>().empty()) << job;
  }
  // A finished job does not block a new one.
  EXPECT_EQ(call_json("POST", "/api/accounts/login", Json{{"account", "main"}})["state"], "waiting");
}

TEST_F(ApiTest, PickerRunsZenityAndReportsCancelAndAbsence) {
  const fs::path zenity = dir_ / "bin/zenity";
  // Answers by what it was asked; "cancel" in the title field never occurs,
  // so a flag file decides whether the user dismisses the chooser.
  vu::testing::write_file(zenity,
                          "#!/bin/sh\n"
                          "[ -e \"" + (dir_ / "dismiss").string() + "\" ] && exit 1\n"
                          "case \"$*\" in\n"
                          "  *--directory*) echo '/chosen/root folder' ;;\n"
                          "  *--multiple*) printf '/a/one.srt\\n/b/two.vtt\\n' ;;\n"
                          "  *) echo '/a/video.mp4' ;;\n"
                          "esac\n",
                          0755);
  // start() comes after the script is written, so its chooser is there for every pick below.
  start();
  // A folder path with a space comes back as one path.
  EXPECT_EQ(call_json("POST", "/api/pick", Json{{"kind", "folder"}}), Json({{"path", "/chosen/root folder"}}));
  EXPECT_EQ(call_json("POST", "/api/pick", Json{{"kind", "file"}}), Json({{"path", "/a/video.mp4"}}));
  // One path per output line, split into a list.
  EXPECT_EQ(call_json("POST", "/api/pick", Json{{"kind", "files"}}), Json({{"paths", {"/a/one.srt", "/b/two.vtt"}}}));
  vu::testing::write_file(dir_ / "dismiss", "");
  // With the flag file present the script exits 1, which is read as the user dismissing the
  // chooser: no paths for files, a null path for folder.
  EXPECT_EQ(call_json("POST", "/api/pick", Json{{"kind", "files"}}), Json({{"paths", Json::array()}}));
  EXPECT_EQ(call_json("POST", "/api/pick", Json{{"kind", "folder"}}), Json({{"path", nullptr}}));
  // An unknown kind is refused with its own message.
  EXPECT_EQ(call_json("POST", "/api/pick", Json{{"kind", "dir"}}, 400)["message"], "选择类型无效");
  fs::remove(zenity);
  // With no chooser program left, the answer asks for a pasted absolute path.
  EXPECT_EQ(call_json("POST", "/api/pick", Json{{"kind", "file"}}, 400)["message"],
            "无法打开系统选择窗口，请粘贴绝对路径");
}

TEST(PickerCommandTest, AppleScriptsAndZenityArguments) {
  // With the second argument true, picker_command builds an osascript call for the kind.
  const auto folder = picker_command("folder", true, std::nullopt);
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->program, "/usr/bin/osascript");
  EXPECT_EQ(folder->arguments, (std::vector<std::string>{
                                   "-e", "return POSIX path of (choose folder with prompt \"选择视频工作根目录\")"}));
  // A zenity path does not matter when the second argument is true; osascript is still used.
  EXPECT_EQ(picker_command("file", true, "/usr/bin/zenity")->arguments[1],
            "return POSIX path of (choose file with prompt \"选择要导入的文件\")");
  // For several files, the script joins each chosen path with a line feed.
  EXPECT_EQ(picker_command("files", true, std::nullopt)->arguments[1],
            "set picked to choose file with prompt \"选择字幕文件\" with multiple selections allowed\n"
            "set resultText to \"\"\n"
            "repeat with pickedFile in picked\n"
            "set resultText to resultText & POSIX path of pickedFile & linefeed\n"
            "end repeat\n"
            "return resultText");
  const auto files = picker_command("files", false, "/usr/bin/zenity");
  ASSERT_TRUE(files);
  EXPECT_EQ(files->program, "/usr/bin/zenity");
  // Newline is the separator, so a file name with a space stays whole.
  EXPECT_EQ(files->arguments, (std::vector<std::string>{"--file-selection", "--multiple", "--separator=\n",
                                                        "--title=选择字幕文件"}));
  // With the second argument false and no zenity path, no command is built.
  EXPECT_FALSE(picker_command("file", false, std::nullopt));
  // This message_of prefixes the error kind to the text.
  EXPECT_EQ(vu::testing::message_of([] { picker_command("dir", true, std::nullopt); }), "invalid_input: 选择类型无效");
}

}  // namespace
}  // namespace vu::web::testing_support
