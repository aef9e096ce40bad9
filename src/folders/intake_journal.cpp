// Claim completion, recovery and the archive journal of watch folders.
// Every step that changes the disk follows a committed change of the
// intake's row, so the next scan or archive pass can finish what a crash
// interrupted.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "errors/errors.h"
#include "files/paths.h"
#include "files/private_files.h"
#include "folders/folder_workflow.h"
#include "folders/inbox_files.h"
#include "folders/sidecar.h"
#include "platform/interrupt.h"
#include "store/database.h"
#include "text/unicode.h"
#include "video/video_spec.h"

namespace vu::folders {

using errors::InvalidInput;
using text::Json;

namespace {

// The keys a watch's merged metadata may hold: the fields of a VideoSpec
// without `path` and `publish_at` (watch uploads stay private).
constexpr const char* kAllowedKeys[] = {"title",         "description",      "tags",
                                        "category_id",   "playlist_id",      "default_language",
                                        "default_audio_language", "made_for_kids", "contains_synthetic_media",
                                        "thumbnail",     "captions"};
constexpr const char* kTemplateCoverStem = "_template-cover";  // + the cover's suffix
// 2 MiB (2 × 1024 × 1024 bytes), the largest template cover that is copied.
constexpr long long kMaxCoverBytes = 2097152;

// True only for a non-empty JSON string; null, numbers and "" are false.
bool non_empty_text(const Json& value) { return value.is_string() && !value.get_ref<const std::string&>().empty(); }

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement that contains `from` is not
  // expanded again. With from and to both "{filename}", "a{filename}" changes once instead of
  // looping.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// A failure that must not reject a claim or be recorded against a row: the
// journal stays as it is and the next pass tries again.
bool passes_through(const std::exception& failure) {
  // Ctrl-C and database errors leave the row as it is for the next pass; every other failure
  // rejects the claim or is recorded against the row.
  return dynamic_cast<const errors::Interrupted*>(&failure) != nullptr ||
         dynamic_cast<const store::SqliteError*>(&failure) != nullptr;
}

// Copies the template's fixed cover into the claimed folder; the copy's name.
std::string copy_template_cover(int claim_fd, const std::vector<std::string>& claimed, const std::string& configured,
                                const platform::Environment& env) {
  // A leading "~" resolves through the injected environment.
  const std::string path = files::expand_user(configured, env);
  // O_NOFOLLOW refuses a link as the cover, and O_NONBLOCK keeps a FIFO at that path from stalling
  // the open. The fstat below then rejects anything that is not a regular file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throw InvalidInput("模板固定封面无效或超过2MiB");
  files::UniqueFd source(fd);
  struct stat info {};
  if (::fstat(source.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > kMaxCoverBytes ||
      !is_cover_name(path))
    throw InvalidInput("模板固定封面无效或超过2MiB");
  // Reads one byte past the limit, so a file that grew after the fstat is still caught.
  const std::string content = files::read_all(source.get(), kMaxCoverBytes + 1);
  if (static_cast<long long>(content.size()) > kMaxCoverBytes) throw InvalidInput("模板固定封面无效或超过2MiB");
  // For "~/art/Cover.PNG" the copy is named "_template-cover.png".
  const std::string name = kTemplateCoverStem + text::ascii_lower(files::suffix_of(path));
  // Never over a file of the group (a video could be called
  // "_template-cover.mp4"); only an earlier copy is replaced.
  if (std::find(claimed.begin(), claimed.end(), name) != claimed.end())
    throw InvalidInput("同一视频发现多个封面，请只保留一个");
  // O_TRUNC replaces a copy left by an earlier interrupted attempt, which is never among the
  // claimed names.
  const int out = ::openat(claim_fd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) errors::throw_errno("create template cover copy");
  files::UniqueFd copy(out);
  files::write_all(copy.get(), content);
  // Flushed to disk before the task is created with this path as its thumbnail.
  files::sync(copy.get());
  copy.close();
  return name;
}

}  // namespace

// Completes a "claiming" row. It moves the recorded files from inbox into current_dir and builds
// the metadata from the frozen defaults, the sidecar, covers and captions. It then enqueues a task
// tagged with the intake id and marks the row "active". Each step tolerates being repeated after a
// crash. An InvalidInput leaves the moved files in the claim folder, for finish_claim_safe to
// reject and archive.
void FolderWorkflow::finish_claim(const Json& row) const {
  const std::string id = row.at("id").get<std::string>();
  const fs::path root = row.at("root").get<std::string>();
  const fs::path current = row.at("current_dir").get<std::string>();
  const std::string video = row.at("video_name").get<std::string>();
  const Json claimed_files = text::parse_json(row.at("files").get<std::string>());
  if (!claimed_files.is_array()) throw errors::LocalError("intake files are not a list");
  const std::string account = row.at("account").get<std::string>();

  // A run that created the task and died before recording it: the task is
  // the claim's, whatever the files and settings say now.
  const auto existing = rows("SELECT id FROM targets WHERE intake_id = ?", {id});
  // A task already carrying this intake id means an earlier run got as far as enqueueing.
  // Recording it here avoids a second task for the same claim.
  if (!existing.empty()) {
    const std::string task_id = existing.front()["id"].get<std::string>();
    set(id, {{"state", "active"}, {"task_id", task_id}});
    parts_.store.event("intake_claimed", task_id, {{"intake_id", id}});
    return;
  }

  // 1-3: the group moves into its claimed folder, name by name, never over
  // an existing file; a name already moved by an earlier attempt is skipped.
  const files::UniqueFd root_fd = open_dir(root.string());
  const files::UniqueFd inbox_fd = open_dir_at(root_fd.get(), "inbox");
  // For current_dir "<root>/uploading/<id>", only the component "uploading" is opened, under the
  // root descriptor. The stored absolute path supplies names only.
  const files::UniqueFd parent_fd = open_dir_at(root_fd.get(), current.parent_path().filename().string());
  // Created on the first attempt; on a retry it is reopened and set to 0700 again.
  const files::UniqueFd claim_fd = private_dir_at(parent_fd.get(), current.filename().string());
  struct stat claim_info {};
  if (::fstat(claim_fd.get(), &claim_info) != 0) errors::throw_errno("fstat claimed folder");
  for (const auto& entry : claimed_files) {
    const std::string name = entry.get<std::string>();
    struct stat target {}, source {};
    // The name is already in the claim folder from an earlier attempt.
    if (stat_at(claim_fd.get(), name, target)) {
      const bool source_there = stat_at(inbox_fd.get(), name, source);
      // Same device and inode: the inbox name is a leftover link to the very file already claimed.
      if (source_there && source.st_dev == target.st_dev && source.st_ino == target.st_ino) {
        // A link-then-unlink move interrupted in between: one file, two names.
        if (::unlinkat(inbox_fd.get(), name.c_str(), 0) != 0) errors::throw_errno("unlink");
      } else if (source_there) {
        throw InvalidInput("认领目标与原路径同时存在，停止以避免覆盖");
      }
      // A leftover that is a folder or a link is not a file this claim moved.
      if (!S_ISREG(target.st_mode)) throw InvalidInput("认领源文件丢失或不在同一磁盘");
      continue;
    }
    // A rename cannot cross devices, so the source's device is compared with the claim folder's
    // first.
    if (!stat_at(inbox_fd.get(), name, source) || !S_ISREG(source.st_mode) || source.st_dev != claim_info.st_dev)
      throw InvalidInput("认领源文件丢失或不在同一磁盘");
    try {
      rename_no_replace(inbox_fd.get(), name, claim_fd.get(), name);
    } catch (const std::system_error& e) {
      // EEXIST from the exclusive rename means a file appeared in the claim folder after the check
      // above.
      if (e.code().value() == EEXIST) throw InvalidInput("认领目标与原路径同时存在，停止以避免覆盖");
      throw;
    }
    // What arrived must be the file that was checked: a name swapped for a
    // link in between is never followed.
    if (!stat_at(claim_fd.get(), name, target) || !S_ISREG(target.st_mode) || target.st_ino != source.st_ino ||
        target.st_dev != source.st_dev)
      throw InvalidInput("认领源文件丢失或不在同一磁盘");
  }
  // Both folders are synced so the moves are on disk before a task that refers to them exists.
  files::sync_dir(inbox_fd.get());
  files::sync_dir(claim_fd.get());

  // 4: the frozen metadata of the claim.
  Json meta = text::parse_json(row.at("defaults").get<std::string>());
  if (!meta.is_object()) throw errors::LocalError("intake defaults are not an object");
  // __priority and __template_thumbnail are internal keys of the defaults. They are taken out
  // before the allowed-key check, which would otherwise refuse them.
  const Json priority = meta.value("__priority", Json(0));
  Json fixed_cover = meta.value("__template_thumbnail", Json(nullptr));
  meta.erase("__priority");
  meta.erase("__template_thumbnail");
  // A thumbnail equal to the template's fixed cover is dropped. A cover file in the group then
  // wins, and the fixed cover is only a fallback, copied in step 8.
  if (non_empty_text(fixed_cover) && meta.contains("thumbnail") && meta["thumbnail"] == fixed_cover)
    meta.erase("thumbnail");

  // 5-6: the sidecar, over the frozen metadata. The claimed names are what
  // the folder holds, besides an earlier copy of the template's cover.
  std::vector<std::string> listing;
  for (const auto& entry : claimed_files) listing.push_back(entry.get<std::string>());
  std::sort(listing.begin(), listing.end());
  std::vector<std::string> sidecars;
  std::copy_if(listing.begin(), listing.end(), std::back_inserter(sidecars), [](const std::string& name) {
    return is_sidecar_name(name);
  });
  // Two sidecars, such as clip.json and clip.yaml, are refused rather than merged.
  if (sidecars.size() > 1) throw InvalidInput("同一视频只能有一个 JSON/YAML 元数据文件");
  if (sidecars.size() == 1) {
    const Json sidecar = read_sidecar(claim_fd.get(), sidecars.front());
    // Sidecar keys override the frozen defaults one key at a time.
    for (const auto& item : sidecar.items()) meta[item.key()] = item.value();
    // Any thumbnail key in the sidecar, even null or empty, turns off the template's fixed cover.
    if (sidecar.contains("thumbnail")) fixed_cover = nullptr;
  }
  // Checked after the merge, so defaults and sidecar are held to the same keys; a sidecar with
  // publish_at or path is refused here.
  for (const auto& item : meta.items())
    if (std::none_of(std::begin(kAllowedKeys), std::end(kAllowedKeys), [&](const char* key) { return item.key() == key; }))
      throw InvalidInput("监控元数据存在未知字段或 publish_at；此流程只上传私人视频");

  // 7-8: the cover.
  if (meta.contains("thumbnail") && non_empty_text(meta["thumbnail"])) {
    const fs::path cover = meta["thumbnail"].get<std::string>();
    // A cover named in metadata is refused if it is absolute or has any ".." component; otherwise
    // it is joined onto current_dir.
    const bool climbs = std::any_of(cover.begin(), cover.end(), [](const fs::path& part) { return part == ".."; });
    if (cover.is_absolute() || climbs) throw InvalidInput("监控封面必须是本视频同目录的相对文件名");
    meta["thumbnail"] = (current / cover).string();
  } else if (!meta.contains("thumbnail") || meta["thumbnail"].is_null() || meta["thumbnail"] == "") {
    // No usable thumbnail: exactly one cover file in the group is used, two are refused, and none
    // falls back to copying the template's cover.
    std::vector<std::string> covers;
    for (const auto& name : listing)
      if (is_cover_name(name)) covers.push_back(name);
    if (covers.size() > 1) throw InvalidInput("同一视频发现多个封面，请只保留一个");
    if (covers.size() == 1) {
      meta["thumbnail"] = (current / covers.front()).string();
    } else if (non_empty_text(fixed_cover)) {
      meta["thumbnail"] = (current / copy_template_cover(claim_fd.get(), listing, fixed_cover.get<std::string>(), parts_.env))
                              .string();
    }
  }

  // 9-10: captions.
  if (meta.contains("captions")) {
    if (meta["captions"].is_array())
      for (auto& track : meta["captions"]) {
        if (!track.is_object()) throw errors::LocalError("caption entry is not an object");
        const Json path = track.value("path", Json(nullptr));
        // Each caption path must be a bare file name that is among the claimed files: no folder
        // part, not "." or "..". It is then made absolute under current_dir.
        const bool claimed = path.is_string() && fs::path(path.get<std::string>()).filename() == path.get<std::string>() &&
                             path != "." && path != ".." &&
                             std::find(claimed_files.begin(), claimed_files.end(), path) != claimed_files.end();
        if (!claimed) throw InvalidInput("监控字幕必须是已随视频认领的同目录文件名");
        track["path"] = (current / path.get<std::string>()).string();
      }
  } else {
    // Without explicit captions, a single caption file is added on its own; two or more need a
    // sidecar to name their languages.
    std::vector<std::string> captions;
    std::copy_if(listing.begin(), listing.end(), std::back_inserter(captions), [](const std::string& name) {
      return is_caption_name(name);
    });
    if (captions.size() > 1)
      throw InvalidInput("发现多份同名字幕，请用同名 JSON 的 captions 字段明确各字幕语言和名称");
    if (captions.size() == 1) {
      // The language falls back to "zh" when default_language is unset, and it also serves as the
      // track's name.
      const Json language = meta.value("default_language", Json("zh"));
      meta["captions"] = Json::array({{{"path", (current / captions.front()).string()}, {"language", language},
                                       {"name", language}}});
    }
  }

  // 11: placeholders.
  const std::string stem = files::stem_of(video);
  for (const char* key : {"title", "description"})
    if (meta.contains(key) && non_empty_text(meta[key])) {
      std::string value = meta[key].get<std::string>();
      // Every "{filename}" in a non-empty title or description becomes the video's stem as
      // files::stem_of gives it.
      replace_all(value, "{filename}", stem);
      meta[key] = value;
    }

  // 12-13: the task, for the channel bound to the account.
  Json record;
  {
    // The account lock is held only while the record is read.
    auto held = parts_.auth.lock(account);
    record = parts_.auth.read(account);
  }
  // AuthRequired is no pass-through failure, so a lost channel binding rejects the claim.
  if (!record.is_object() || !record.contains("channel_id") || !record["channel_id"].is_string())
    throw errors::AuthRequired("频道绑定丢失");
  video::VideoSpec spec;
  spec.path = (current / video).string();
  // Only keys present in meta overwrite the spec's fields; the spec's path is always the claimed
  // video.
  const std::pair<const char*, Json*> fields[] = {{"title", &spec.title},
                                                  {"description", &spec.description},
                                                  {"tags", &spec.tags},
                                                  {"category_id", &spec.category_id},
                                                  {"playlist_id", &spec.playlist_id},
                                                  {"default_language", &spec.default_language},
                                                  {"default_audio_language", &spec.default_audio_language},
                                                  {"made_for_kids", &spec.made_for_kids},
                                                  {"contains_synthetic_media", &spec.contains_synthetic_media},
                                                  {"thumbnail", &spec.thumbnail},
                                                  {"captions", &spec.captions}};
  for (const auto& [key, field] : fields)
    if (meta.contains(key)) *field = meta[key];
  // The intake id stored with the task is what the lookup at the top of this method finds on a
  // rerun.
  const auto task = parts_.store.enqueue(spec, account, record["channel_id"].get<std::string>(), id);
  // A non-zero integer priority is then applied only while the task is still "queued", before the
  // row becomes "active".
  const std::string task_id = task["id"].get<std::string>();

  // 14-15.
  if (priority.is_number_integer() && priority.get<long long>() != 0 && task["state"] == "queued")
    parts_.store.update(task_id, {{"priority", priority}});
  set(id, {{"state", "active"}, {"task_id", task_id}});
  parts_.store.event("intake_claimed", task_id, {{"intake_id", id}});
}

// Runs finish_claim. On a failure that may reject, it marks the row "rejected" with the error's
// code, reports it and moves the folder to failed/.
void FolderWorkflow::finish_claim_safe(const Json& claim) const {
  try {
    finish_claim(claim);
    return;
  } catch (const std::exception& failure) {
    // Rethrown before any write, so the row stays "claiming" for the next pass.
    if (passes_through(failure)) throw;
    // Failures outside the UplinkerError family are recorded as "internal_error".
    const auto* known = dynamic_cast<const errors::UplinkerError*>(&failure);
    const std::string id = claim.at("id").get<std::string>();
    set(id, {{"state", "rejected"}, {"error_code", known ? std::string(known->code()) : std::string("internal_error")}});
    const Json task = claim.value("task_id", Json(nullptr));
    parts_.diagnostic("intake_error", task.is_string() ? std::optional<std::string>(task.get<std::string>()) : std::nullopt,
                      failure);
  }
  // Re-read so archive_row sees the "rejected" state just written. A rejected claim's folder goes
  // from uploading/ to failed/.
  archive_row(row(claim.at("id").get<std::string>()), "failed");
}

void FolderWorkflow::recovery_error(const Json& stale, const std::exception& failure) const {
  // The current row is read, not the one passed in, which may be out of date after partial
  // progress.
  const Json current = row(stale.at("id").get<std::string>());
  // A row already marked is not reported again, so a failure that repeats across passes yields one
  // diagnostic.
  if (current["error_code"] == "recovery_error") return;
  const Json task = current["task_id"];
  parts_.diagnostic("recovery_error", task.is_string() ? std::optional<std::string>(task.get<std::string>()) : std::nullopt,
                    failure);
  set(current["id"].get<std::string>(), {{"error_code", "recovery_error"}});
}

void FolderWorkflow::recover() const {
  // Interrupted rows are finished in journal order before any new work.
  for (const auto& pending : rows("SELECT * FROM intakes WHERE state IN ('claiming', 'archiving') ORDER BY rowid")) {
    platform::check_interrupt();
    try {
      // A "claiming" row may end rejected and archived; an "archiving" row only needs its rename
      // and record.
      if (pending["state"] == "claiming") finish_claim_safe(pending);
      else finish_archive(pending);
    } catch (const std::exception& failure) {
      if (passes_through(failure)) throw;
      recovery_error(pending, failure);
    }
  }
}

void FolderWorkflow::archive_row(const Json& intake, const std::string& category) const {
  const fs::path root = intake.at("root").get<std::string>();
  const std::string id = intake.at("id").get<std::string>();
  // For root "/w", category "done" and id "ab12", the destination is "/w/done/ab12".
  const std::string destination = (root / category / id).string();
  // Already there: a task whose folder sits in "/w/failed/ab12" and that fails again is left in
  // place, with no write.
  if (destination == intake.at("current_dir").get<std::string>()) return;
  struct stat info {};
  // Checked before the journal write, so an occupied target leaves the row's state unchanged.
  if (::lstat(destination.c_str(), &info) == 0) throw InvalidInput("归档目标已存在，拒绝覆盖");
  set(id, {{"state", "archiving"}, {"destination", destination}});
  // Re-read so finish_archive sees the destination just stored.
  finish_archive(row(id));
}

void FolderWorkflow::finish_archive(const Json& intake) const {
  const fs::path root = intake.at("root").get<std::string>();
  const fs::path source = intake.at("current_dir").get<std::string>();
  const fs::path target = intake.at("destination").get<std::string>();
  const files::UniqueFd root_fd = open_dir(root.string());
  // Both sides are opened by their parent's last component under the root descriptor, such as
  // "uploading" and "done".
  const files::UniqueFd from = open_dir_at(root_fd.get(), source.parent_path().filename().string());
  const files::UniqueFd to = open_dir_at(root_fd.get(), target.parent_path().filename().string());
  const std::string from_name = source.filename().string(), to_name = target.filename().string();
  struct stat info {};
  const bool source_there = stat_at(from.get(), from_name, info);
  const bool target_there = stat_at(to.get(), to_name, info);
  // Neither name may be replaced, so having both present is refused rather than resolved.
  if (source_there && target_there) throw InvalidInput("归档源与目标同时存在，拒绝覆盖");
  // Source absent but target present means the rename already happened, so only the record is left
  // to write.
  if (source_there) {
    rename_no_replace(from.get(), from_name, to.get(), to_name);
    files::sync_dir(from.get());
    files::sync_dir(to.get());
  }
  // With neither present the row stays "archiving". Otherwise the state comes from the target's
  // parent, so "/w/done/ab12" gives "archived_done".
  if (!stat_at(to.get(), to_name, info)) throw InvalidInput("归档文件丢失，请从备份恢复");
  set(intake.at("id").get<std::string>(), {{"state", "archived_" + target.parent_path().filename().string()},
                                           {"current_dir", target.string()},
                                           {"destination", nullptr}});
}

void FolderWorkflow::archive() const {
  // no_wait: a lock held elsewhere fails at once instead of waiting.
  files::FileLock held(parts_.worker_lock, files::LockWait::no_wait);
  recover();
  // Rows of abandoned groups ("discarded", "cleaned") belong to storage
  // cleanup: their folders are gone or going.
  for (const auto& intake : rows("SELECT * FROM intakes WHERE task_id IS NOT NULL AND state NOT IN "
                                 "('archived_done', 'claiming', 'archiving', 'discarded', 'cleaned') ORDER BY rowid")) {
    // Checked once per row, so Ctrl-C stops a long journal between rows.
    platform::check_interrupt();
    try {
      const auto task = parts_.store.get(intake["task_id"].get<std::string>());
      const auto& state = task["state"];
      // A "done" task goes to done/, including a folder already in failed/ after a retry. "failed"
      // and "cancelled" go to failed/, and any other state stays where it is.
      if (state == "done") archive_row(intake, "done");
      else if (state == "failed" || state == "cancelled") archive_row(intake, "failed");
    } catch (const std::exception& failure) {
      if (passes_through(failure)) throw;
      recovery_error(intake, failure);
    }
  }
}

}  // namespace vu::folders
