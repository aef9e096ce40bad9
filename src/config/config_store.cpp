/*
 * Loads, checks and writes config.json in the data directory, and gives the upload rate in force
 * at a given moment. get() lays the stored top-level keys over default_config() without checking
 * them. validate() checks a whole document in a fixed order and rewrites it in place: it merges
 * channel policies, sorts and deduplicates slots, resolves watch roots and fills defaults. save()
 * validates a copy, then under config.lock re-reads templates.json and writes atomically;
 * set_automation changes one key under the same lock. The template reader treats a missing
 * templates.json as an empty library.
 */
#include "config/config_store.h"

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>

#include "errors/errors.h"
#include "files/paths.h"
#include "files/private_files.h"
#include "platform/time_zone.h"

namespace vu::config {

using errors::InvalidInput;
using text::Json;

namespace {

// Keys allowed at each level. keys_among only rejects keys outside a list; it never requires that
// a key is present.
constexpr const char* kTopKeys[] = {"schema",  "automation_enabled", "channels",
                                    "watches", "retention_days",     "upload_rate_limit"};
constexpr const char* kRateKeys[] = {"bytes_per_second", "from", "to"};
constexpr const char* kPolicyKeys[] = {"enabled",       "timezone", "slots",        "rolling_limit",
                                       "grace_minutes", "mode",     "daily_target", "slot_counts"};
constexpr const char* kWatchKeys[] = {"id",        "root",           "account",     "enabled",
                                      "stable_seconds", "require_metadata", "template_id", "defaults"};

// Returns true for an empty object; otherwise each key must equal one of `allowed`.
template <std::size_t N>
bool keys_among(const Json& object, const char* const (&allowed)[N]) {
  for (const auto& item : object.items())
    if (std::find_if(std::begin(allowed), std::end(allowed), [&](const char* k) { return item.key() == k; }) ==
        std::end(allowed))
      return false;
  return true;
}

// Checks the integer against an inclusive range without overflow: an unsigned value above the
// int64 range is compared as uint64.
bool integer_in(const Json& value, long long low, long long high) {
  if (!is_integer(value)) return false;
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    // With low <= 0 every unsigned value meets the lower bound, so only the upper bound is
    // checked; for example, retention_days 0 passes the 0–3650 range.
    return v <= static_cast<std::uint64_t>(high) && (low <= 0 || v >= static_cast<std::uint64_t>(low));
  }
  const auto v = value.get<std::int64_t>();
  return v >= low && v <= high;
}

// Accepts exactly "HH:MM" with HH 00–23 and the first minute digit 0–5, so "09:30" passes while
// "24:00", "9:30" and "12:60" fail.
bool is_slot_text(const Json& value) {
  if (!value.is_string()) return false;
  const auto& s = value.get_ref<const std::string&>();
  if (s.size() != 5 || s[2] != ':') return false;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (!digit(s[0]) || !digit(s[1]) || !digit(s[3]) || !digit(s[4])) return false;
  const int hours = (s[0] - '0') * 10 + (s[1] - '0');
  return hours <= 23 && s[3] <= '5';
}

// Rate limit rules: bytes_per_second is an integer from 1 to 2^40; "from" and "to" are both
// present or both absent, are both valid HH:MM, and differ.
void check_rate_limit(const Json& limit) {
  if (!limit.is_object() || !keys_among(limit, kRateKeys)) throw InvalidInput("上传限速配置格式或字段无效");
  if (!limit.contains("bytes_per_second") || !integer_in(limit["bytes_per_second"], 1, 1LL << 40))
    throw InvalidInput("上传限速需为每秒至少 1 字节的整数");
  if (limit.contains("from") != limit.contains("to") ||
      (limit.contains("from") && (!is_slot_text(limit["from"]) || !is_slot_text(limit["to"]))))
    throw InvalidInput("限速时段需同时给出开始和结束时间（HH:MM）");
  if (limit.contains("from") && limit["from"] == limit["to"]) throw InvalidInput("限速时段的开始和结束时间不能相同");
}

// The template library's ids (a missing file counts as empty).
Json read_templates(const fs::path& home) {
  // Any other system error, such as permission denied, is rethrown. A file that is not an object
  // or has no "templates" array counts as an empty library, so any template_id then fails its
  // lookup.
  try {
    Json library = files::read_json(home / "templates.json");
    if (library.is_object() && library.contains("templates") && library["templates"].is_array())
      return library["templates"];
    return Json::array();
  } catch (const std::system_error& e) {
    if (e.code().value() == ENOENT) return Json::array();
    throw;
  }
}

// Compares the whole JSON value, so a string id "5" and a number 5 never match.
const Json* find_template(const Json& templates, const Json& id) {
  for (const auto& t : templates)
    if (t.is_object() && t.contains("id") && t["id"] == id) return &t;
  return nullptr;
}

// null, false, zero, "" and empty containers are false. Callers use this to treat an empty or null
// template_id as "no template".
bool truthy(const Json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  if (value.is_array() || value.is_object()) return !value.empty();
  return true;
}

// Compares path components, not characters: with folder /a/b, the path /a/b/c is inside, /a/bc is
// not, and /a/b itself is.
bool inside(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p)
    if (p == path.end() || *p != *f) return false;
  return true;
}

}  // namespace

