/*
 * Tests TemplateStore. It covers the per-template metadata rules, the library rules checked on
 * save, the rules that tie templates to watches saved through ConfigStore, and resolve, which
 * merges template metadata with per-file overrides and fills in the {filename} placeholder. Both
 * stores share the data directory dir_/home. Failures are compared by their exact InvalidInput
 * text, where an empty string means the call succeeded.
 */
#include "config/template_store.h"

#include <gtest/gtest.h>

#include "errors/errors.h"
#include "support/test_support.h"

namespace vu::config {
namespace {

using text::Json;
namespace fs = std::filesystem;

class TemplateTest : public ::testing::Test {
 protected:
  TemplateTest()
      : dir_(fs::canonical(tmp_.path())),
        env_{{"HOME", (dir_ / "user").string()}},
        config_(dir_ / "home", env_),
        templates_(dir_ / "home", config_, env_) {
    fs::create_directories(dir_ / "videos");
  }
  // Wraps entries in the {"templates": [...]} shape that save and get use.
  static Json library(std::initializer_list<Json> items) { return {{"templates", Json(items)}}; }
  static Json entry(const std::string& id, Json metadata, const std::string& name = "Name") {
    return {{"id", id}, {"name", name}, {"metadata", std::move(metadata)}};
  }
  // Runs any callable and returns its InvalidInput text, or an empty string. Other exceptions fail
  // the test.
  template <typename F>
  static std::string message_of(F f) {
    try {
      f();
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

// Keys are checked in document order, and the first failing key decides the message. Only the
// exact {filename} placeholder is allowed, so other brace pairs are refused, while unmatched
// braces pass. Titles may hold up to 100 characters and descriptions up to 5000. A thumbnail must
// be absolute or start with ~, or be empty.
TEST_F(TemplateTest, MetadataRulesInKeyOrder) {
  const std::pair<Json, const char*> cases[] = {
      {Json{{"title", "Vlog {filename}"}, {"tags", {"a"}}, {"made_for_kids", true}}, ""},
      {Json{{"publish_at", "2030-01-01T00:00:00Z"}}, "模板包含未知字段，不允许路径或公开时间"},
      {Json{{"path", "/x.mp4"}}, "模板包含未知字段，不允许路径或公开时间"},
      {Json{{"captions", Json::array()}}, "模板包含未知字段，不允许路径或公开时间"},
      {Json::array(), "模板包含未知字段，不允许路径或公开时间"},
      {Json{{"made_for_kids", "true"}}, "儿童及合成声明必须明确为是或否"},
      {Json{{"contains_synthetic_media", 0}}, "儿童及合成声明必须明确为是或否"},
      {Json{{"tags", "a,b"}}, "标签需为文字列表"},
      {Json{{"tags", {"a", 1}}}, "标签需为文字列表"},
      {Json{{"category_id", 22}}, "模板文字字段无效"},
      // Key order decides which message is reported.
      {Json{{"category_id", 22}, {"made_for_kids", "x"}}, "模板文字字段无效"},
      {Json{{"made_for_kids", "x"}, {"category_id", 22}}, "儿童及合成声明必须明确为是或否"},
      {Json{{"title", "{filename} {n}"}}, "模板仅支持 {filename} 文件名占位符"},
      {Json{{"title", "{{filename}}"}}, "模板仅支持 {filename} 文件名占位符"},
      {Json{{"description", "a {} b"}}, "模板仅支持 {filename} 文件名占位符"},
      {Json{{"title", "{filename} {"}}, ""},
      {Json{{"title", "} lone {"}}, ""},
      {Json{{"title", std::string(100, 't')}}, ""},
      {Json{{"title", std::string(101, 't')}}, "模板标题或简介过长"},
      {Json{{"description", std::string(5001, 'd')}}, "模板标题或简介过长"},
      {Json{{"thumbnail", "cover.jpg"}}, "固定封面需使用本机绝对路径"},
      {Json{{"thumbnail", "~/cover.jpg"}}, ""},
      {Json{{"thumbnail", ""}}, ""},
  };
  for (const auto& [meta, message] : cases)
    EXPECT_EQ(message_of([&] { templates_.validate_meta(meta); }), message) << meta.dump();
}

// 101 entries, an extra top-level key and a non-object all give the same count message. An entry
// with a fourth key gets the same message as a bad or duplicate id. A name made only of spaces
// counts as empty.
TEST_F(TemplateTest, LibraryRules) {
  Json many = Json::array();
  for (int i = 0; i < 101; ++i) many.push_back(entry("t" + std::to_string(i), Json::object()));
  Json four_keys = entry("t1", Json::object());
  four_keys["extra"] = 1;
  const std::pair<Json, const char*> cases[] = {
      {Json{{"templates", many}}, "最多保存100个模板"},
      {Json{{"templates", Json::array()}, {"version", 1}}, "最多保存100个模板"},
      {Json::array(), "最多保存100个模板"},
      {library({entry("t1", Json::object()), entry("t1", Json::object())}), "模板标识无效或重复"},
      {library({four_keys}), "模板标识无效或重复"},
      {library({entry("bad id", Json::object())}), "模板标识无效或重复"},
      {library({entry("t1", Json::object(), "   ")}), "模板名称不能为空或超过100字"},
      {library({entry("t1", Json::object(), std::string(101, 'n'))}), "模板名称不能为空或超过100字"},
      {library({entry("t1", Json::object(), std::string(100, 'n'))}), ""},
      {library({entry("t1", {{"path", "/x"}})}), "模板包含未知字段，不允许路径或公开时间"},
  };
  for (const auto& [value, message] : cases)
    EXPECT_EQ(message_of([&] { templates_.save(value); }), message) << value.dump().substr(0, 80);
  // Failed saves leave the library untouched, so get returns the last successful save, the one
  // with the 100-character name.
  EXPECT_EQ(templates_.get(), library({entry("t1", Json::object(), std::string(100, 'n'))}));
}

// A template that a watch uses can't be removed. If the watch relies on it for made_for_kids, that
// key can't be dropped either. Both refused saves leave the stored library unchanged.
TEST_F(TemplateTest, WatchesKeepTheirTemplatesAndAudience) {
  templates_.save(library({entry("t1", {{"made_for_kids", false}})}));
  Json doc = default_config();
  doc["channels"]["main"] = Json::object();
  doc["watches"] = {{{"id", "w"}, {"root", (dir_ / "videos").string()}, {"account", "main"}, {"enabled", true},
                     {"stable_seconds", 5}, {"template_id", "t1"}}};
  config_.save(doc);

  EXPECT_EQ(message_of([&] { templates_.save(library({})); }), "模板仍被监控目录使用，请先解除目录引用");
  EXPECT_EQ(message_of([&] { templates_.save(library({entry("t1", Json::object())})); }),
            "此模板为目录提供受众声明，不能移除；请先设置目录覆盖");
  EXPECT_EQ(templates_.get(), library({entry("t1", {{"made_for_kids", false}})}));

  // With the watch's own declaration the template may drop it.
  doc["watches"][0]["defaults"] = {{"made_for_kids", true}};
  config_.save(doc);
  EXPECT_EQ(message_of([&] { templates_.save(library({entry("t1", Json::object())})); }), "");
}

// With an empty id, only the overrides are used. Overrides win over template keys, as
// made_for_kids false beats true, and the rest are merged in. {filename} is filled in every string
// field. The substituted name is not scanned again, so a file called "{filename}" gives "Vlog
// {filename}". An unknown id throws.
TEST_F(TemplateTest, Resolve) {
  EXPECT_EQ(templates_.get(), library({}));
  EXPECT_EQ(templates_.resolve("", "trip", {{"description", "{filename}"}}), (Json{{"description", "trip"}}));
  templates_.save(library({entry("t1", {{"title", "Vlog {filename}"}, {"tags", {"x"}}, {"made_for_kids", true}})}));
  const Json resolved = templates_.resolve("t1", "trip", {{"made_for_kids", false}, {"description", "{filename}!"}});
  EXPECT_EQ(resolved, (Json{{"title", "Vlog trip"}, {"tags", {"x"}}, {"made_for_kids", false}, {"description", "trip!"}}));
  EXPECT_EQ(templates_.resolve("t1", "{filename}", Json::object())["title"], "Vlog {filename}");
  EXPECT_EQ(message_of([&] { templates_.resolve("nope", "trip", Json::object()); }), "上传模板不存在，请重新选择");
}

}  // namespace
}  // namespace vu::config
