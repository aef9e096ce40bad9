/*
 * Keeps the template library in templates.json and builds per-video metadata from it. save()
 * checks the shape, the ids and names, and each template's metadata. Then, under config.lock (the
 * same file ConfigStore locks), it reads the configuration and refuses the library if any watch
 * would lose its template or its boolean made_for_kids. resolve() reads the library without the
 * lock, overlays per-video overrides and expands the "{filename}" placeholder in title and
 * description.
 */
#include "config/template_store.h"

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>

#include "errors/errors.h"
#include "files/paths.h"
#include "files/private_files.h"
#include "text/unicode.h"

namespace vu::config {

using errors::InvalidInput;
using text::Json;

namespace {

constexpr std::string_view kPlaceholder = "{filename}";

// Each search restarts at the same index, because erasing shifts the following text left.
std::string without_placeholder(std::string text) {
  for (auto at = text.find(kPlaceholder); at != std::string::npos; at = text.find(kPlaceholder, at))
    text.erase(at, kPlaceholder.size());
  return text;
}

// An opening brace followed, after any characters other than braces, by a
// closing brace.
bool has_brace_pair(std::string_view text) {
  // True as soon as any '}' follows any earlier '{': "a{b}c" is true, "a}b{c" is false.
  bool open = false;
  for (char c : text) {
    if (c == '{') open = true;
    else if (c == '}' && open) return true;
  }
  return false;
}

// The search resumes after the inserted filename, so a filename that itself contains "{filename}"
// is not expanded again. "Clip {filename}" with "a.mp4" gives "Clip a.mp4".
std::string replace_placeholder(std::string text, const std::string& filename) {
  for (auto at = text.find(kPlaceholder); at != std::string::npos; at = text.find(kPlaceholder, at + filename.size()))
    text.replace(at, kPlaceholder.size(), filename);
  return text;
}

}  // namespace

TemplateStore::TemplateStore(fs::path home, const ConfigStore& config, const platform::Environment& env)
    : home_(std::move(home)), path_(home_ / "templates.json"), config_(config), env_(env) {
  files::private_dir(home_);
}

// Returned as stored and not validated.
Json TemplateStore::get() const {
  try {
    return files::read_json(path_);
  } catch (const std::system_error& e) {
    if (e.code().value() == ENOENT) return Json{{"templates", Json::array()}};
    throw;
  }
}

// Unknown keys are refused in a first pass, before any type is checked.
const Json& TemplateStore::validate_meta(const Json& meta) const {
  if (!meta.is_object()) throw InvalidInput("模板包含未知字段，不允许路径或公开时间");
  for (const auto& item : meta.items())
    if (std::none_of(std::begin(kTemplateFields), std::end(kTemplateFields),
                     [&](const char* f) { return item.key() == f; }))
      throw InvalidInput("模板包含未知字段，不允许路径或公开时间");
  for (const auto& item : meta.items()) {
    const auto& key = item.key();
    const auto& v = item.value();
    if (key == "made_for_kids" || key == "contains_synthetic_media") {
      if (!v.is_boolean()) throw InvalidInput("儿童及合成声明必须明确为是或否");
    } else if (key == "tags") {
      if (!v.is_array() || !std::all_of(v.begin(), v.end(), [](const Json& t) { return t.is_string(); }))
        throw InvalidInput("标签需为文字列表");
    } else {
      if (!v.is_string()) throw InvalidInput("模板文字字段无效");
      // After the placeholders are removed, any remaining brace pair is refused, so "{date}" fails
      // while "{filename}" passes.
      if ((key == "title" || key == "description") && has_brace_pair(without_placeholder(v.get<std::string>())))
        throw InvalidInput("模板仅支持 {filename} 文件名占位符");
    }
  }
  // Lengths are counted in code points; both fields were checked to be strings above.
  if ((meta.contains("title") && text::code_point_count(meta["title"].get<std::string>()) > 100) ||
      (meta.contains("description") && text::code_point_count(meta["description"].get<std::string>()) > 5000))
    throw InvalidInput("模板标题或简介过长");
  if (meta.contains("thumbnail")) {
    const auto& thumbnail = meta["thumbnail"].get_ref<const std::string&>();
    // An empty thumbnail is allowed; otherwise it must be absolute after ~ expansion.
    if (!thumbnail.empty() && !fs::path(files::expand_user(thumbnail, env_)).is_absolute())
      throw InvalidInput("固定封面需使用本机绝对路径");
  }
  return meta;
}

Json TemplateStore::save(const Json& value) const {
  // The library must be an object with exactly one key, "templates", holding at most 100 entries.
  if (!value.is_object() || value.size() != 1 || !value.contains("templates") || !value["templates"].is_array() ||
      value["templates"].size() > 100)
    throw InvalidInput("最多保存100个模板");
  std::set<std::string> ids;
  for (const auto& t : value["templates"]) {
    // Each template has exactly id, name and metadata. insert().second is false for a repeated id.
    if (!t.is_object() || t.size() != 3 || !t.contains("id") || !t.contains("name") || !t.contains("metadata") ||
        !is_identifier(t["id"]) || !ids.insert(t["id"].get<std::string>()).second)
      throw InvalidInput("模板标识无效或重复");
    if (!t["name"].is_string() || text::is_blank(t["name"].get<std::string>()) ||
        text::code_point_count(t["name"].get<std::string>()) > 100)
      throw InvalidInput("模板名称不能为空或超过100字");
    validate_meta(t["metadata"]);
  }

  // Held while the configuration is read and templates.json is written, so no config save can pass
  // its template check in between.
  files::FileLock lock(home_ / "config.lock", files::LockWait::wait);
  const Json config = config_.get();
  // The configuration is read unvalidated; a non-array "watches" counts as no watches.
  const Json watches = config.contains("watches") && config["watches"].is_array() ? config["watches"] : Json::array();
  // Searches the new library, not the stored one.
  auto find = [&](const Json& id) -> const Json* {
    for (const auto& t : value["templates"])
      if (t["id"] == id) return &t;
    return nullptr;
  };
  // Only a non-empty string template_id counts as a reference.
  auto uses_template = [](const Json& watch) {
    return watch.is_object() && watch.contains("template_id") && watch["template_id"].is_string() &&
           !watch["template_id"].get<std::string>().empty();
  };
  for (const auto& watch : watches)
    if (uses_template(watch) && find(watch["template_id"]) == nullptr)
      throw InvalidInput("模板仍被监控目录使用，请先解除目录引用");
  // Repeats the config store's audience rule against the new library. A reference resolved above
  // is non-null here, because missing ones already threw.
  for (const auto& watch : watches) {
    if (!watch.is_object()) continue;
    Json effective = uses_template(watch) ? (*find(watch["template_id"]))["metadata"] : Json::object();
    if (watch.contains("defaults") && watch["defaults"].is_object())
      for (const auto& item : watch["defaults"].items()) effective[item.key()] = item.value();
    if (!effective.contains("made_for_kids") || !effective["made_for_kids"].is_boolean())
      throw InvalidInput("此模板为目录提供受众声明，不能移除；请先设置目录覆盖");
  }
  files::atomic_json(path_, value);
  return value;
}

// An empty template_id skips reading the library. An id that is not found throws. Overrides
// replace template keys whole.
Json TemplateStore::resolve(const std::string& template_id, const std::string& filename, const Json& overrides) const {
  Json out = Json::object();
  if (!template_id.empty()) {
    const Json library = get();
    const Json* found = nullptr;
    if (library.is_object() && library.contains("templates") && library["templates"].is_array())
      for (const auto& t : library["templates"])
        if (t.is_object() && t.contains("id") && t["id"] == template_id) {
          found = &t;
          break;
        }
    if (found == nullptr) throw InvalidInput("上传模板不存在，请重新选择");
    if (found->contains("metadata") && (*found)["metadata"].is_object()) out = (*found)["metadata"];
  }
  if (overrides.is_object())
    for (const auto& item : overrides.items()) out[item.key()] = item.value();
  // Only non-empty string fields are expanded; other keys are left untouched.
  for (const char* key : {"title", "description"})
    if (out.contains(key) && out[key].is_string() && !out[key].get<std::string>().empty())
      out[key] = replace_placeholder(out[key].get<std::string>(), filename);
  return out;
}

}  // namespace vu::config
