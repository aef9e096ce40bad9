/*
 * Tests how ConfigStore validates, normalises and saves the JSON configuration document, and how
 * it picks the upload rate limit and the machine's time zone. Each test gets a fresh fixture in a
 * temporary directory whose HOME is its "user" folder, so the data directory and the watch roots
 * all sit under it. Most rule tests start from a valid document, change one thing, and compare the
 * exact InvalidInput text that validate raises, where an empty string means the document passed.
 * Save tests also check the stored result, that get returns it, and the file permissions. One test
 * holds the config lock from outside to show that save checks templates again under the lock.
 */
#include "config/config_store.h"

#include <date/tz.h>
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "files/private_files.h"

#include "config/template_store.h"
#include "errors/errors.h"
#include "support/test_support.h"

namespace vu::config {
namespace {

using text::Json;
namespace fs = std::filesystem;

// Members are built in declaration order. tmp_ must come before dir_, which is derived from it.
// config_ must come before templates_, which is built from config_.
class ConfigTest : public ::testing::Test {
 protected:
  // dir_ is canonicalised so that expected paths match the resolved watch roots even if the
  // temporary path passes through a symlink. Both stores use user/.video_uplinker under HOME,
  // which is the data directory that the root rules refuse.
  ConfigTest()
      : dir_(fs::canonical(tmp_.path())),
        env_{{"HOME", (dir_ / "user").string()}},
        config_(dir_ / "user/.video_uplinker", env_),
        templates_(dir_ / "user/.video_uplinker", config_, env_) {
    // The default watch root has to exist so that it resolves to a real directory, and so that the
    // symlink in WatchRules has a target.
    fs::create_directories(dir_ / "user/videos");
  }

  // Builds a watch that passes every watch rule as it stands. It is bound to the "main" channel,
  // enabled, waits 5 seconds for files to settle, and declares made_for_kids itself, so it needs
  // no template.
  Json watch(const std::string& id, const std::string& root) {
    return {{"id", id}, {"root", root}, {"account", "main"}, {"enabled", true}, {"stable_seconds", 5},
            {"defaults", {{"made_for_kids", false}}}};
  }
  // The "main" policy starts empty and is filled with defaults on save, as
  // NormalisesPoliciesAndWatches shows. validate accepts this document unchanged, which is the
  // "valid" case.
  Json document() {
    Json doc = default_config();
    doc["channels"]["main"] = Json::object();
    doc["watches"] = Json::array({watch("w1", (dir_ / "user/videos").string())});
    return doc;
  }
  // Returns the InvalidInput text, or an empty string if validate succeeds. Any other exception
  // type escapes and fails the test.
  std::string message_of(Json doc) {
    try {
      config_.validate(doc);
    } catch (const errors::InvalidInput& e) {
      return e.what();
    }
    return "";
  }

