/*
 * Parses the body before classifying the status, so classify_http can read an error object; a body
 * that is not JSON is passed as null.
 */
#include "net/api_response.h"

#include "errors/errors.h"
#include "net/http_failure.h"

namespace vu::net {

text::Json read_response(const HttpResponse& response, double now) {
  std::optional<text::Json> body;
  try {
    body = text::parse_json(response.body);
  } catch (const text::JsonDecodeError&) {
    body.reset();
  }
  const auto retry_after = response.header("Retry-After");
  classify_http(response.status, body ? &*body : nullptr,
                retry_after_seconds(retry_after ? std::optional<std::string_view>(*retry_after) : std::nullopt, now));
  // Reached only when classify_http returns; the body must then be a JSON object.
  if (!body || !body->is_object()) throw errors::TemporaryFailure("YouTube 返回了无法解析的响应");
  return *body;
}

}  // namespace vu::net
