// Caption attachment: adding validated caption tracks to queued and finished
// tasks without ever overwriting or removing a track.

#include <set>

#include "captions/caption_validation.h"
#include "errors/errors.h"
#include "store/task_store.h"
#include "text/unicode.h"

namespace vu::store {

using errors::InvalidInput;
using text::Json;

namespace {

// Counted after merging the existing and new tracks. A task that already has 9 tracks, given 2 new
// distinct ones, fails, and so does the whole batch.
constexpr std::size_t kMaxTracksPerTask = 10;

// A track's identity within a task: case-folded language, exact name.
std::pair<std::string, std::string> identity(const Json& track) {
  // Languages "EN" and "en" with the same name count as the same track. Names compare exactly, so
  // "Subs" and "subs" are different tracks.
  return {text::casefold(track.value("language", std::string())), track.value("name", std::string())};
}

}  // namespace

void TaskStore::attach_item(Connection& db, const std::string& task_id, const Json& tracks) const {
  const Json row = db.query_one("SELECT * FROM targets WHERE id = ?", {task_id});
  auto flag = [&](const char* key) { return row[key].is_number() && row[key].get<double>() != 0; };
  // The refusal throws inside the batch transaction, so one unsuitable task rolls back every item
  // of the batch.
  if (row.is_null() || flag("purged") || flag("cancel_requested") || row["state"] == "cancelled" ||
      row["state"] == "uncertain" || row["state"] == "uploading")
    throw InvalidInput("当前任务不支持添加字幕，请先完成或核对正在处理的任务");

  Json meta = text::parse_json(row["metadata"].get<std::string>());
  Json fresh = tracks;
  caption_paths(db, fresh, false);
  Json list = meta.contains("captions") && meta["captions"].is_array() ? meta["captions"] : Json::array();

  bool appended = false;
  for (const auto& track : fresh) {
    bool attached = false;
    for (const auto& existing : list) {
      if (!existing.is_object() || identity(existing) != identity(track)) continue;
      // An identity match with the same hash counts as already attached and is skipped, so adding
      // the same file again changes nothing. A different hash is refused rather than replacing the
      // track.
      if (existing.value("sha256", std::string()) != track["sha256"].get<std::string>())
        throw InvalidInput("已有同名同语言字幕，请用不同名称添加；不会覆盖已有字幕");
      attached = true;
      break;
    }
    if (attached) continue;
    list.push_back(track);
    appended = true;
  }
  if (list.size() > kMaxTracksPerTask) throw InvalidInput("每个任务最多10条字幕");
  // When every track was already present, the row is left untouched, including its state and
  // attempt counters.
  if (!appended) return;

  meta["captions"] = list;
  // Finished or failed tasks become "retry" so the worker runs them again. Other allowed states
  // keep their state, but the attempt counters and error are still reset.
  const bool back_to_worker = row["state"] == "done" || row["state"] == "failed";
  db.execute(
      "UPDATE targets SET metadata = ?, state = ?, next_attempt = 0, attempts = 0, error_code = NULL, updated_at = ? "
      "WHERE id = ?",
      {text::to_stored_text(meta), back_to_worker ? Json("retry") : row["state"], clock_.now(), task_id});
}

std::vector<PublicTask> TaskStore::attach_captions_batch(const Json& items) const {
  std::set<std::string> seen;
  // A repeated task_id fails the set insert and invalidates the whole request.
  bool valid = items.is_array() && !items.empty() && items.size() <= 1000;
  if (valid)
    for (const auto& item : items) {
      if (!item.is_object() || !item.contains("task_id") || !item["task_id"].is_string() ||
          !seen.insert(item["task_id"].get<std::string>()).second)
        valid = false;
    }
  if (!valid) throw InvalidInput("请选择1–1000条不同的任务");

  // Every caption file is read and hashed before any database work.
  std::vector<std::pair<std::string, Json>> validated;
  for (const auto& item : items) {
    Json tracks = Json::array();
    for (const auto& track : captions::validate_caption_tracks(item.value("captions", Json(nullptr))))
      tracks.push_back(track.to_json());
    // Runs before the transaction, so a bad item later in the list still throws before any row is
    // written.
    if (tracks.empty()) throw InvalidInput("每个任务至少选择一条字幕");
    validated.emplace_back(item["task_id"].get<std::string>(), std::move(tracks));
  }

  // All items share one immediate transaction: either every task gets its tracks or none does.
  transact_immediate([&](Connection& db) {
    for (const auto& [task_id, tracks] : validated) attach_item(db, task_id, tracks);
  });
  std::vector<PublicTask> out;
  // The rows are read again after commit, so the returned tasks show the updated state.
  for (const auto& [task_id, tracks] : validated) out.push_back(public_task(get(task_id)));
  return out;
}

PublicTask TaskStore::attach_captions(const std::string& task_id, const Json& tracks) const {
  Json item = Json::object();
  item["task_id"] = task_id;
  item["captions"] = tracks;
  return attach_captions_batch(Json::array({item})).front();
}

}  // namespace vu::store
