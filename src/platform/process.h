#pragma once
// Running a helper program (osascript, the browser opener) without a shell.
//
// The program is started with posix_spawn and exactly the given arguments,
// so no text can become part of a command line. Its standard output and
// error are captured and discarded; standard input is /dev/null. After
// `timeout` it is killed and reaped.
// Errors: errors::OsError when it cannot be started; ProcessTimeout when it
// ran too long. Thread-safety: reentrant.

#include <chrono>
#include <string>
#include <vector>

#include "errors/errors.h"

namespace vu::platform {

class ProcessTimeout : public std::runtime_error, public errors::Kinded, public errors::Traced {
 public:
  explicit ProcessTimeout(std::source_location where = std::source_location::current());
  std::string_view kind() const noexcept override { return "TimeoutExpired"; }
};

// The exit status (0-255), or 128 + the signal that ended it.
int run_process(const std::string& program, const std::vector<std::string>& arguments,
                std::chrono::milliseconds timeout);

}  // namespace vu::platform
