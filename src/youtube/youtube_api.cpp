/*
 * Sends the upload adapter's API calls. Each request is counted in the quota ledger, turned into
 * an HTTP request with fixed time-outs and sent through the credentials. Transport errors become
 * one retryable failure. A second method checks that the credentials reach exactly the expected
 * channel.
 */
#include "youtube/youtube_api.h"

#include "auth/accounts.h"
#include "errors/errors.h"
#include "net/api_response.h"

namespace vu::youtube {

using text::Json;

YouTubeApi::YouTubeApi(auth::PersistentCredentials credentials, const net::HttpClient& http,
                       std::optional<QuotaLedger> ledger, std::string account, const platform::Clock& clock)
    : credentials_(std::move(credentials)), http_(http), ledger_(std::move(ledger)), account_(std::move(account)),
      clock_(clock) {}

net::HttpResponse YouTubeApi::request(const ApiRequest& input) {
  // The request is recorded before its address is parsed or anything is sent, so even a failed
  // attempt or a bad address counts against the quota.
  if (ledger_) ledger_->record_request(account_, input.method, input.url);
  const auto url = net::ParsedUrl::parse(input.url);
  if (!url) throw errors::LocalError("request address is not a URL");
  net::HttpRequest request;
  request.method = input.method;
  request.url = *url;
  request.headers = input.headers;
  request.body = input.body;
  request.file_body = input.file_body;
  request.max_send_speed = input.max_send_speed;
  request.on_sent = input.on_sent;
  request.connect_timeout = std::chrono::seconds(10);
  request.stall_timeout = std::chrono::seconds(120);
  try {
    return auth::authorized_send(credentials_, http_, std::move(request));
  } catch (const net::TransportError&) {
    throw errors::TemporaryFailure("网络中断；保留会话，稍后查询服务端状态");
  } catch (const std::system_error&) {
    throw errors::TemporaryFailure("网络中断；保留会话，稍后查询服务端状态");
  }
}

void YouTubeApi::ensure_channel(const std::string& channel_id) {
  const auto response = request({"GET", std::string(kApiBase) + "/channels?part=snippet&mine=true", {}, {}, {}});
  const Json body = net::read_response(response, clock_.now());
  const Json items = body.value("items", Json::array());
  // This passes only with exactly one object item whose id equals channel_id. No items, several
  // channels, a non-object item or a missing id (compared as null) all throw.
  if (!items.is_array() || items.size() != 1 || !items[0].is_object() || items[0].value("id", Json(nullptr)) != channel_id)
    throw errors::ChannelMismatch("当前凭据的实际频道与任务绑定频道不一致，已停止上传");
}

}  // namespace vu::youtube
