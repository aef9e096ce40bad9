/*
 * Routes API requests to handler methods and builds the JSON views the web interface reads.
 * `handle` splits the request path, matches it against the static route table, and answers 405 or
 * 404 when nothing fits. It also counts every request that is not GET or HEAD in `changes_`.
 * `state_text` caches the state document as text, keyed by that counter and the login jobs'
 * version, and lets only one request compose it at a time. Most handlers check the body against a
 * model from api_models, then pass the values to the service, its store, or the account and
 * storage helpers.
 */
#include "web/api.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "captions/caption_batch.h"
#include "errors/errors.h"
#include "files/private_files.h"
#include "scheduler/plan_forecast.h"
#include "text/identifier.h"
#include "web/api_models.h"
#include "web/native_pick.h"

namespace vu::web {

namespace fs = std::filesystem;
using errors::InvalidInput;
using text::Json;

namespace {

// Splits at '/' after the first character and keeps empty segments: "/api/tasks/" gives ["api",
// "tasks", ""], "/a//b" gives ["a", "", "b"], and "" gives nothing.
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t start = 1;  // after the leading "/"
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    parts.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// The captured segments when `path` matches `pattern`.
std::optional<std::vector<std::string>> match(std::string_view pattern, const std::vector<std::string>& path) {
  // A "{}" pattern segment captures the path segment in the same place, which must not be empty;
  // every other segment must be equal, and so must the segment counts. So "/api/tasks/{}/retry"
  // matches "/api/tasks/42/retry" with ["42"] but not "/api/tasks//retry".
  const auto parts = split_path(pattern);
  if (parts.size() != path.size()) return std::nullopt;
  std::vector<std::string> params;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i] == "{}") {
      if (path[i].empty()) return std::nullopt;
      params.push_back(path[i]);
    } else if (parts[i] != path[i]) {
      return std::nullopt;
    }
  }
  return params;
}

std::vector<std::string> strings(const Json& list) {
  std::vector<std::string> out;
  for (const auto& item : list) out.push_back(item.get<std::string>());
  return out;
}

// Track lists are handed on with `name` only when it was given.
Json tracks_of(const Json& captions) {
  Json out = Json::array();
  for (const auto& caption : captions) {
    Json track = Json::object();
    track["path"] = caption["path"];
    track["language"] = caption["language"];
    // A null name is left out rather than passed on as null.
    if (!caption["name"].is_null()) track["name"] = caption["name"];
    out.push_back(track);
  }
  return out;
}

bool is_alias(const std::string& account) { return text::is_identifier(Json(account)); }

// The account routes use this message; post_task checks the same rule with its own shorter
// message.
void validate_alias(const std::string& account) {
  if (!is_alias(account))
    throw InvalidInput("账号别名仅支持1–64位英文字母、数字、下划线和连字符，不能使用中文");
}

// Only booleans and numbers count: a number is true when nonzero, and strings, null and everything
// else are false.
bool truthy(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0;
  return false;
}

// Returns the parsed value of a JSON text field; a value that is not a string, or text that fails
// to parse, gives `fallback` instead of an error.
Json parse_or(const Json& text, Json fallback) {
  if (!text.is_string()) return fallback;
  try {
    return text::parse_json(text.get<std::string>());
  } catch (const std::exception&) {
    return fallback;
  }
}

}  // namespace

Api::Api(ApiParts parts) : parts_(std::move(parts)) {}

