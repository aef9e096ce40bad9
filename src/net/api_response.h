#pragma once
// Reading an answer of the YouTube Data API: a JSON object for a 2xx
// status, else the classified error of the error family.
// Thread-safety: pure.

#include "net/http_client.h"
#include "text/json_text.h"

namespace vu::net {

// Throws the error `classify_http` gives for a status outside 200-299 (with
// the parsed body and the Retry-After header measured from `now`), and
// TemporaryFailure "YouTube 返回了无法解析的响应" for a 2xx body that is not a
// JSON object.
text::Json read_response(const HttpResponse& response, double now);

}  // namespace vu::net
