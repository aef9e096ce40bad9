/*
 * Draws one in-place terminal line of upload progress and formats byte counts and durations for
 * it. update records timed readings under a mutex, starts a fresh line when the task changes and
 * throttles redraws; draw derives the rate from the oldest and newest reading kept.
 */
#include "cli/progress_line.h"

#include <chrono>
#include <cmath>
#include <cstdio>

namespace vu::cli {

namespace {

// The rate is measured over the readings of this many last seconds.
constexpr double kWindow = 5;
constexpr double kRedrawEvery = 0.25;

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

std::string format_bytes(double bytes) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int unit = 0;
  // Divides until the value is under 1024 or reaches TiB: 1536 becomes "1.5 KiB", while 500 stays
  // "500 B".
  while (bytes >= 1024 && unit < 4) {
    bytes /= 1024;
    ++unit;
  }
  char text[32];
  if (unit == 0) std::snprintf(text, sizeof text, "%.0f %s", bytes, units[unit]);
  else std::snprintf(text, sizeof text, "%.1f %s", bytes, units[unit]);
  return text;
}

std::string format_duration(double seconds) {
  const long long s = std::llround(seconds);
  char text[48];
  if (s < 60) std::snprintf(text, sizeof text, "%lld 秒", s);
  else if (s < 3600) std::snprintf(text, sizeof text, "%lld 分 %02lld 秒", s / 60, s % 60);
  else std::snprintf(text, sizeof text, "%lld 小时 %02lld 分", s / 3600, (s % 3600) / 60);
  return text;
}

ProgressLine::ProgressLine(std::ostream& out, std::function<double()> now)
    : out_(out), now_(now ? std::move(now) : std::function<double()>(steady_seconds)) {}

void ProgressLine::update(const std::string& id, const std::string& name, long long sent, long long size) {
  std::lock_guard lock(mutex_);
  const double now = now_();
  if (id != id_) {
    if (open_) out_ << "\n";
    open_ = false;
    id_ = id;
    name_ = name;
    readings_.clear();
    drawn_at_ = -1;
  }
  readings_.push_back({now, sent});
  while (readings_.size() > 2 && readings_.front().at < now - kWindow) readings_.pop_front();
  // A completed transfer and the first draw of a task are never throttled.
  if (sent < size && drawn_at_ >= 0 && now - drawn_at_ < kRedrawEvery) return;
  drawn_at_ = now;
  draw(sent, size);
}

void ProgressLine::draw(long long sent, long long size) {
  std::string line = name_ + "  " + format_bytes(static_cast<double>(sent)) + " / " +
                     format_bytes(static_cast<double>(size));
  const Reading& first = readings_.front();
  const Reading& last = readings_.back();
  if (last.at > first.at && last.sent > first.sent) {
    // For example, 4 MiB sent over 4 s gives 1 MiB/s, and with 6 MiB left the line shows 6 秒.
    const double rate = static_cast<double>(last.sent - first.sent) / (last.at - first.at);
    line += "  " + format_bytes(rate) + "/s";
    if (sent < size) line += "  剩余 " + format_duration(static_cast<double>(size - sent) / rate);
  }
  // Erasing to the end of the line removes what is left of a longer previous line.
  out_ << "\r" << line << "\x1b[K";
  out_.flush();
  open_ = true;
}

void ProgressLine::finish() {
  std::lock_guard lock(mutex_);
  if (open_) {
    out_ << "\n";
    out_.flush();
  }
  open_ = false;
  // Clearing the id makes the next update start a new line and new readings, even for the same
  // task.
  id_.clear();
}

}  // namespace vu::cli