// Built once and scanned in order by handle; each "{}" marks a captured segment that the handler
// receives in params.
const std::vector<Api::Route>& Api::routes() {
  static const std::vector<Route> table = {
      {"GET", "/api/state", &Api::get_state},
      {"GET", "/api/tasks", &Api::get_tasks},
      {"POST", "/api/tasks", &Api::post_task},
      {"POST", "/api/tasks/bulk", &Api::bulk},
      {"POST", "/api/tasks/cancel", &Api::cancel},
      {"POST", "/api/tasks/order", &Api::order},
      {"POST", "/api/tasks/priority", &Api::priority},
      {"POST", "/api/tasks/{}/captions", &Api::task_captions},
      {"POST", "/api/tasks/{}/retry", &Api::retry},
      {"POST", "/api/tasks/{}/resolve", &Api::resolve},
      {"GET", "/api/tasks/{}/remote", &Api::remote},
      {"GET", "/api/plan", &Api::plan},
      {"POST", "/api/captions/preview", &Api::caption_preview},
      {"POST", "/api/captions/batch", &Api::caption_batch},
      {"GET", "/api/config", &Api::get_config},
      {"PUT", "/api/config", &Api::put_config},
      {"POST", "/api/automation", &Api::automation},
      {"POST", "/api/scan", &Api::scan},
      {"GET", "/api/inbox", &Api::inbox},
      {"POST", "/api/inbox/priority", &Api::inbox_priority},
      {"GET", "/api/templates", &Api::get_templates},
      {"PUT", "/api/templates", &Api::put_templates},
      {"DELETE", "/api/templates/{}", &Api::delete_template},
      {"GET", "/api/storage", &Api::storage_status},
      {"POST", "/api/storage/clean", &Api::storage_clean},
      {"POST", "/api/storage/abandon", &Api::storage_abandon},
      {"GET", "/api/storage/settings", &Api::get_storage_settings},
      {"POST", "/api/storage/settings", &Api::post_storage_settings},
      {"POST", "/api/pick", &Api::pick},
      {"POST", "/api/client-secret", &Api::client_secret},
      {"POST", "/api/accounts/check", &Api::account_check},
      {"POST", "/api/accounts/logout", &Api::account_logout},
      {"POST", "/api/accounts/login", &Api::account_login},
  };
  return table;
}

ApiResponse Api::handle(const ApiRequest& request) const {
  const auto path = split_path(request.path);
  // Whatever a writing request did (or half did before it failed), the
  // next state is composed afresh.
  struct MarkChange {
    const Api& api;
    bool writes;
    // The increment sits in a destructor, so the count rises on normal return and on a throw
    // alike, and also for writing requests that matched no route.
    ~MarkChange() {
      if (writes) ++api.changes_;
    }
  } mark{*this, request.method != "GET" && request.method != "HEAD"};
  std::string allow;
  for (const auto& route : routes()) {
    auto params = match(route.pattern, path);
    if (!params) continue;
    // HEAD is served by the GET route, while `mark` was set from the original method, so HEAD
    // still counts as no change.
    const std::string method = request.method == "HEAD" ? "GET" : request.method;
    if (method != route.method) {
      // Each matching pattern with another method adds that method to the Allow text once: a PUT
      // to /api/tasks collects "GET, POST" and ends in 405.
      if (allow.find(route.method) == std::string::npos) allow += (allow.empty() ? "" : ", ") + std::string(route.method);
      continue;
    }
    // The state route skips its JSON handler and returns the cached text from state_text, so
    // repeated polls share one composed document.
    if (route.handler == &Api::get_state) return ApiResponse{200, nullptr, {}, state_text()};
    return ApiResponse{200, (this->*route.handler)(request, *params), {}, nullptr};
  }
  // 405 only when some pattern matched the path; otherwise 404.
  if (!allow.empty()) return ApiResponse{405, Json{{"error", "method_not_allowed"}}, allow, nullptr};
  return ApiResponse{404, Json{{"error", "not_found"}}, {}, nullptr};
}

std::shared_ptr<const std::string> Api::state_text() const {
  // The cache key mixes both counters: changes_ 2 and jobs version 5 give 2 * 1000003 + 5 =
  // 2000011, so a write through handle or a job change moves the key.
  const std::uint64_t key = changes_.load() * 1000003u + parts_.jobs.version();
  const auto max_age = std::chrono::duration<double>(parts_.state_cache_seconds);
  std::unique_lock lock(state_mutex_);
  // `same` means the cached text was built for the current key, though it may be older than
  // state_cache_seconds.
  const bool same = state_text_ && state_key_ == key;
  if (same && std::chrono::steady_clock::now() - state_at_ < max_age) return state_text_;
  // Only aged (nothing changed through this server): while one request
  // composes it afresh, the others are answered with the previous one.
  if (same && composing_) return state_text_;
  // Changed, or nobody composing: compose, one request at a time.
  state_done_.wait(lock, [&] { return !composing_; });
  // Checked again after waiting, because the composer that just finished may have stored fresh
  // text for this key.
  if (state_text_ && state_key_ == key && std::chrono::steady_clock::now() - state_at_ < max_age) return state_text_;
  composing_ = true;
  // Composing runs without the lock, so readers with an unchanged key can still be answered from
  // the old text meanwhile.
  lock.unlock();
  std::shared_ptr<const std::string> text;
  try {
    text = std::make_shared<const std::string>(text::to_stored_text(state()));
  } catch (...) {
    lock.lock();
    composing_ = false;
    state_done_.notify_all();
    throw;
  }
  lock.lock();
  composing_ = false;
  state_text_ = text;
  state_at_ = std::chrono::steady_clock::now();
  state_key_ = key;
  state_done_.notify_all();
  return text;
}