  vu::testing::TempDir tmp_;
  fs::path dir_;
  platform::MapEnvironment env_;
  ConfigStore config_;
  TemplateStore templates_;
};

// With no config file, get returns the built-in defaults. By this point the home directory exists
// with owner-only 0700 permissions.
TEST_F(ConfigTest, DefaultsWithoutAFile) {
  EXPECT_EQ(text::to_stored_text(config_.get()),
            R"({"schema": 1, "automation_enabled": false, "channels": {}, "watches": [], "retention_days": 30})");
  EXPECT_EQ(vu::testing::file_mode(config_.home()), 0700u);
}

// Boundary pairs pin the ranges: retention days 0–3650, grace 1–360, rolling limit 1–100 and slot
// count 1–100, all inclusive. Only true integers count, so 30.0, 8.0 and true are refused.
TEST_F(ConfigTest, DocumentAndPolicyRules) {
  struct Case {
    const char* what;
    std::function<void(Json&)> change;
    const char* message;
  };
  // Slots must be two-digit HH:MM strings: 9:00, 24:00, 10:60, a trailing newline and an empty
  // list all fail. A list of 49 identical times is also refused. Time zones must be IANA names, so
  // numbers and relative or absolute file paths fail. A daily target above the rolling limit is
  // refused in daily mode, but the same numbers pass in slots mode. A slot_counts key must be one
  // of the policy's slots.
  const Case cases[] = {
      {"valid", [](Json&) {}, ""},
      {"extra key", [](Json& d) { d["theme"] = "dark"; }, "配置格式或字段无效"},
      {"schema 2", [](Json& d) { d["schema"] = 2; }, "配置版本或自动处理开关无效"},
      {"schema true", [](Json& d) { d["schema"] = true; }, "配置版本或自动处理开关无效"},
      {"no automation", [](Json& d) { d.erase("automation_enabled"); }, "配置版本或自动处理开关无效"},
      {"automation text", [](Json& d) { d["automation_enabled"] = "yes"; }, "配置版本或自动处理开关无效"},
      {"retention 0", [](Json& d) { d["retention_days"] = 0; }, ""},
      {"retention 3650", [](Json& d) { d["retention_days"] = 3650; }, ""},
      {"retention 3651", [](Json& d) { d["retention_days"] = 3651; }, "历史保留天数需为0–3650，0表示不自动清理"},
      {"retention -1", [](Json& d) { d["retention_days"] = -1; }, "历史保留天数需为0–3650，0表示不自动清理"},
      {"retention 30.0", [](Json& d) { d["retention_days"] = 30.0; }, "历史保留天数需为0–3650，0表示不自动清理"},
      {"retention true", [](Json& d) { d["retention_days"] = true; }, "历史保留天数需为0–3650，0表示不自动清理"},
      {"no channels", [](Json& d) { d.erase("channels"); }, "频道和监控配置格式无效"},
      {"watches object", [](Json& d) { d["watches"] = Json::object(); }, "频道和监控配置格式无效"},
      {"bad alias", [](Json& d) { d["channels"]["a b"] = Json::object(); }, "账号别名或上传计划无效"},
      {"policy list", [](Json& d) { d["channels"]["x"] = Json::array(); }, "账号别名或上传计划无效"},
      {"policy key", [](Json& d) { d["channels"]["main"]["colour"] = 1; }, "上传计划包含未知字段"},
      {"zone Shanghai", [](Json& d) { d["channels"]["main"]["timezone"] = "Asia/Shanghai"; }, ""},
      {"zone Mars", [](Json& d) { d["channels"]["main"]["timezone"] = "Mars/Olympus"; }, "请选择有效的 IANA 时区"},
      {"zone number", [](Json& d) { d["channels"]["main"]["timezone"] = 8; }, "请选择有效的 IANA 时区"},
      {"zone path", [](Json& d) { d["channels"]["main"]["timezone"] = "../../etc/passwd"; }, "请选择有效的 IANA 时区"},
      {"zone absolute", [](Json& d) { d["channels"]["main"]["timezone"] = "/etc/localtime"; }, "请选择有效的 IANA 时区"},
      {"grace 0", [](Json& d) { d["channels"]["main"]["grace_minutes"] = 0; }, "错过时间槽后仍可开始的分钟数需为 1–360"},
      {"grace 361", [](Json& d) { d["channels"]["main"]["grace_minutes"] = 361; }, "错过时间槽后仍可开始的分钟数需为 1–360"},
      {"enabled text", [](Json& d) { d["channels"]["main"]["enabled"] = "no"; }, "频道启用状态或滚动24小时上限无效（1–100）"},
      {"limit 101", [](Json& d) { d["channels"]["main"]["rolling_limit"] = 101; }, "频道启用状态或滚动24小时上限无效（1–100）"},
      {"limit 8.0", [](Json& d) { d["channels"]["main"]["rolling_limit"] = 8.0; }, "频道启用状态或滚动24小时上限无效（1–100）"},
      {"slot 24:00", [](Json& d) { d["channels"]["main"]["slots"] = {"24:00"}; }, "上传时间槽需为 HH:MM 列表"},
      {"slot 9:00", [](Json& d) { d["channels"]["main"]["slots"] = {"9:00"}; }, "上传时间槽需为 HH:MM 列表"},
      {"slot 10:60", [](Json& d) { d["channels"]["main"]["slots"] = {"10:60"}; }, "上传时间槽需为 HH:MM 列表"},
      {"slot newline", [](Json& d) { d["channels"]["main"]["slots"] = {"10:00\n"}; }, "上传时间槽需为 HH:MM 列表"},
      {"slots empty", [](Json& d) { d["channels"]["main"]["slots"] = Json::array(); }, "上传时间槽需为 HH:MM 列表"},
      {"49 with duplicates",
       [](Json& d) { d["channels"]["main"]["slots"] = Json(std::vector<std::string>(49, "10:00")); },
       "上传时间槽需为 HH:MM 列表"},
      {"mode weekly", [](Json& d) { d["channels"]["main"]["mode"] = "weekly"; }, "每日目标需为1–100，计划模式无效"},
      {"target 0", [](Json& d) { d["channels"]["main"]["daily_target"] = 0; }, "每日目标需为1–100，计划模式无效"},
      {"daily 9 over 8",
       [](Json& d) { d["channels"]["main"].update({{"mode", "daily"}, {"daily_target", 9}, {"rolling_limit", 8}}); },
       "每日目标不能高于滚动24小时新上传上限，请调整目标或上限"},
      {"slots 9 over 8",
       [](Json& d) { d["channels"]["main"].update({{"mode", "slots"}, {"daily_target", 9}, {"rolling_limit", 8}}); },
       ""},
      {"count for missing slot", [](Json& d) { d["channels"]["main"]["slot_counts"] = {{"12:00", 2}}; },
       "每个时段的上传数量需为1–100，且时间必须存在"},
      {"count 0", [](Json& d) { d["channels"]["main"]["slot_counts"] = {{"10:00", 0}}; },
       "每个时段的上传数量需为1–100，且时间必须存在"},
      {"count 101", [](Json& d) { d["channels"]["main"]["slot_counts"] = {{"10:00", 101}}; },
       "每个时段的上传数量需为1–100，且时间必须存在"},
      {"count 100", [](Json& d) { d["channels"]["main"]["slot_counts"] = {{"10:00", 100}}; }, ""},
  };
  // Each case gets its own copy of document(), so no change leaks into later cases. SCOPED_TRACE
  // labels any failure with the case name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Json doc = document();
    c.change(doc);
    EXPECT_EQ(message_of(doc), c.message);
  }
}

// On save, a missing retention_days becomes 30, and the slots ["21:00","10:00","10:00"] are sorted
// and deduplicated to ["10:00","21:00"]. The root "user/videos/../videos/" resolves to
// user/videos, and require_metadata defaults to false. An empty template_id is accepted.
TEST_F(ConfigTest, NormalisesPoliciesAndWatches) {
  Json doc = document();
  doc.erase("retention_days");
  doc["channels"]["main"]["slots"] = {"21:00", "10:00", "10:00"};
  doc["watches"][0]["root"] = (dir_ / "user/videos/../videos/").string();
  doc["watches"][0].erase("defaults");
  doc["watches"][0]["template_id"] = "";
  doc["watches"][0]["defaults"] = {{"made_for_kids", true}};
  const Json stored = config_.save(doc);
  EXPECT_EQ(stored["retention_days"], 30);
  // Comparing the stored text pins both the default policy values and their key order.
  EXPECT_EQ(text::to_stored_text(stored["channels"]["main"]),
            R"({"enabled": true, "timezone": "America/Los_Angeles", "slots": ["10:00", "21:00"], "rolling_limit": 8, )"
            R"("grace_minutes": 45, "mode": "slots", "daily_target": 3, "slot_counts": {}})");
  EXPECT_EQ(stored["watches"][0]["root"], (dir_ / "user/videos").string());
  EXPECT_EQ(stored["watches"][0]["require_metadata"], false);
  // get reads back exactly what save returned, and the file is written owner-only, 0600.
  EXPECT_EQ(config_.get(), stored);
  EXPECT_EQ(vu::testing::file_mode(config_.path()), 0600u);
}

// The rate limit is optional, and save keeps a valid one exactly as given, with no defaults added.
TEST_F(ConfigTest, UploadRateLimitRulesAndWindows) {
  // Absent stays absent; null removes it; a valid one is kept as given.
  EXPECT_FALSE(config_.save(document()).contains("upload_rate_limit"));
  Json doc = document();
  // Setting the key to null drops it from the stored document, just as if it were absent.
  doc["upload_rate_limit"] = nullptr;
  EXPECT_FALSE(config_.save(doc).contains("upload_rate_limit"));
  doc["upload_rate_limit"] = {{"bytes_per_second", 2097152}, {"from", "18:00"}, {"to", "23:30"}};
  EXPECT_EQ(config_.save(doc)["upload_rate_limit"], doc["upload_rate_limit"]);

  const std::string shape = "上传限速配置格式或字段无效", rate = "上传限速需为每秒至少 1 字节的整数",
                    window = "限速时段需同时给出开始和结束时间（HH:MM）";
  // Each case is checked in its own fresh document. The error falls into one of five groups. A
  // non-object or an unknown key is a shape error. A missing, zero, negative, fractional or string
  // rate is a rate error. A lone from or to, or a badly formatted time, is a window error. Equal
  // from and to get their own message. A window that crosses midnight, such as 22:00 to 06:00, is
  // valid.
  const std::pair<Json, std::string> cases[] = {
      {Json{{"bytes_per_second", 1}}, ""},
      {Json{{"bytes_per_second", 1}, {"from", "22:00"}, {"to", "06:00"}}, ""},
      {Json("2M"), shape},
      {Json{{"bytes_per_second", 1}, {"until", "06:00"}}, shape},
      {Json::object(), rate},
      {Json{{"bytes_per_second", 0}}, rate},
      {Json{{"bytes_per_second", -5}}, rate},
      {Json{{"bytes_per_second", 1.5}}, rate},
      {Json{{"bytes_per_second", "1024"}}, rate},
      {Json{{"bytes_per_second", 1}, {"from", "22:00"}}, window},
      {Json{{"bytes_per_second", 1}, {"to", "06:00"}}, window},
      {Json{{"bytes_per_second", 1}, {"from", "24:00"}, {"to", "06:00"}}, window},
      {Json{{"bytes_per_second", 1}, {"from", "7:00"}, {"to", "09:00"}}, window},
      {Json{{"bytes_per_second", 1}, {"from", "08:00"}, {"to", "08:00"}}, "限速时段的开始和结束时间不能相同"},
  };
  for (const auto& [limit, message] : cases) {
    Json candidate = document();
    candidate["upload_rate_limit"] = limit;
    EXPECT_EQ(message_of(candidate), message) << limit.dump();
  }

  // Whether the limit applies, by local wall time in the machine's zone.
  const auto& shanghai = *platform::find_zone("Asia/Shanghai");
  // 2026-12-16 00:00 in Shanghai (UTC+8).
  const double midnight = 1797350400;
  // Offsets in seconds from local midnight, so at(17, 59) = midnight + 17·3600 + 59·60 = midnight
  // + 64740.
  const auto at = [&](int hh, int mm) { return midnight + hh * 3600 + mm * 60; };
  const Json evening = {{"upload_rate_limit", {{"bytes_per_second", 100}, {"from", "18:00"}, {"to", "23:00"}}}};
  const Json night = {{"upload_rate_limit", {{"bytes_per_second", 100}, {"from", "22:00"}, {"to", "06:00"}}}};
  const Json always = {{"upload_rate_limit", {{"bytes_per_second", 100}}}};
  // An expected value of 0 means no limit applies. The window includes its start and excludes its
  // end: 18:00 and 22:59 give 100, while 17:59 and 23:00 give 0. The night window wraps past
  // midnight, so 23:30 and 05:59 are inside, and 06:00 and 12:00 are outside. A limit with no
  // window applies at any time, and a config with no limit gives 0.
  const std::tuple<Json, double, long long> windows[] = {
      {evening, at(17, 59), 0}, {evening, at(18, 0), 100}, {evening, at(22, 59), 100}, {evening, at(23, 0), 0},
      {night, at(23, 30), 100}, {night, at(5, 59), 100},   {night, at(6, 0), 0},       {night, at(12, 0), 0},
      {always, at(3, 0), 100},  {Json::object(), at(3, 0), 0},
  };
  for (const auto& [config, now, expected] : windows)
    EXPECT_EQ(upload_rate_at(config, now, shanghai), expected) << config.dump() << " at " << now;
  // A hand-edited limit that breaks a rule is refused, not guessed at.
  EXPECT_THROW(upload_rate_at(Json{{"upload_rate_limit", {{"bytes_per_second", "fast"}}}}, at(3, 0), shanghai),
               errors::InvalidInput);
  // The machine's zone follows TZ when it names a zone.
  EXPECT_EQ(platform::machine_zone(platform::MapEnvironment{{"TZ", ":Asia/Shanghai"}}).name(), "Asia/Shanghai");
  EXPECT_EQ(platform::machine_zone(platform::MapEnvironment{{"TZ", "Europe/Paris"}}).name(), "Europe/Paris");
}

TEST_F(ConfigTest, WatchRules) {
  const std::string videos = (dir_ / "user/videos").string();
  // "elsewhere" gives the duplicate-id case a distinct, valid root, so only the id clashes.
  fs::create_directories(dir_ / "elsewhere");
  // "link" points at user/videos, so a second watch on it is the same root once links are
  // resolved.
  fs::create_directory_symlink(dir_ / "user/videos", dir_ / "link");
  struct Case {
    const char* what;
    std::function<void(Json&)> change;
    const char* message;
  };
  const std::string stable_message = "文件稳定等待时间需为 1–3600 秒";
  const std::string root_message = "请选择独立的视频工作目录，不能使用用户根目录或应用数据目录";
  // "~/videos" is expanded against the fixture's HOME. Roots at /, at HOME (given directly or as
  // ~), at the data directory or anywhere inside it are refused. Duplicate roots are caught after
  // resolving symlinks and "..". stable_seconds accepts fractions (1.5) within 1–3600, but refuses
  // 0.5 and true. publish_at is refused in watch defaults even when it is null.
  const Case cases[] = {
      {"extra key", [](Json& d) { d["watches"][0]["colour"] = 1; }, "监控目录配置包含未知字段"},
      {"not object", [](Json& d) { d["watches"][0] = "w"; }, "监控目录配置包含未知字段"},
      {"no id", [](Json& d) { d["watches"][0].erase("id"); }, "监控目录标识重复或无效"},
      {"id slash", [](Json& d) { d["watches"][0]["id"] = "a/b"; }, "监控目录标识重复或无效"},
      {"duplicate id", [&](Json& d) { d["watches"].push_back(watch("w1", (dir_ / "elsewhere").string())); },
       "监控目录标识重复或无效"},
      {"unknown account", [](Json& d) { d["watches"][0]["account"] = "other"; }, "请先为监控目录选择已配置上传计划的账号"},
      {"no enabled", [](Json& d) { d["watches"][0].erase("enabled"); }, stable_message.c_str()},
      {"no stable", [](Json& d) { d["watches"][0].erase("stable_seconds"); }, stable_message.c_str()},
      {"stable 0.5", [](Json& d) { d["watches"][0]["stable_seconds"] = 0.5; }, stable_message.c_str()},
      {"stable true", [](Json& d) { d["watches"][0]["stable_seconds"] = true; }, stable_message.c_str()},
      {"stable 1.5", [](Json& d) { d["watches"][0]["stable_seconds"] = 1.5; }, ""},
      {"stable 3600", [](Json& d) { d["watches"][0]["stable_seconds"] = 3600; }, ""},
      {"require text", [](Json& d) { d["watches"][0]["require_metadata"] = "yes"; }, "require_metadata 必须是 true/false"},
      {"relative root", [](Json& d) { d["watches"][0]["root"] = "videos"; }, "监控根目录必须是绝对路径"},
      {"root number", [](Json& d) { d["watches"][0]["root"] = 1; }, "监控根目录必须是绝对路径"},
      {"tilde root", [](Json& d) { d["watches"][0]["root"] = "~/videos"; }, ""},
      {"root /", [](Json& d) { d["watches"][0]["root"] = "/"; }, root_message.c_str()},
      {"root home", [&](Json& d) { d["watches"][0]["root"] = (dir_ / "user").string(); }, root_message.c_str()},
      {"root ~", [](Json& d) { d["watches"][0]["root"] = "~"; }, root_message.c_str()},
      {"root data dir", [&](Json& d) { d["watches"][0]["root"] = (dir_ / "user/.video_uplinker").string(); },
       root_message.c_str()},
      {"root inside data dir",
       [&](Json& d) { d["watches"][0]["root"] = (dir_ / "user/.video_uplinker/staging").string(); },
       root_message.c_str()},
      {"same root via link", [&](Json& d) { d["watches"].push_back(watch("w2", (dir_ / "link").string())); },
       "同一根目录不能重复监控"},
      {"same root via ..",
       [&](Json& d) { d["watches"].push_back(watch("w2", (dir_ / "user/videos/sub/..").string())); },
       "同一根目录不能重复监控"},
      {"defaults list", [](Json& d) { d["watches"][0]["defaults"] = Json::array(); }, "目录默认值需为对象"},
      {"missing template", [](Json& d) { d["watches"][0]["template_id"] = "t1"; }, "上传模板不存在"},
      {"no audience", [](Json& d) { d["watches"][0]["defaults"] = Json::object(); },
       "请在目录或所选模板中明确选择儿童受众声明"},
      {"audience text", [](Json& d) { d["watches"][0]["defaults"] = {{"made_for_kids", "no"}}; },
       "请在目录或所选模板中明确选择儿童受众声明"},
      {"publish_at null",
       [](Json& d) { d["watches"][0]["defaults"] = {{"made_for_kids", false}, {"publish_at", nullptr}}; },
       "监控仅上传私人视频，不允许自动安排公开"},
  };
  // Each case mutates a fresh document() and is labelled by name, as in DocumentAndPolicyRules.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Json doc = document();
    c.change(doc);
    EXPECT_EQ(message_of(doc), c.message);
  }
}

