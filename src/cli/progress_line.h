#pragma once
// The live progress of uploads on a terminal: one line per task, rewritten
// in place ("\r" and erase-to-end), with the file name, bytes sent of the
// total, the rate over the last few seconds and the time left. Used only
// when standard error is a terminal; standard output keeps its JSON alone.
//
// Thread-safety: `update` and `finish` may be called from any thread; one
// line is written at a time.

#include <deque>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>

namespace vu::cli {

class ProgressLine {
 public:
  // `now`: seconds on a steady clock (the test's seam).
  explicit ProgressLine(std::ostream& out, std::function<double()> now = {});

  // A reading of task `id` (shown as `name`): `sent` of `size` bytes. The
  // line is redrawn at most four times a second, and always when the task
  // changes (the previous task's line is ended first) or completes.
  void update(const std::string& id, const std::string& name, long long sent, long long size);
  // Ends the current line, if any.
  void finish();

 private:
  struct Reading {
    double at;
    long long sent;
  };
  void draw(long long sent, long long size);

  std::ostream& out_;
  std::function<double()> now_;
  std::mutex mutex_;
  std::string id_, name_;
  std::deque<Reading> readings_;
  double drawn_at_ = -1;
  bool open_ = false;
};

// "12.3 MiB", "512 B", "1.5 GiB".
std::string format_bytes(double bytes);
// "45 秒", "3 分 05 秒", "2 小时 07 分".
std::string format_duration(double seconds);

}  // namespace vu::cli