// ---- Views

Json Api::task_views(const std::string& view) const {
  Json out = Json::array();
  std::set<std::string> uploading;
  // One read for the whole view: the records carry the public fields too.
  for (const auto& record : service().store().list_records(view)) {
    Json item = store::public_task(record);
    // Rate and time left of a running upload, from the confirmed offsets
    // and the times they were stored.
    item["upload_rate"] = nullptr;
    item["seconds_left"] = nullptr;
    // A rate is tracked only for uploading records with a numeric offset and update time, and
    // their ids are gathered so rates of other tasks can be dropped afterwards.
    if (record["state"] == "uploading" && record["offset"].is_number() && record["updated_at"].is_number()) {
      const std::string id = record["id"].get<std::string>();
      uploading.insert(id);
      const long long offset = record["offset"].get<long long>();
      // observe gives nothing until it can derive a rate. Seconds left is the remaining bytes
      // divided by that rate: size 1,000,000, offset 400,000 and rate 200,000 give 3.
      if (const auto rate = rates_.observe(id, offset, record["updated_at"].get<double>())) {
        item["upload_rate"] = std::round(*rate);
        if (record["size"].is_number())
          item["seconds_left"] = std::round(static_cast<double>(record["size"].get<long long>() - offset) / *rate);
      }
    }
    // metadata and captions_state are stored as JSON text; missing or unparsable text becomes an
    // empty object, and each field read from it then falls back to null or empty.
    const Json meta = parse_or(record["metadata"], Json::object());
    const Json captions = meta.is_object() && meta.contains("captions") && meta["captions"].is_array()
                              ? meta["captions"]
                              : Json::array();
    item["title"] = meta.is_object() ? meta.value("title", Json(nullptr)) : Json(nullptr);
    const std::string path = record["path"].is_string() ? record["path"].get<std::string>() : "";
    item["filename"] = fs::path(path).filename().string();
    item["not_before"] = record["not_before"];
    item["playlist_uncertain"] = truthy(record["playlist_inflight"]);
    const bool has_session = record["session_uri"].is_string() && !record["session_uri"].get<std::string>().empty();
    const bool has_video = record["video_id"].is_string() && !record["video_id"].get<std::string>().empty();
    // A task counts as started once it holds either a non-empty session URI or a non-empty video
    // id.
    item["has_started"] = has_session || has_video;
    item["local_path"] = record["snapshot_path"];
    item["caption_total"] = captions.size();
    const Json state = parse_or(record["captions_state"], Json::object());
    int uploaded = 0;
    // Counts caption entries whose state is "done", for comparison with caption_total, the number
    // of tracks in the metadata.
    if (state.is_object())
      for (const auto& [key, entry] : state.items())
        if (entry.is_object() && entry.value("state", Json(nullptr)) == "done") ++uploaded;
    item["caption_uploaded"] = uploaded;
    Json reduced = Json::array();
    // Tracks that are not objects are skipped; each kept track is reduced to path, language and
    // name, with null where a key is absent.
    for (const auto& track : captions) {
      if (!track.is_object()) continue;
      reduced.push_back(Json{{"path", track.value("path", Json(nullptr))},
                             {"language", track.value("language", Json(nullptr))},
                             {"name", track.value("name", Json(nullptr))}});
    }
    item["captions"] = reduced;
    // Where the finishing steps stand: the playlist and the scheduled
    // publication the task was queued with, and whether each is done.
    item["playlist_id"] = meta.is_object() ? meta.value("playlist_id", Json(nullptr)) : Json(nullptr);
    item["playlist_done"] = truthy(record["playlist_done"]);
    item["publish_at"] = meta.is_object() ? meta.value("publish_at", Json(nullptr)) : Json(nullptr);
    item["schedule_done"] = truthy(record["schedule_done"]);
    out.push_back(item);
  }
  // Only the active and all views prune the rate tracker to the uploading ids seen; other views
  // leave its entries alone.
  if (view == "active" || view == "all") rates_.keep_only(uploading);
  return out;
}