// No upload_rate_limit key here means no rate limit.
Json default_config() {
  Json out = Json::object();
  out["schema"] = 1;
  out["automation_enabled"] = false;
  out["channels"] = Json::object();
  out["watches"] = Json::array();
  out["retention_days"] = 30;
  return out;
}

Json default_policy() {
  Json out = Json::object();
  out["enabled"] = true;
  out["timezone"] = "America/Los_Angeles";
  out["slots"] = Json::array({"10:00", "15:00", "21:00"});
  out["rolling_limit"] = 8;
  out["grace_minutes"] = 45;
  out["mode"] = "slots";
  out["daily_target"] = 3;
  out["slot_counts"] = Json::object();
  return out;
}

// Checks run in a fixed order, so the first broken rule decides the message shown. Unknown keys
// are refused before the merge; default keys are always allowed.
Json validated_policy(const Json& policy) {
  if (!policy.is_object()) throw InvalidInput("账号别名或上传计划无效");
  if (!keys_among(policy, kPolicyKeys)) throw InvalidInput("上传计划包含未知字段");
  Json merged = default_policy();
  // The merge is shallow: a stored key replaces the default value whole.
  for (const auto& item : policy.items()) merged[item.key()] = item.value();
  if (!merged["timezone"].is_string() || platform::find_zone(merged["timezone"].get<std::string>()) == nullptr)
    throw InvalidInput("请选择有效的 IANA 时区");
  if (!integer_in(merged["grace_minutes"], 1, 360)) throw InvalidInput("错过时间槽后仍可开始的分钟数需为 1–360");
  if (!merged["enabled"].is_boolean() || !integer_in(merged["rolling_limit"], 1, 100))
    throw InvalidInput("频道启用状态或滚动24小时上限无效（1–100）");
  const Json& slots = merged["slots"];
  if (!slots.is_array() || slots.empty() || slots.size() > 48 ||
      !std::all_of(slots.begin(), slots.end(), is_slot_text))
    throw InvalidInput("上传时间槽需为 HH:MM 列表");
  // Deduplicates and sorts the slots. For HH:MM text, string order is time order, so
  // ["21:00","10:00","10:00"] becomes ["10:00","21:00"].
  std::set<std::string> distinct;
  for (const auto& slot : slots) distinct.insert(slot.get<std::string>());
  merged["slots"] = Json(std::vector<std::string>(distinct.begin(), distinct.end()));
  if ((merged["mode"] != "daily" && merged["mode"] != "slots") || !integer_in(merged["daily_target"], 1, 100))
    throw InvalidInput("每日目标需为1–100，计划模式无效");
  // The daily target is compared with the rolling limit only in daily mode. Both values were
  // range-checked above, so get<long long> is safe.
  if (merged["mode"] == "daily" && merged["daily_target"].get<long long>() > merged["rolling_limit"].get<long long>())
    throw InvalidInput("每日目标不能高于滚动24小时新上传上限，请调整目标或上限");
  // Every slot_counts key must name a slot that survives deduplication, and each count must be
  // 1–100; an empty object passes.
  const Json& counts = merged["slot_counts"];
  bool counts_ok = counts.is_object();
  if (counts_ok)
    for (const auto& item : counts.items())
      if (!distinct.count(item.key()) || !integer_in(item.value(), 1, 100)) counts_ok = false;
  if (!counts_ok) throw InvalidInput("每个时段的上传数量需为1–100，且时间必须存在");
  return merged;
}

bool is_integer(const Json& value) { return value.is_number_integer(); }

