/*
 * Uploads a task's video file through a resumable upload session in chunks. The session address
 * and confirmed offset are stored through the checkpoint, so a later run continues the same
 * session instead of starting a second upload. upload_video first pins the file's identity, then
 * either asks a stored session for its progress or opens a new one with initial_body's metadata,
 * and finally sends chunks from the confirmed offset. read_upload_answer turns every answer into a
 * video id or a new offset, storing it, or into an error. The file's identity is checked again
 * around each request.
 */
#include "youtube/resumable_upload.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <memory>

#include "errors/errors.h"
#include "files/file_descriptor.h"
#include "net/api_response.h"
#include "net/http_failure.h"
#include "video/file_identity.h"

namespace vu::youtube {

using errors::InvalidInput;
using errors::TemporaryFailure;
using errors::Uncertain;
using text::Json;

namespace {

// Hosts a session address may name; requests with credentials go to it, so validate_session_uri
// refuses any other host.
constexpr const char* kUploadHosts[] = {"www.googleapis.com", "youtube.googleapis.com", "uploads.youtube.com"};

bool plain_id(const std::string& id) {
  if (id.empty()) return false;
  for (char c : id)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
      return false;
  return true;
}

// An unparseable body becomes nullopt, so callers treat it like a body with no usable fields.
std::optional<Json> json_body(const net::HttpResponse& response) {
  try {
    return text::parse_json(response.body);
  } catch (const text::JsonDecodeError&) {
    return std::nullopt;
  }
}

std::string identity_of_path(const std::string& path) { return video::file_signature(path); }

}  // namespace

// A 200 or 201 means the upload finished. The id must be a plain id, and it is stored together
// with offset = size and a cleared session_uri, so a rerun returns it at once. A 404 or 410 means
// the session is gone; starting over could duplicate the video, so Uncertain is raised.
UploadAnswer read_upload_answer(const net::HttpResponse& response, store::TaskRecord& task,
                                const service::Checkpoint& checkpoint, double now) {
  const long long size = task["size"].get<long long>();
  if (response.status == 200 || response.status == 201) {
    const auto body = json_body(response);
    const std::string id = body && body->is_object() && body->contains("id") && (*body)["id"].is_string()
                               ? (*body)["id"].get<std::string>()
                               : std::string();
    if (!plain_id(id)) throw Uncertain("上传可能完成，但响应中缺少 videoId；请在 Studio 核对");
    checkpoint({{"video_id", id}, {"offset", size}, {"session_uri", nullptr}});
    return {id, size};
  }
  if (response.status == 404 || response.status == 410)
    throw Uncertain("续传会话已过期；为避免重复上传，请在 Studio 核对并使用 resolve");
  if (response.status == 308) {
    long long offset = 0;
    // "bytes=0-N" names the last byte received, so the next offset is N + 1; "bytes=0-262143"
    // gives 262144. With no Range header nothing was received and the offset stays 0. The 18-digit
    // cap keeps stoll and the +1 within long long.
    if (const auto range = response.header("Range")) {
      const std::string prefix = "bytes=0-";
      const std::string digits = range->rfind(prefix, 0) == 0 ? range->substr(prefix.size()) : std::string();
      if (digits.empty() || digits.size() > 18 ||
          digits.find_first_not_of("0123456789") != std::string::npos)
        throw Uncertain("续传服务器返回了不合法的进度，请人工核对");
      offset = std::stoll(digits) + 1;
    }
    // An offset beyond the file size is raised before it can be stored.
    if (offset > size) throw Uncertain("续传进度超过文件大小，请人工核对");
    // The offset is stored before any Retry-After wait is raised, so the progress survives the
    // wait.
    checkpoint({{"offset", offset}});
    const auto retry = response.header("Retry-After");
    const long long wait =
        net::retry_after_seconds(retry ? std::optional<std::string_view>(*retry) : std::nullopt, now);
    if (wait > 0) throw TemporaryFailure("续传服务要求等待", static_cast<double>(wait));
    return {std::nullopt, offset};
  }
  // Other statuses go to net::classify_http with the parsed body and the Retry-After delay; if it
  // returns, the status is treated as unrecognized and Uncertain is raised.
  const auto body = json_body(response);
  const auto retry = response.header("Retry-After");
  net::classify_http(response.status, body ? &*body : nullptr,
                     net::retry_after_seconds(retry ? std::optional<std::string_view>(*retry) : std::nullopt, now));
  throw Uncertain("续传服务返回未识别的状态");
}

void check_chunk_size(std::size_t chunk_size) {
  // Zero is refused as well as sizes that are not a multiple of kChunkGranule.
  if (chunk_size == 0 || chunk_size % kChunkGranule != 0)
    throw errors::LocalError("chunk_size 必须为 256 KiB 的正整数倍");
}

// Missing title and description default to empty strings, the category to "22" and both languages
// to "zh". The marker tag "vu:<task id>" is appended to the metadata's tags, and verify_video
// later requires it. privacyStatus is always private, which the schedule step later insists on.
Json initial_body(const store::TaskRecord& task) {
  const Json meta = text::parse_json(task["metadata"].get<std::string>());
  auto language = [&](const char* key) {
    return meta.contains(key) && meta[key].is_string() ? meta[key] : Json("zh");
  };
  Json tags = meta.value("tags", Json::array());
  tags.push_back("vu:" + task["id"].get<std::string>());
  Json snippet = Json::object();
  snippet["title"] = meta.value("title", Json(""));
  snippet["description"] = meta.value("description", Json(""));
  snippet["categoryId"] = meta.value("category_id", Json("22"));
  snippet["defaultLanguage"] = language("default_language");
  snippet["defaultAudioLanguage"] = language("default_audio_language");
  snippet["tags"] = tags;
  Json status = Json::object();
  status["privacyStatus"] = "private";
  status["selfDeclaredMadeForKids"] = meta.value("made_for_kids", false);
  status["containsSyntheticMedia"] = meta.value("contains_synthetic_media", false);
  return {{"snippet", snippet}, {"status", status}};
}

// Requires https, one of kUploadHosts, the port absent or 443, no user info, no fragment and a
// path under /upload/; the address is returned unchanged.
std::string validate_session_uri(const std::string& uri) {
  const auto url = net::ParsedUrl::parse(uri);
  const bool ok = url && url->scheme() == "https" &&
                  std::any_of(std::begin(kUploadHosts), std::end(kUploadHosts),
                              [&](const char* host) { return url->host() == host; }) &&
                  (!url->port() || *url->port() == 443) && !url->has_user_info() && !url->has_fragment() &&
                  url->path().rfind("/upload/", 0) == 0;
  if (!ok) throw InvalidInput("无效的 YouTube 续传会话地址；已阻止发送凭据");
  return uri;
}

// Returns at once when the task already has a video id. On the first run the full fingerprint must
// match the task's sha256 and size before the file's signature is stored; later runs compare only
// the stored signature.
std::string upload_video(YouTubeApi& api, store::TaskRecord& task, const service::Checkpoint& checkpoint,
                         std::size_t chunk_size, const service::RateLimit& rate,
                         const service::UploadProgress& progress) {
  check_chunk_size(chunk_size);
  if (task["video_id"].is_string() && !task["video_id"].get<std::string>().empty())
    return task["video_id"].get<std::string>();

  const std::string path = task["snapshot_path"].get<std::string>();
  const std::string identity = identity_of_path(path);
  if (task["snapshot_sig"].is_string()) {
    if (task["snapshot_sig"].get<std::string>() != identity)
      throw InvalidInput("上传文件在入队后变化，请核对并恢复原文件");
  } else {
    const auto fingerprint = video::fingerprint(path);
    if (fingerprint.sha256 != task["sha256"] || static_cast<long long>(fingerprint.size) != task["size"].get<long long>())
      throw InvalidInput("上传文件指纹不符");
    checkpoint({{"snapshot_sig", identity}});
  }
  const long long size = task["size"].get<long long>();
  const Json meta = text::parse_json(task["metadata"].get<std::string>());
  const std::string mime = meta.value("mime", std::string("application/octet-stream"));

  // Confirms that the path still has the pinned signature and, given an open descriptor, that the
  // opened file does too, which catches a file replaced under the same path. An InvalidInput while
  // reading a signature counts as changed.
  auto guard = [&](const files::UniqueFd* open) {
    bool same = false;
    try {
      same = identity_of_path(path) == identity;
      if (same && open != nullptr) {
        struct stat info {};
        same = ::fstat(open->get(), &info) == 0 && video::file_signature(info) == identity;
      }
    } catch (const errors::InvalidInput&) {
      same = false;
    }
    if (!same) throw Uncertain("传输期间文件被改写，已停止；请人工核对原文件及远端结果");
  };

  std::string session;
  long long offset = 0;
  if (task["session_uri"].is_string() && !task["session_uri"].get<std::string>().empty()) {
    session = validate_session_uri(task["session_uri"].get<std::string>());
    const auto response =
        api.request({"PUT", session, {{"Content-Length", "0"}, {"Content-Range", "bytes */" + std::to_string(size)}}, {}, {}});
    guard(nullptr);
    const auto progress = read_upload_answer(response, task, checkpoint, api.clock().now());
    if (progress.video_id) return *progress.video_id;
    offset = progress.offset;
  } else {
    const auto response = api.request(
        {"POST", std::string(kUploadBase) + "/videos?uploadType=resumable&part=snippet,status&notifySubscribers=false",
         {{"Content-Type", "application/json; charset=UTF-8"},
          {"X-Upload-Content-Length", std::to_string(size)},
          {"X-Upload-Content-Type", mime}},
         text::to_stored_text(initial_body(task)),
         {}});
    // A failed session creation goes to net::read_response; no video data has been sent yet.
    if (response.status != 200 && response.status != 201) net::read_response(response, api.clock().now());
    const auto location = response.header("Location");
    if (!location) throw TemporaryFailure("上传会话创建响应缺少 Location，尚未发送视频数据");
    session = validate_session_uri(*location);
    // The session is stored before the first chunk, so a crash mid-transfer resumes this session.
    checkpoint({{"session_uri", session}, {"state", "uploading"}, {"offset", 0}});
  }

  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw InvalidInput("视频文件无法读取，请检查路径和权限");
  files::UniqueFd file(fd);
  guard(&file);
  while (offset < size) {
    // With a chunk size of 262144 and a size of 600000, the lengths are 262144, 262144 and 75712,
    // and the ranges are 0-262143, 262144-524287 and 524288-599999.
    const long long length = std::min<long long>(static_cast<long long>(chunk_size), size - offset);
    // The guard proves the file still has the size it had when the upload
    // began, so the chunk's region is all there; the client then reads it
    // with pread from the confirmed offset while sending, which holds less
    // than a chunk in memory and never copies it.
    guard(&file);
    net::HttpResponse response;
    try {
      response = api.request(
          {"PUT",
           session,
           {{"Content-Type", mime},
            {"Content-Range", "bytes " + std::to_string(offset) + "-" + std::to_string(offset + length - 1) + "/" +
                                  std::to_string(size)}},
           {},
           net::FileRegion{file.get(), offset, length},
           rate ? rate() : 0,
           progress ? std::function<void(long long)>([&, base = offset](long long sent) {
             // Progress is the chunk's start plus the bytes sent, capped at the chunk length.
             progress(task, base + std::min(sent, length), size);
           })
                    : std::function<void(long long)>()});
    } catch (const TemporaryFailure&) {
      guard(&file);  // a file cut short under the transfer is no network failure
      throw;
    }
    guard(&file);
    const auto progress = read_upload_answer(response, task, checkpoint, api.clock().now());
    if (progress.video_id) return *progress.video_id;
    // No advance means the chunk was not confirmed; the temporary failure lets a later run query
    // the session rather than resend blindly.
    if (progress.offset <= offset) throw TemporaryFailure("服务端尚未确认新数据，稍后查询进度");
    // A confirmed offset past this chunk's end covers bytes that were never sent.
    if (progress.offset > offset + length) throw Uncertain("服务端确认了超出当前分块的进度，请核对会话");
    offset = progress.offset;
  }
  // Every byte is confirmed but no id has come back; a later run queries the stored session for
  // the final answer.
  throw TemporaryFailure("视频数据已传完，等待服务端返回 videoId");
}

}  // namespace vu::youtube