Json Api::accounts() const {
  const auto& auth = service().auth();
  const fs::path tokens = auth.home() / "tokens";
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(tokens, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // More than 13 characters leaves at least one for the alias between the 8-byte prefix and the
    // 5-byte suffix: "youtube_main.json" (17) yields "main". A directory that cannot be read ends
    // the listing early.
    if (name.size() > 13 && name.rfind("youtube_", 0) == 0 && name.ends_with(".json")) names.push_back(name);
  }
  // All names share the prefix, so sorting file names sorts the accounts by alias.
  std::sort(names.begin(), names.end());
  Json out = Json::array();
  for (const auto& name : names) {
    const std::string alias = name.substr(8, name.size() - 13);
    Json entry;
    // Each record is read while holding the alias's lock. An invalid alias, or any exception while
    // reading, gives an entry marked record_invalid instead of failing the whole list.
    try {
      if (!is_alias(alias)) throw InvalidInput("record_invalid");
      auto held = auth.lock(alias);
      const Json record = auth.read(alias);
      if (record.is_null()) continue;  // gone since the listing
      entry = auth::AuthStore::public_view(record, alias);
    } catch (const std::exception&) {
      entry = Json{{"account", alias}, {"authorized", false}, {"error", "record_invalid"}};
    }
    out.push_back(entry);
  }
  return out;
}

// Composes the document behind /api/state; stats receives the account list built just before, so
// accounts must be filled first.
Json Api::state() const {
  const auto& svc = service();
  Json out = Json::object();
  out["version"] = kVersion;
  out["tasks"] = task_views("active");
  out["accounts"] = accounts();
  out["stats"] = svc.scheduler().stats(out["accounts"].get<std::vector<Json>>());
  out["usage"] = parts_.ledger.summary();
  out["templates"] = svc.templates().get().value("templates", Json::array());
  out["events"] = svc.store().events(50);
  out["automation_enabled"] = svc.config().get().value("automation_enabled", false);
  out["worker"] = parts_.runtime.health();
  out["pauses"] = svc.scheduler().pauses();
  out["auth_jobs"] = parts_.jobs.snapshot();
  struct stat info {};
  const auto secret = svc.home() / "client_secret.json";
  // Uses lstat, so a symbolic link in the secret's place does not count as configured.
  out["client_configured"] = ::lstat(secret.c_str(), &info) == 0 && S_ISREG(info.st_mode);
  return out;
}

// ---- Routes

Json Api::get_state(const ApiRequest&, const Params&) const { return state(); }

Json Api::get_tasks(const ApiRequest& request, const Params&) const {
  const auto it = request.query.find("view");
  return task_views(it == request.query.end() ? "active" : it->second);
}

Json Api::plan(const ApiRequest&, const Params&) const {
  const auto& svc = service();
  Json out = scheduler::PlanForecast(svc.scheduler(), svc.store(), svc.store().clock()).forecast();
  out["automation_enabled"] = svc.config().get().value("automation_enabled", false);
  return out;
}

// The body is checked against the enqueue model first; title, thumbnail and playlist keep the
// spec's null defaults when the body gives null.
Json Api::post_task(const ApiRequest& request, const Params&) const {
  const Json body = parse_body(request.body, models::enqueue());
  const std::string account = body["account"].get<std::string>();
  if (!is_alias(account)) throw InvalidInput("账号别名只能使用英文、数字、下划线和连字符");
  video::VideoSpec spec;
  spec.path = body["path"];
  if (!body["title"].is_null()) spec.title = body["title"];
  spec.description = body["description"];
  spec.tags = body["tags"];
  spec.category_id = body["category_id"];
  spec.default_language = body["default_language"];
  spec.default_audio_language = body["default_audio_language"];
  if (!body["thumbnail"].is_null()) spec.thumbnail = body["thumbnail"];
  if (!body["playlist_id"].is_null()) spec.playlist_id = body["playlist_id"];
  spec.publish_at = body["publish_at"];
  spec.made_for_kids = body["made_for_kids"];
  spec.contains_synthetic_media = body["contains_synthetic_media"];
  spec.captions = tracks_of(body["captions"]);
  // Passes nullopt as enqueue's third argument; stable_seconds and not_before are read as doubles
  // from the model-checked body.
  return service().enqueue(spec, account, std::nullopt, body["stable_seconds"].get<double>(),
                           body["not_before"].get<double>());
}

// The batch routes share the batch model; each hands the id list to a different store or service
// call, and bulk also passes the action.
Json Api::bulk(const ApiRequest& request, const Params&) const {
  const Json body = parse_body(request.body, models::batch());
  return service().store().bulk(strings(body["ids"]), body["action"].get<std::string>());
}

