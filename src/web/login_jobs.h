#pragma once
// The table of browser logins started from the page.
//
// A job is {"account", "state": "waiting"} until its login returns; then
// "done" with `result`, or "failed" with `error` (the failure's code, or
// "internal_error" for a failure outside the error family). Jobs stay until
// the process ends. At most one job per account waits at a time.
// Each login runs on its own thread named "manual-oauth", which does not
// keep the process alive; the thread shares ownership of the table and of
// whatever the login function holds.
// Errors: `start` throws errors::InvalidInput
// "此账号已有授权窗口，请先完成或等待超时" while a job of the account waits.
// Thread-safety: every read and write happens under the table's mutex.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "text/json_text.h"

namespace vu::web {

class LoginJobs {
 public:
  using Login = std::function<text::Json()>;

  LoginJobs();
  // Records a waiting job for `account`, starts `login` on its thread and
  // returns the job id at once.
  std::string start(const std::string& account, Login login);
  // A copy of every job: job id → record.
  text::Json snapshot() const;
  // Grows with every change of the table.
  std::uint64_t version() const;

 private:
  struct Table {
    std::mutex mutex;
    text::Json jobs = text::Json::object();
    std::uint64_t version = 0;
  };
  std::shared_ptr<Table> table_;
};

}  // namespace vu::web
