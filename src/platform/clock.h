#pragma once
// The wall clock, as a seam: units that decide by time take a `Clock` so that
// tests can drive time. Times are seconds since the Unix epoch as `double`.
// Thread-safety: `SystemClock` is stateless; implementations must be safe to
// call from several threads.

namespace vu::platform {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual double now() const = 0;
};

class SystemClock final : public Clock {
 public:
  double now() const override;
};

// The process-wide system clock, for default arguments.
const Clock& system_clock();

}  // namespace vu::platform