Json Api::cancel(const ApiRequest& request, const Params&) const {
  const Json body = parse_body(request.body, models::batch());
  return service().cancel(strings(body["ids"]));
}

Json Api::order(const ApiRequest& request, const Params&) const {
  const Json body = parse_body(request.body, models::batch());
  return service().store().reorder(strings(body["ids"]));
}

Json Api::priority(const ApiRequest& request, const Params&) const {
  const Json body = parse_body(request.body, models::batch());
  return service().store().prioritize(strings(body["ids"]));
}

// params[0] is the task id captured from the path.
Json Api::task_captions(const ApiRequest& request, const Params& params) const {
  const Json body = parse_body(request.body, models::caption_update());
  return service().add_captions(params[0], tracks_of(body["captions"]));
}

Json Api::retry(const ApiRequest& request, const Params& params) const {
  const Json body = parse_body(request.body, models::retry());
  return service().retry(params[0], body["confirm_playlist_absent"].get<bool>(),
                         body["confirm_caption_absent"].get<bool>());
}

Json Api::resolve(const ApiRequest& request, const Params& params) const {
  const Json body = parse_body(request.body, models::resolve());
  return service().resolve(params[0], body["video_id"].get<std::string>());
}

Json Api::remote(const ApiRequest&, const Params& params) const { return service().remote_status(params[0]); }

Json Api::caption_preview(const ApiRequest& request, const Params&) const {
  const Json body = parse_body(request.body, models::caption_preview());
  // Exactly one of paths and folder must be given; giving both or neither fails with a body error
  // located at "body".
  if (body["paths"].is_null() == body["folder"].is_null())
    throw BodyInvalid(Json::array({failure(Json::array({"body"}), "value_error", "请选择字幕文件或一个字幕文件夹")}));
  const auto& store = service().store();
  // Builds the task view the preview needs from a stored record; the lambda holds a reference to
  // the store, so it must not outlive this call.
  const captions::TaskLookup lookup = [&store](const std::string& id) {
    const Json record = store.get(id);
    const Json meta = parse_or(record["metadata"], Json::object());
    captions::PreviewTask task;
    task.id = id;
    task.title = meta.is_object() && meta.value("title", Json(nullptr)).is_string()
                     ? meta["title"].get<std::string>()
                     : std::string();
    task.account = record["account"].get<std::string>();
    task.path = record["path"].is_string() ? record["path"].get<std::string>() : std::string();
    if (meta.is_object() && meta.contains("captions") && meta["captions"].is_array()) task.captions = meta["captions"];
    const std::string state = record["state"].get<std::string>();
    // Captions may be added only to a task that is not purged, has no cancel requested, and is not
    // cancelled, uncertain or uploading.
    task.can_take_captions = !truthy(record["purged"]) && !truthy(record["cancel_requested"]) &&
                             state != "cancelled" && state != "uncertain" && state != "uploading";
    return task;
  };
  std::optional<std::vector<std::string>> paths;
  if (!body["paths"].is_null()) paths = strings(body["paths"]);
  std::optional<std::string> folder;
  if (!body["folder"].is_null()) folder = body["folder"].get<std::string>();
  return captions::preview(lookup, strings(body["ids"]), paths, folder, body["language"].get<std::string>(),
                           parts_.env);
}

Json Api::caption_batch(const ApiRequest& request, const Params&) const {
  const Json body = parse_body(request.body, models::caption_batch());
  Json items = Json::array();
  for (const auto& item : body["items"])
    items.push_back(Json{{"task_id", item["task_id"]}, {"captions", tracks_of(item["captions"])}});
  return service().add_captions_batch(items);
}

Json Api::get_config(const ApiRequest&, const Params&) const { return service().config().get(); }

Json Api::put_config(const ApiRequest& request, const Params&) const {
  const Json saved = service().config().save(parse_object_body(request.body), true);
  // The new plan applies to every waiting task at once.
  service().store().reconsider_queued();
  return saved;
}

Json Api::automation(const ApiRequest& request, const Params&) const {
  const Json body = parse_body(request.body, models::toggle());
  const bool enabled = body["enabled"].get<bool>();
  service().config().set_automation(enabled);
  return Json{{"enabled", enabled}};
}

Json Api::scan(const ApiRequest&, const Params&) const {
  service().folders().scan();
  service().folders().archive();
  return Json{{"ok", true}};
}