TEST_F(ConfigTest, TemplateSuppliesTheAudienceAndSaveRechecksUnderTheLock) {
  // Template t1 declares made_for_kids, so a watch with empty defaults that names t1 passes
  // validation.
  templates_.save({{"templates", {{{"id", "t1"}, {"name", "Vlog"}, {"metadata", {{"made_for_kids", false}}}}}}});
  Json doc = document();
  doc["watches"][0]["template_id"] = "t1";
  doc["watches"][0]["defaults"] = Json::object();
  EXPECT_EQ(message_of(doc), "");

  // Another process deletes the template after this save validated the
  // document but before it got the lock: the check under the lock refuses.
  std::string result;
  // Order matters here. The test takes the config lock, then starts the saver thread, and waits
  // until the thread is blocked on the lock. Only then does it empty the templates file. The lock
  // is released when the block ends, the save goes ahead, checks again and refuses.
  std::thread saver;
  {
    files::FileLock held(config_.home() / "config.lock");
    saver = std::thread([&] {
      try {
        config_.save(doc);
        result = "saved";
      } catch (const errors::InvalidInput& e) {
        result = e.what();
      }
    });
    EXPECT_TRUE(vu::testing::wait_for_blocked_lock());
    // The file is written directly, so the template vanishes while the saver is already past
    // validation and waiting on the lock.
    files::atomic_json(templates_.path(), {{"templates", Json::array()}});
  }
  // The join happens only after the lock's scope has ended. Joining while still holding the lock
  // would leave the saver blocked for good.
  saver.join();
  EXPECT_EQ(result, "监控引用的上传模板不存在");
  // No config was saved earlier in this test, so the refused save must not have created the file.
  EXPECT_FALSE(fs::exists(config_.path()));
}

TEST_F(ConfigTest, AutomationSwitch) {
  config_.save(document());
  EXPECT_EQ(config_.set_automation(true)["automation_enabled"], true);
  Json doc = document();
  doc["automation_enabled"] = false;
  // With true, save keeps the automation flag already stored and ignores the document's value.
  // With false, it takes the document's value.
  EXPECT_EQ(config_.save(doc, true)["automation_enabled"], true);   // preserved
  EXPECT_EQ(config_.save(doc, false)["automation_enabled"], false);  // overwritten
  doc.erase("automation_enabled");
  // Even when the stored flag is kept, the document must still carry a valid automation_enabled
  // field.
  EXPECT_THROW(config_.save(doc, true), errors::InvalidInput);
}

}  // namespace
}  // namespace vu::config
