// What arrives over HTTP: YouTube's answers to an upload, and request bodies
// of the web API.
#include <charconv>
#include <optional>
#include <string>
#include <string_view>

#include "errors/errors.h"
#include "fuzz_support.h"
#include "fuzz_targets.h"
#include "net/api_response.h"
#include "net/http_failure.h"
#include "text/json_text.h"
#include "web/api_models.h"
#include "web/body_model.h"
#include "youtube/resumable_upload.h"

namespace vu::fuzz {

namespace {

using text::Json;

std::optional<long long> number_of(std::string_view text) {
  long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "STATUS SIZE\n", then "Name: value\n" header lines up to an empty line,
// then the body. SIZE is the size of the file being uploaded.
std::optional<std::pair<net::HttpResponse, long long>> answer_of(std::string_view text) {
  const auto line_end = text.find('\n');
  if (line_end == std::string_view::npos) return std::nullopt;
  const std::string_view first = text.substr(0, line_end);
  const auto space = first.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const auto status = number_of(first.substr(0, space));
  const auto size = number_of(first.substr(space + 1));
  if (!status || *status < 100 || *status > 599 || !size || *size < 0 || *size > (1LL << 50)) return std::nullopt;
  net::HttpResponse response;
  response.status = static_cast<int>(*status);
  text.remove_prefix(line_end + 1);
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty()) break;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  response.body = std::string(text);
  return std::make_pair(std::move(response), *size);
}

}  // namespace

// Whatever the server answers, the upload either learns a video id or an
// offset within the file, and stores it before it relies on it, or stops
// with one of the system's errors (never a guess).
int upload_answer(const std::uint8_t* data, std::size_t size) {
  const auto parsed = answer_of(as_text(data, size));
  if (!parsed) return 0;
  const auto& [response, file_size] = *parsed;
  Json task = Json::object();
  task["id"] = "fuzz-task";
  task["size"] = file_size;
  Json stored = Json::object();
  const service::Checkpoint checkpoint = [&](const Json& fields) {
    for (const auto& [key, value] : fields.items()) stored[key] = value;
  };
  std::optional<youtube::UploadAnswer> answer;
  try {
    answer = youtube::read_upload_answer(response, task, checkpoint, kNow);
  } catch (const errors::UplinkerError&) {
    // A refused answer stops the upload with one of the system's errors
    // (temporary, uncertain, quota, authorization); nothing is relied on.
  }
  if (answer && answer->video_id) {
    require(stored.value("video_id", Json()) == *answer->video_id, "the video id is stored before it is used");
    require(stored.value("offset", Json()) == file_size, "a finished upload holds the whole file");
  } else if (answer) {
    require(answer->offset >= 0 && answer->offset <= file_size, "the server's offset lies within the file");
    require(stored.value("offset", Json()) == answer->offset, "the offset is stored before it is used");
  }
  // The parsers of error bodies and waits see the same answer.
  try {
    (void)net::read_response(response, kNow);
  } catch (const errors::UplinkerError&) {
  }
  const auto retry = response.header("Retry-After");
  (void)net::retry_after_seconds(retry ? std::optional<std::string_view>(*retry) : std::nullopt, kNow);
  return 0;
}

// First byte picks the model; the rest is the request body.
int api_body(const std::uint8_t* data, std::size_t size) {
  using Getter = const web::Model& (*)();
  static constexpr Getter kModels[] = {
      web::models::caption_input,      web::models::caption_update, web::models::enqueue,
      web::models::toggle,             web::models::account,        web::models::resolve,
      web::models::retry,              web::models::pick,           web::models::batch,
      web::models::inbox_priority,     web::models::caption_preview, web::models::caption_batch_item,
      web::models::caption_batch,      web::models::storage_clean,  web::models::storage_abandon,
  };
  if (size == 0) return 0;
  const web::Model& model = kModels[data[0] % std::size(kModels)]();
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  Json valid;
  try {
    valid = web::parse_body(body, model);
  } catch (const web::BodyInvalid& invalid) {
    const Json answer = invalid.to_json();
    require(answer["error"] == "validation_error" && answer["detail"].is_array() && !answer["detail"].empty(),
            "a refusal names what is wrong");
    (void)text::to_stored_text(answer);
    valid = nullptr;
  }
  if (!valid.is_null())
    require(web::validated(valid, model) == valid, "a validated body validates unchanged");
  try {
    (void)web::parse_object_body(body);
  } catch (const web::BodyInvalid&) {
  }
  return 0;
}

}  // namespace vu::fuzz