// Creates the data directory through private_dir as soon as the store is built.
ConfigStore::ConfigStore(fs::path home, const platform::Environment& env)
    : home_(std::move(home)), path_(home_ / "config.json"), env_(env) {
  files::private_dir(home_);
}

// A missing file yields the defaults. Stored keys replace default keys whole and are not
// validated, so callers that act on them check them again.
Json ConfigStore::get() const {
  Json out = default_config();
  Json stored;
  try {
    stored = files::read_json(path_);
  } catch (const std::system_error& e) {
    if (e.code().value() == ENOENT) return out;
    throw;
  }
  if (!stored.is_object()) throw errors::LocalError("config.json is not an object");
  for (const auto& item : stored.items()) out[item.key()] = item.value();
  return out;
}

// Rules run in a fixed order: document keys, then schema and switch, retention, rate limit,
// channels and finally watches. Watches depend on channels, because each watch's account must name
// an alias already in "channels".
Json& ConfigStore::validate(Json& value) const {
  // D1-D4: the document.
  if (!value.is_object() || !keys_among(value, kTopKeys)) throw InvalidInput("配置格式或字段无效");
  if (!value.contains("schema") || !is_integer(value["schema"]) || value["schema"] != 1 ||
      !value.contains("automation_enabled") || !value["automation_enabled"].is_boolean())
    throw InvalidInput("配置版本或自动处理开关无效");
  // A missing retention is filled with 30 before the range check; 0 passes the range.
  if (!value.contains("retention_days")) value["retention_days"] = 30;
  if (!integer_in(value["retention_days"], 0, 3650)) throw InvalidInput("历史保留天数需为0–3650，0表示不自动清理");
  // R1-R3: the optional upload rate limit; null removes it.
  if (value.contains("upload_rate_limit") && value["upload_rate_limit"].is_null()) value.erase("upload_rate_limit");
  // At this point a null limit has already been erased, so only a present, non-null limit is
  // checked.
  if (value.contains("upload_rate_limit")) check_rate_limit(value["upload_rate_limit"]);
  if (!value.contains("channels") || !value["channels"].is_object() || !value.contains("watches") ||
      !value["watches"].is_array())
    throw InvalidInput("频道和监控配置格式无效");

  // C1-C9: each channel policy, merged over the defaults.
  for (auto& [alias, policy] : value["channels"].items()) {
    if (!is_identifier(Json(alias))) throw InvalidInput("账号别名或上传计划无效");
    // Replaces each stored policy with its merged, normalised form.
    policy = validated_policy(policy);
  }

  // W1-W12: each watch folder.
  const fs::path data_dir = files::resolve(files::expand_user(home_.string(), env_));
  const fs::path user_home = files::resolve(files::expand_user("~", env_));
  // ids and roots catch duplicates across watches. Templates are read lazily, at most once per
  // call, and only if some watch names one.
  std::set<std::string> ids, roots;
  std::optional<Json> templates;
  for (auto& watch : value["watches"]) {
    if (!watch.is_object() || !keys_among(watch, kWatchKeys)) throw InvalidInput("监控目录配置包含未知字段");
    if (!watch.contains("id") || !is_identifier(watch["id"]) || ids.count(watch["id"].get<std::string>()))
      throw InvalidInput("监控目录标识重复或无效");
    if (!watch.contains("account") || !watch["account"].is_string() ||
        !value["channels"].contains(watch["account"].get<std::string>()))
      throw InvalidInput("请先为监控目录选择已配置上传计划的账号");
    // stable_seconds may be a real number such as 2.5, unlike the integer fields.
    const bool stable_ok = watch.contains("stable_seconds") && watch["stable_seconds"].is_number() &&
                           watch["stable_seconds"].get<double>() >= 1 && watch["stable_seconds"].get<double>() <= 3600;
    if (!watch.contains("enabled") || !watch["enabled"].is_boolean() || !stable_ok)
      throw InvalidInput("文件稳定等待时间需为 1–3600 秒");
    if (watch.contains("require_metadata") && !watch["require_metadata"].is_boolean())
      throw InvalidInput("require_metadata 必须是 true/false");
    if (!watch.contains("require_metadata")) watch["require_metadata"] = false;
    // The root must already be absolute after ~ expansion, before resolve runs, so relative roots
    // are refused rather than resolved against the working directory.
    if (!watch.contains("root") || !watch["root"].is_string() ||
        !fs::path(files::expand_user(watch["root"].get<std::string>(), env_)).is_absolute())
      throw InvalidInput("监控根目录必须是绝对路径");
    const fs::path root = files::resolve(files::expand_user(watch["root"].get<std::string>(), env_));
    // Refuses "/", the user's home, and the data directory or any folder inside it.
    if (root == fs::path("/") || root == user_home || inside(root, data_dir))
      throw InvalidInput("请选择独立的视频工作目录，不能使用用户根目录或应用数据目录");
    // Duplicates are detected on resolved paths, so two spellings of one folder collide.
    if (roots.count(root.string())) throw InvalidInput("同一根目录不能重复监控");
    if (!watch.contains("defaults")) watch["defaults"] = Json::object();
    if (!watch["defaults"].is_object()) throw InvalidInput("目录默认值需为对象");
    // Without a template the effective metadata is the watch defaults alone. With a template, the
    // defaults overlay its metadata key by key.
    Json effective = watch["defaults"];
    if (watch.contains("template_id") && truthy(watch["template_id"])) {
      if (!templates) templates = read_templates(home_);
      const Json* found = find_template(*templates, watch["template_id"]);
      if (found == nullptr) throw InvalidInput("上传模板不存在");
      effective = found->contains("metadata") && (*found)["metadata"].is_object() ? (*found)["metadata"] : Json::object();
      for (const auto& item : watch["defaults"].items()) effective[item.key()] = item.value();
    }
    // made_for_kids must end up a boolean from either source, the watch defaults or the template.
    if (!effective.contains("made_for_kids") || !effective["made_for_kids"].is_boolean())
      throw InvalidInput("请在目录或所选模板中明确选择儿童受众声明");
    // publish_at is checked only in the watch defaults; template metadata cannot hold it, because
    // kTemplateFields omits it.
    if (watch["defaults"].contains("publish_at")) throw InvalidInput("监控仅上传私人视频，不允许自动安排公开");
    // Stores the resolved root, so the saved document holds normalised paths.
    watch["root"] = root.string();
    ids.insert(watch["id"].get<std::string>());
    roots.insert(root.string());
  }
  return value;
}

