// Queue operations of the task store: updates, due selection, list views and
// the user's cancel, retry, hide/restore/purge and ordering, plus history
// maintenance.

#include <algorithm>
#include <map>
#include <set>

#include "captions/caption_checkpoint.h"
#include "errors/errors.h"
#include "store/task_store.h"

namespace vu::store {

using errors::InvalidInput;
using text::Json;

namespace {

// Highest priority first, then the user's queue_order. Creation time and id break the remaining
// ties, so the order is always fully determined.
constexpr const char* kQueueOrder = " ORDER BY t.priority DESC, t.queue_order ASC, t.created_at ASC, t.id ASC";

// Accepts 1 to 1000 ids with no duplicates. For example, {"a","a"} gives a set of size 1 against 2
// ids and is refused.
bool valid_batch(const std::vector<std::string>& ids) {
  if (ids.empty() || ids.size() > 1000) return false;
  return std::set<std::string>(ids.begin(), ids.end()).size() == ids.size();
}

// For count 3 this yields "?, ?, ?". Callers pass only validated, non-empty batches, so the IN
// list is never empty.
std::string placeholders(std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += i == 0 ? "?" : ", ?";
  return out;
}

std::vector<Json> as_params(const std::vector<std::string>& ids) { return {ids.begin(), ids.end()}; }

// The rows of `ids` keyed by id; missing ids are absent.
std::map<std::string, Json> read_rows(Connection& db, const std::vector<std::string>& ids) {
  // Rows are keyed by id so that callers can check every requested id, including ones that do not
  // exist.
  std::map<std::string, Json> rows;
  for (auto& row : db.query("SELECT * FROM targets WHERE id IN (" + placeholders(ids.size()) + ")", as_params(ids)))
    rows.emplace(row["id"].get<std::string>(), std::move(row));
  return rows;
}

// True only for a non-zero number; null and strings count as false.
bool flag(const Json& row, const char* key) {
  const auto& value = row[key];
  return value.is_number() && value.get<double>() != 0;
}

}  // namespace

// Only whitelisted columns may be changed, and a new state must be one of the known states. An
// empty or non-object input is refused.
void TaskStore::update(const std::string& task_id, const Json& input) const {
  if (!input.is_object() || input.empty()) throw errors::LocalError("非法任务更新");
  for (const auto& item : input.items()) {
    if (std::find(kUpdatableFields.begin(), kUpdatableFields.end(), item.key()) == kUpdatableFields.end())
      throw errors::LocalError("非法任务更新");
  }
  if (input.contains("state") && (!input["state"].is_string() || !is_state(input["state"].get<std::string>())))
    throw errors::LocalError("非法任务更新");

  // updated_at is always stamped, whatever the caller sent.
  Json fields = input;
  const double now = clock_.now();
  fields["updated_at"] = now;
  // When a task becomes remotely succeeded, the first success time is kept if it is already set.
  // Otherwise the remote_checked from this same update is used if it is non-null and non-zero, and
  // failing that the current time. Example: stored null, checked 1200, now 1300 gives 1200.
  if (fields.contains("remote_state") && fields["remote_state"] == "succeeded" &&
      !fields.contains("remote_succeeded_at")) {
    // get throws InvalidInput for an unknown id, so a missing task fails before any write.
    const auto task = get(task_id);
    auto truthy = [](const Json& v) { return !v.is_null() && !(v.is_number() && v.get<double>() == 0); };
    const Json checked = fields.value("remote_checked", Json(nullptr));
    fields["remote_succeeded_at"] = truthy(task["remote_succeeded_at"]) ? task["remote_succeeded_at"]
                                    : truthy(checked)                   ? checked
                                                                        : Json(now);
  }
  // Moving to done stamps completed_at with now unless the caller supplied one.
  const bool done = fields.contains("state") && fields["state"] == "done";
  if (done && !fields.contains("completed_at")) fields["completed_at"] = now;

  // The row update and the completions insert commit together.
  transact([&](Connection& db) {
    std::string sql = "UPDATE targets SET ";
    std::vector<Json> params;
    bool first = true;
    for (const auto& item : fields.items()) {
      // Column names come from the fixed list above, never from the caller.
      sql += (first ? "\"" : ", \"") + item.key() + "\" = ?";
      params.push_back(item.value());
      first = false;
    }
    sql += " WHERE id = ?";
    params.push_back(task_id);
    db.execute(sql, params);
    // INSERT OR IGNORE keeps the first completion of a task even if it is marked done again later.
    if (done)
      db.execute(
          "INSERT OR IGNORE INTO completions (task_id, channel_id, completed_at) "
          "SELECT id, channel_id, completed_at FROM targets WHERE id = ?",
          {task_id});
  });
}

// The inner join with videos drops tasks whose video row is gone. The left join carries intake
// folders only when the task has a matching intake, and those helper columns are removed before
// hydration.
std::vector<TaskRecord> TaskStore::records(Connection& db, const std::string& where,
                                           const std::vector<Json>& params) const {
  auto rows = db.query(
      "SELECT t.*, v.sha256 AS sha256, v.size AS size, i.original_dir AS intake_original_dir, "
      "i.current_dir AS intake_current_dir FROM targets t JOIN videos v ON v.id = t.video_ref "
      "LEFT JOIN intakes i ON i.id = t.intake_id " +
          where + std::string(kQueueOrder),
      params);
  // Intakes are read once per call and shared by every row, so hydrate_task maps caption paths
  // without querying per task.
  const auto intakes = read_intakes(db);
  std::vector<TaskRecord> out;
  out.reserve(rows.size());
  for (auto& row : rows) {
    Json intake = nullptr;
    // original_dir is NOT NULL in intakes, so a string here means the left join matched.
    if (row["intake_original_dir"].is_string())
      intake = {{"original_dir", row["intake_original_dir"]}, {"current_dir", row["intake_current_dir"]}};
    row.erase("intake_original_dir");
    row.erase("intake_current_dir");
    out.push_back(hydrate_task(std::move(row), intake, &intakes));
  }
  return out;
}

// A task is due when its state can still send and its next_attempt time has arrived.
std::vector<TaskRecord> TaskStore::due() const {
  return transact([&](Connection& db) {
    return records(db, "WHERE t.state IN ('queued', 'uploading', 'retry', 'quota_wait') AND t.next_attempt <= ?",
                   {clock_.now()});
  });
}

namespace {

// Purged tasks are never listed. An unknown view name is refused.
std::string view_filter(std::string_view view) {
  if (view == "active") return " WHERE t.purged = 0 AND t.hidden = 0";
  if (view == "history") return " WHERE t.purged = 0 AND t.hidden = 1";
  if (view == "all") return " WHERE t.purged = 0";
  throw InvalidInput("列表范围无效");
}

}  // namespace

std::vector<TaskRecord> TaskStore::list_records(std::string_view view) const {
  const std::string where = view_filter(view);
  return transact([&](Connection& db) { return records(db, where, {}); });
}

std::vector<PublicTask> TaskStore::list_tasks(std::string_view view) const {
  const std::string where = view_filter(view);
  // The public fields are not touched by path mapping, so one query gives
  // the same objects as reading each task.
  std::string columns;
  // size lives in videos and every other public field in targets. Each column name is quoted, for
  // example t."id", v."size".
  for (auto field : kPublicFields)
    columns += std::string(columns.empty() ? "" : ", ") + (field == "size" ? "v." : "t.") + "\"" + std::string(field) + "\"";
  return transact([&](Connection& db) {
    return db.query("SELECT " + columns + " FROM targets t JOIN videos v ON v.id = t.video_ref" + where + kQueueOrder);
  });
}

// Every id is checked before any row changes, so one refused id cancels nothing. An uploading task
// keeps its state and only gets cancel_requested set; the others become cancelled at once.
std::vector<PublicTask> TaskStore::request_cancel(const std::vector<std::string>& ids) const {
  if (!valid_batch(ids)) throw InvalidInput("请选择1–1000条不同的任务");
  transact_immediate([&](Connection& db) {
    const auto rows = read_rows(db, ids);
    for (const auto& id : ids) {
      auto it = rows.find(id);
      if (it == rows.end() || flag(it->second, "purged") || it->second["state"] == "done" ||
          it->second["state"] == "uncertain")
        throw InvalidInput("已完成任务不能取消；结果不确定的任务请先到 Studio 核对");
    }
    const double now = clock_.now();
    for (const auto& id : ids) {
      const Json state = rows.at(id)["state"] == "uploading" ? Json("uploading") : Json("cancelled");
      db.execute(
          "UPDATE targets SET cancel_requested = 1, state = ?, error_code = 'user_cancelled', updated_at = ? "
          "WHERE id = ?",
          {state, now, id});
    }
  });
  // The results are read after commit through get, so they show the hydrated, stored state.
  std::vector<PublicTask> out;
  for (const auto& id : ids) out.push_back(public_task(get(id)));
  return out;
}

// Resets attempts and next_attempt to 0 so due() picks the task up immediately. Going through
// update stamps updated_at and checks the state.
PublicTask TaskStore::retry(const std::string& task_id) const {
  const auto task = get(task_id);
  const auto& state = task["state"];
  if (state == "done" || state == "cancelled" || state == "uncertain")
    throw InvalidInput("已完成或结果不确定的任务不能直接重传，请先核对 videoId");
  update(task_id, {{"state", "retry"}, {"attempts", 0}, {"next_attempt", 0}, {"error_code", nullptr}});
  return public_task(get(task_id));
}

// Unparsable metadata is treated as an empty object, so purging still proceeds.
void TaskStore::purge_one(Connection& db, const Json& task) const {
  const std::string id = task["id"].get<std::string>();
  Json meta = Json::object();
  try {
    meta = text::parse_json(task["metadata"].get<std::string>());
  } catch (const text::JsonDecodeError&) {
    meta = Json::object();
  }
  Json tracks = meta.is_object() && meta.contains("captions") ? meta["captions"] : Json::array();
  // The tracks are mapped back to the intakes' original folders so they can be compared with
  // original_dir below.
  caption_paths(db, tracks, false);

  // Storage management recognises a live intake's caption files by these.
  std::set<std::string> live_folders;
  for (const auto& row : db.query("SELECT original_dir FROM intakes WHERE state NOT IN ('cleaned', 'discarded')"))
    live_folders.insert(row["original_dir"].get<std::string>());
  // Only caption tracks whose folder is the original folder of an intake that is neither cleaned
  // nor discarded are kept.
  Json kept = Json::array();
  if (tracks.is_array())
    for (const auto& track : tracks)
      if (track.is_object() && track.contains("path") && track["path"].is_string() &&
          live_folders.count(fs::path(track["path"].get<std::string>()).parent_path().string()))
        kept.push_back(track);

  // A task from an intake that has not reached cleaned, discarded or archived_done throws here,
  // before anything is deleted.
  if (task["intake_id"].is_string()) {
    const auto intake = db.query_one("SELECT state FROM intakes WHERE id = ?", {task["intake_id"]});
    if (intake.is_object()) {
      const auto& state = intake["state"];
      if (state != "cleaned" && state != "discarded" && state != "archived_done")
        throw InvalidInput("请先完成本地素材归档再清理详情");
    }
  }
  // Events are deleted, and the metadata is replaced by a placeholder title plus the kept
  // captions. The path, session and error are cleared, and the task is marked both hidden and
  // purged.
  db.execute("DELETE FROM events WHERE task_id = ?", {id});
  Json purged_meta = Json::object();
  purged_meta["title"] = "已清理的上传记录";
  purged_meta["captions"] = kept;
  db.execute(
      "UPDATE targets SET hidden = 1, purged = 1, path = '', metadata = ?, session_uri = NULL, error_code = NULL "
      "WHERE id = ?",
      {text::to_stored_text(purged_meta), id});
  // The intake's stored defaults are reset to an empty object.
  if (task["intake_id"].is_string())
    db.execute("UPDATE intakes SET defaults = '{}' WHERE id = ?", {task["intake_id"]});
}

// Allows hide, restore or purge only on done or cancelled tasks that are not purged. All checks
// run before the first change, so one bad id changes nothing.
Json TaskStore::bulk(const std::vector<std::string>& ids, std::string_view action) const {
  if ((action != "hide" && action != "purge" && action != "restore") || !valid_batch(ids))
    throw InvalidInput("请勾选1–1000条不同的已完成记录");
  transact_immediate([&](Connection& db) {
    const auto rows = read_rows(db, ids);
    for (const auto& id : ids) {
      auto it = rows.find(id);
      if (it == rows.end() || (it->second["state"] != "done" && it->second["state"] != "cancelled") ||
          flag(it->second, "purged"))
        throw InvalidInput("只能清理已传输完成的记录；进行中和待核对任务不能清空");
    }
    // Purging a done task also needs a final remote state (failed, rejected or succeeded) and
    // captions that pass cleanup_ready. Cancelled tasks skip both checks.
    if (action == "purge") {
      for (const auto& id : ids) {
        const auto& row = rows.at(id);
        const auto& remote = row["remote_state"];
        if (row["state"] != "cancelled" && remote != "failed" && remote != "rejected" && remote != "succeeded")
          throw InvalidInput("YouTube处理状态尚未确认，请先检查状态；可以先隐藏");
      }
      for (const auto& id : ids) {
        const auto& row = rows.at(id);
        if (row["state"] != "cancelled" && !captions::cleanup_ready(row))
          throw InvalidInput("字幕尚未确认处理成功，暂时不能清理任务详情");
      }
    }
    for (const auto& id : ids) {
      if (action == "hide") db.execute("UPDATE targets SET hidden = 1 WHERE id = ?", {id});
      else if (action == "restore") db.execute("UPDATE targets SET hidden = 0 WHERE id = ?", {id});
      else purge_one(db, rows.at(id));
    }
  });
  // Reports how many ids were handled and which action was applied.
  Json out = Json::object();
  out["count"] = ids.size();
  out["action"] = std::string(action);
  return out;
}

// A value of 0 days turns maintenance off. Example: now 10,000,000 with 7 days gives a cutoff of
// 10,000,000 − 604,800 = 9,395,200.
void TaskStore::maintain_history(double days, std::optional<double> now) const {
  if (days == 0) return;
  const double cutoff = now.value_or(clock_.now()) - days * 86400;
  // Only done, unpurged tasks completed before the cutoff with a final remote state are
  // candidates, taken in insertion order.
  const auto candidates = transact([&](Connection& db) {
    return db.query(
        "SELECT id FROM targets WHERE state = 'done' AND purged = 0 AND completed_at < ? "
        "AND remote_state IN ('succeeded', 'failed', 'rejected')" + std::string(" ORDER BY rowid"),
        {cutoff});
  });
  // Each task is purged in its own bulk call, so one task that is not ready does not block the
  // others.
  for (const auto& row : candidates) {
    try {
      bulk({row["id"].get<std::string>()}, "purge");
    } catch (const InvalidInput&) {
      // Not settled yet (captions, archive); tried again next time.
    }
  }
  // Removes old events that belong to no task or to purged tasks. Events of live tasks are kept.
  transact([&](Connection& db) {
    db.execute(
        "DELETE FROM events WHERE created_at < ? AND "
        "(task_id IS NULL OR task_id IN (SELECT id FROM targets WHERE purged = 1))",
        {cutoff});
  });
}

// Only queued or retry tasks with no upload session and no video id can be moved.
Json TaskStore::prioritize(const std::vector<std::string>& ids) const {
  if (!valid_batch(ids)) throw InvalidInput("请选择不同的未开始任务");
  transact_immediate([&](Connection& db) {
    const auto rows = read_rows(db, ids);
    for (const auto& id : ids) {
      auto it = rows.find(id);
      if (it == rows.end() || (it->second["state"] != "retry" && it->second["state"] != "queued") ||
          !it->second["session_uri"].is_null() || !it->second["video_id"].is_null())
        throw InvalidInput("只有尚未开始上传的任务可以排序");
    }
    // MAX over an empty table is NULL, which leads to priority 1.
    const Json highest = db.query_one("SELECT MAX(priority) AS top FROM targets")["top"];
    // Every selected id gets one priority above the current highest, so the whole group sorts
    // ahead of all other tasks.
    const std::int64_t top = highest.is_null() ? 1 : highest.get<std::int64_t>() + 1;
    // queue_order is the position in ids, which keeps the given order. Example: with a maximum of
    // 2, ids [b, a] get priority 3 with orders 0 and 1. Each task is made due now and removed from
    // batch_members.
    for (std::size_t k = 0; k < ids.size(); ++k) {
      db.execute("UPDATE targets SET priority = ?, queue_order = ?, next_attempt = 0 WHERE id = ?",
                 {top, static_cast<double>(k), ids[k]});
      db.execute("DELETE FROM batch_members WHERE task_id = ?", {ids[k]});
    }
  });
  return Json{{"count", ids.size()}};
}

// Same checks and effect as prioritize.
Json TaskStore::reorder(const std::vector<std::string>& ids) const { return prioritize(ids); }

// Makes every queued task due now and returns the changed-row count from execute.
int TaskStore::reconsider_queued() const {
  return transact([&](Connection& db) {
    return db.execute("UPDATE targets SET next_attempt = 0 WHERE state = 'queued'");
  });
}

}  // namespace vu::store
