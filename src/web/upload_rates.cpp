/*
 * Keeps a deque of (time, offset) readings for each task under one mutex. The rate is taken
 * between the oldest and newest kept readings.
 */
#include "web/upload_rates.h"

namespace vu::web {

namespace {
// Length of the window in seconds.
constexpr double kWindow = 60;
constexpr std::size_t kMostReadings = 64;
}  // namespace

std::optional<double> UploadRates::observe(const std::string& task_id, long long offset, double stored_at) {
  std::lock_guard lock(mutex_);
  auto& list = readings_[task_id];
  // An offset that went back (a restarted session) starts the measure anew.
  if (!list.empty() && offset < list.back().offset) list.clear();
  // A reading with the same stored time as the last one adds nothing, so a repeated view of an
  // unchanged task keeps the history.
  if (list.empty() || list.back().at != stored_at) list.push_back({stored_at, offset});
  while (list.size() > kMostReadings || (list.size() > 2 && list.front().at < stored_at - kWindow)) list.pop_front();
  if (list.size() < 2) return std::nullopt;
  const Reading& first = list.front();
  const Reading& last = list.back();
  if (last.at <= first.at || last.offset <= first.offset) return std::nullopt;
  // For example, offsets 0 and 3000000 at 100 s and 130 s give 100000 bytes per second.
  return static_cast<double>(last.offset - first.offset) / (last.at - first.at);
}

void UploadRates::keep_only(const std::set<std::string>& uploading) {
  std::lock_guard lock(mutex_);
  std::erase_if(readings_, [&](const auto& item) { return !uploading.count(item.first); });
}

}  // namespace vu::web