Json Api::inbox(const ApiRequest&, const Params&) const { return service().folders().inbox(); }

Json Api::inbox_priority(const ApiRequest& request, const Params&) const {
  const Json body = parse_body(request.body, models::inbox_priority());
  return service().folders().prioritize_inbox(body["watch_id"].get<std::string>(), body["names"], body["priority"]);
}

Json Api::get_templates(const ApiRequest&, const Params&) const { return service().templates().get(); }

Json Api::put_templates(const ApiRequest& request, const Params&) const {
  return service().templates().save(parse_object_body(request.body));
}

// Removes every template whose id equals the captured segment and saves the list, even when
// nothing matched.
Json Api::delete_template(const ApiRequest&, const Params& params) const {
  const auto& templates = service().templates();
  Json value = templates.get();
  Json kept = Json::array();
  for (const auto& item : value.value("templates", Json::array()))
    if (!(item.is_object() && item.value("id", Json(nullptr)) == params[0])) kept.push_back(item);
  value["templates"] = kept;
  return templates.save(value);
}

Json Api::storage_status(const ApiRequest&, const Params&) const { return service().storage().status(); }

Json Api::storage_clean(const ApiRequest& request, const Params&) const {
  const Json body = parse_body(request.body, models::storage_clean());
  std::optional<std::vector<std::string>> ids;
  if (!body["ids"].is_null()) ids = strings(body["ids"]);
  return service().storage().clean(ids);
}

Json Api::storage_abandon(const ApiRequest& request, const Params&) const {
  const Json body = parse_body(request.body, models::storage_abandon());
  return service().storage().abandon(strings(body["ids"]), body["confirm_abandon"].get<bool>());
}

Json Api::get_storage_settings(const ApiRequest&, const Params&) const { return service().storage().settings(); }

Json Api::post_storage_settings(const ApiRequest& request, const Params&) const {
  return service().storage().settings(parse_object_body(request.body));
}

Json Api::pick(const ApiRequest& request, const Params&) const {
  const Json body = parse_body(request.body, models::pick());
  return native_pick(body["kind"].get<std::string>(), parts_.env);
}

Json Api::client_secret(const ApiRequest& request, const Params&) const {
  const Json body = parse_object_body(request.body);
  auto nonempty = [](const Json& object, const char* key) {
    return object.contains(key) && object[key].is_string() && !object[key].get<std::string>().empty();
  };
  const Json installed = body.contains("installed") ? body["installed"] : Json(nullptr);
  // Accepts only a body whose installed object has a non-empty client_id and client_secret and
  // whose token and authorisation URIs equal auth::kTokenUri and auth::kAuthUri. The whole body,
  // not just installed, is then written atomically.
  if (!installed.is_object() || !nonempty(installed, "client_id") || !nonempty(installed, "client_secret") ||
      installed.value("token_uri", Json(nullptr)) != auth::kTokenUri ||
      installed.value("auth_uri", Json(nullptr)) != auth::kAuthUri)
    throw InvalidInput("需要 Google 官方 Desktop app OAuth 客户端 JSON");
  files::atomic_json(service().home() / "client_secret.json", body);
  return Json{{"configured", true}};
}

Json Api::account_check(const ApiRequest& request, const Params&) const {
  const Json body = parse_body(request.body, models::account());
  const std::string account = body["account"].get<std::string>();
  validate_alias(account);
  return parts_.accounts->status(account);
}

Json Api::account_logout(const ApiRequest& request, const Params&) const {
  const Json body = parse_body(request.body, models::account());
  const std::string account = body["account"].get<std::string>();
  validate_alias(account);
  return service().auth().logout(account);
}

Json Api::account_login(const ApiRequest& request, const Params&) const {
  const Json body = parse_body(request.body, models::account());
  const std::string account = body["account"].get<std::string>();
  validate_alias(account);
  service().auth().path(account);
  const std::optional<std::string> channel_id =
      body["channel_id"].is_null() ? std::nullopt : std::optional<std::string>(body["channel_id"].get<std::string>());
  // Login runs as a background job for the account, and the request returns at once with the job
  // id and state waiting. The jobs' snapshot appears as auth_jobs in the state document, and their
  // version is part of the state cache key.
  const std::string id = parts_.jobs.start(account, [http = parts_.http, accounts = parts_.accounts, account,
                                                     channel_id] {
    return accounts->login(account, channel_id, true);
  });
  return Json{{"job_id", id}, {"state", "waiting"}};
}

}  // namespace vu::web
