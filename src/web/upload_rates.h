#pragma once
// The rate of each running upload, measured from the confirmed offsets the
// uploading process stores and the times it stored them (`offset` and
// `updated_at` of the task), as successive views of the queue see them.
// The rate is over the readings of the last minute; an upload seen once has
// none yet.
//
// Thread-safety: every member may be called from any thread.

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace vu::web {

class UploadRates {
 public:
  // A reading of an uploading task; returns its rate in bytes per second,
  // if two readings of the last minute tell it.
  std::optional<double> observe(const std::string& task_id, long long offset, double stored_at);
  // Forgets every task not in `uploading`.
  void keep_only(const std::set<std::string>& uploading);

 private:
  struct Reading {
    double at;
    long long offset;
  };
  std::mutex mutex_;
  std::map<std::string, std::deque<Reading>> readings_;
};

}  // namespace vu::web
