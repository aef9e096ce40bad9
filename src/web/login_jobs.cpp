/*
 * Keeps one shared table of login jobs. `start` checks for a waiting job and records a new one
 * under the mutex, then runs the login on a detached thread that writes the outcome back into the
 * same table. The thread holds its own pointer to the table, so it can finish after this object is
 * gone. Every write of a job bumps `version` under the same mutex that `snapshot` reads under.
 */
#include "web/login_jobs.h"

#include <pthread.h>

#include <thread>

#include "crypto/random.h"
#include "errors/errors.h"

namespace vu::web {

using text::Json;

LoginJobs::LoginJobs() : table_(std::make_shared<Table>()) {}

std::string LoginJobs::start(const std::string& account, Login login) {
  std::string id;
  {
    std::lock_guard lock(table_->mutex);
    // Only a job still "waiting" blocks the account; "done" and "failed" jobs stay in the table
    // and are scanned on every start.
    for (const auto& [job_id, job] : table_->jobs.items())
      if (job["account"] == account && job["state"] == "waiting")
        throw errors::InvalidInput("此账号已有授权窗口，请先完成或等待超时");
    id = crypto::random_uuid_hex();
    table_->jobs[id] = Json{{"account", account}, {"state", "waiting"}};
    ++table_->version;
  }
  // The lambda copies the shared table pointer and the id, and takes ownership of `login`.
  auto run = [table = table_, id, login = std::move(login)] {
#ifdef __APPLE__
    ::pthread_setname_np("manual-oauth");
#else
    ::pthread_setname_np(::pthread_self(), "manual-oauth");
#endif
    Json outcome;
    try {
      // The login runs without the lock, so `snapshot` and other starts are not held up while it
      // waits.
      outcome = Json{{"state", "done"}, {"result", login()}};
    } catch (const errors::UplinkerError& e) {
      outcome = Json{{"state", "failed"}, {"error", std::string(e.code())}};
    } catch (...) {
      outcome = Json{{"state", "failed"}, {"error", "internal_error"}};
    }
    std::lock_guard lock(table->mutex);
    // The entry is still present here, because it is erased only when the thread could not be
    // created.
    Json& job = table->jobs[id];
    job["state"] = outcome["state"];
    if (outcome.contains("result")) job["result"] = outcome["result"];
    if (outcome.contains("error")) job["error"] = outcome["error"];
    ++table->version;
  };
  try {
    std::thread(std::move(run)).detach();
  } catch (...) {
    // No thread, no login: the job must not block the account forever.
    std::lock_guard lock(table_->mutex);
    table_->jobs.erase(id);
    // The thread-creation failure reaches the caller after the waiting entry is gone.
    throw;
  }
  return id;
}

std::uint64_t LoginJobs::version() const {
  std::lock_guard lock(table_->mutex);
  return table_->version;
}

Json LoginJobs::snapshot() const {
  std::lock_guard lock(table_->mutex);
  return table_->jobs;
}

}  // namespace vu::web
