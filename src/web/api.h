#pragma once
// The JSON routes of the local web UI under "/api/": thin calls into the
// service, the supervisor and the stores, with strict request bodies, plus
// the few views with logic of their own (the composite state, task views,
// the account list, the OAuth client check, the login jobs).
//
// `handle` finds the route (404 for an unknown path, 405 with the allowed
// methods for a known path and another method), validates the body and runs
// the operation. Failures are thrown and mapped by the frame (see
// web_app.h): the error family (400, Busy 409), BodyInvalid (422), anything
// else (500).
// Thread-safety: routes run concurrently on the server's threads; the only
// shared in-memory state is the login job table, which guards itself.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "web/upload_rates.h"
#include "auth/accounts.h"
#include "platform/environment.h"
#include "service/runtime.h"
#include "service/uplinker_service.h"
#include "web/login_jobs.h"
#include "youtube/quota_ledger.h"

namespace vu::web {

inline constexpr const char* kVersion = "0.3.5";

struct ApiParts {
  std::shared_ptr<const service::UplinkerService> service;
  const service::Runtime& runtime;
  LoginJobs& jobs;
  const youtube::QuotaLedger& ledger;
  // Shared with login threads, which may outlive a stopped server.
  std::shared_ptr<const net::HttpClient> http;
  std::shared_ptr<const auth::Accounts> accounts;  // uses `http`
  const platform::Environment& env;
  // How long a composed state may be served again (0: never). Every change
  // made through the API, and every change of a login job, composes it
  // afresh; what the supervisor or another process changed shows after at
  // most this long.
  double state_cache_seconds = 1;
};

struct ApiRequest {
  std::string method;
  std::string path;                          // decoded, without the query
  std::multimap<std::string, std::string> query;
  std::string body;
};

struct ApiResponse {
  int status = 200;
  text::Json body;
  std::string allow;            // for 405
  std::shared_ptr<const std::string> text;  // the body already written, instead of `body`
};

class Api {
 public:
  explicit Api(ApiParts parts);

  ApiResponse handle(const ApiRequest& request) const;

  // GET /api/state.
  text::Json state() const;
  // The task views of `view` ("active", "all", "history").
  text::Json task_views(const std::string& view) const;
  // Every token file's account, in file-name order.
  text::Json accounts() const;

 private:
  using Params = std::vector<std::string>;
  using Handler = text::Json (Api::*)(const ApiRequest&, const Params&) const;
  struct Route {
    const char* method;
    const char* pattern;  // "{}" stands for one path segment
    Handler handler;
  };
  static const std::vector<Route>& routes();

  text::Json get_state(const ApiRequest&, const Params&) const;
  text::Json get_tasks(const ApiRequest&, const Params&) const;
  text::Json plan(const ApiRequest&, const Params&) const;
  text::Json post_task(const ApiRequest&, const Params&) const;
  text::Json bulk(const ApiRequest&, const Params&) const;
  text::Json cancel(const ApiRequest&, const Params&) const;
  text::Json order(const ApiRequest&, const Params&) const;
  text::Json priority(const ApiRequest&, const Params&) const;
  text::Json task_captions(const ApiRequest&, const Params&) const;
  text::Json retry(const ApiRequest&, const Params&) const;
  text::Json resolve(const ApiRequest&, const Params&) const;
  text::Json remote(const ApiRequest&, const Params&) const;
  text::Json caption_preview(const ApiRequest&, const Params&) const;
  text::Json caption_batch(const ApiRequest&, const Params&) const;
  text::Json get_config(const ApiRequest&, const Params&) const;
  text::Json put_config(const ApiRequest&, const Params&) const;
  text::Json automation(const ApiRequest&, const Params&) const;
  text::Json scan(const ApiRequest&, const Params&) const;
  text::Json inbox(const ApiRequest&, const Params&) const;
  text::Json inbox_priority(const ApiRequest&, const Params&) const;
  text::Json get_templates(const ApiRequest&, const Params&) const;
  text::Json put_templates(const ApiRequest&, const Params&) const;
  text::Json delete_template(const ApiRequest&, const Params&) const;
  text::Json storage_status(const ApiRequest&, const Params&) const;
  text::Json storage_clean(const ApiRequest&, const Params&) const;
  text::Json storage_abandon(const ApiRequest&, const Params&) const;
  text::Json get_storage_settings(const ApiRequest&, const Params&) const;
  text::Json post_storage_settings(const ApiRequest&, const Params&) const;
  text::Json pick(const ApiRequest&, const Params&) const;
  text::Json client_secret(const ApiRequest&, const Params&) const;
  text::Json account_check(const ApiRequest&, const Params&) const;
  text::Json account_logout(const ApiRequest&, const Params&) const;
  text::Json account_login(const ApiRequest&, const Params&) const;

  const service::UplinkerService& service() const { return *parts_.service; }
  // The state as JSON text, shared by the requests that ask at once.
  std::shared_ptr<const std::string> state_text() const;

  ApiParts parts_;
  mutable UploadRates rates_;
  mutable std::mutex state_mutex_;
  mutable std::condition_variable state_done_;
  mutable bool composing_ = false;  // one composition at a time
  mutable std::shared_ptr<const std::string> state_text_;
  mutable std::chrono::steady_clock::time_point state_at_;
  mutable std::uint64_t state_key_ = 0;
  mutable std::atomic<std::uint64_t> changes_{0};
};

}  // namespace vu::web