Json ConfigStore::save(const Json& value, bool preserve_automation) const {
  Json document = value;
  // Validation runs before the lock is taken; the template check is repeated under the lock
  // because templates.json may change in between.
  validate(document);
  files::FileLock lock(home_ / "config.lock", files::LockWait::wait);
  // Keeps the switch as currently stored, read under the lock, rather than the caller's value.
  if (preserve_automation) document["automation_enabled"] = get()["automation_enabled"];
  const Json templates = read_templates(home_);
  for (const auto& watch : document["watches"]) {
    if (watch.contains("template_id") && truthy(watch["template_id"]) &&
        find_template(templates, watch["template_id"]) == nullptr)
      throw InvalidInput("监控引用的上传模板不存在");
  }
  // Written while the lock is still held, so no template save can land between the check and the
  // write.
  files::atomic_json(path_, document);
  return document;
}

// Reads the stored document unvalidated and changes only the switch. With no file, the defaults
// are written.
Json ConfigStore::set_automation(bool enabled) const {
  files::FileLock lock(home_ / "config.lock", files::LockWait::wait);
  Json document = get();
  document["automation_enabled"] = enabled;
  files::atomic_json(path_, document);
  return document;
}

// Returns 0 when the key is missing or null.
long long upload_rate_at(const Json& config, double now, const date::time_zone& zone) {
  const auto it = config.find("upload_rate_limit");
  if (it == config.end() || it->is_null()) return 0;
  check_rate_limit(*it);  // the file may have been edited by hand
  const long long rate = (*it)["bytes_per_second"].get<long long>();
  if (!it->contains("from")) return rate;
  // Turns "HH:MM" into minutes since midnight: "21:30" gives 1290.
  const auto minutes = [](const std::string& hh_mm) {
    return std::stoi(hh_mm.substr(0, 2)) * 60 + std::stoi(hh_mm.substr(3, 2));
  };
  const int from = minutes((*it)["from"].get<std::string>()), to = minutes((*it)["to"].get<std::string>());
  // The window includes its start and excludes its end. For from 22:00 (1320) and to 06:00 (360),
  // 23:30 (1410) and 05:59 (359) are inside, while 06:00 is not. Equal ends were refused by
  // check_rate_limit.
  const int current = minutes(platform::local_hh_mm(zone, now));
  // A window whose end is earlier than its start crosses midnight.
  const bool open = from < to ? (current >= from && current < to) : (current >= from || current < to);
  return open ? rate : 0;
}

}  // namespace vu::config
