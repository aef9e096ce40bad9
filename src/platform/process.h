#pragma once
// Running a helper program (osascript, zenity, the browser opener) without a
// shell.
//
// The program is started with posix_spawn and exactly the given arguments,
// so no text can become part of a command line. Standard input is
// /dev/null; standard error is discarded; standard output is discarded or
// returned. After `timeout` it is killed and reaped.
// Errors: errors::OsError when it cannot be started; ProcessTimeout when it
// ran too long. Thread-safety: reentrant.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "errors/errors.h"
#include "platform/environment.h"

namespace vu::platform {

class ProcessTimeout : public std::runtime_error, public errors::Kinded, public errors::Traced {
 public:
  explicit ProcessTimeout(errors::SourceLocation where = errors::SourceLocation::current());
  std::string_view kind() const noexcept override { return "TimeoutExpired"; }
};

// The exit status (0-255), or 128 + the signal that ended it.
int run_process(const std::string& program, const std::vector<std::string>& arguments,
                std::chrono::milliseconds timeout);

struct ProcessOutput {
  int status;       // as run_process
  std::string out;  // standard output (at most 1 MiB is kept)
};
ProcessOutput run_process_output(const std::string& program, const std::vector<std::string>& arguments,
                                 std::chrono::milliseconds timeout);

// `name` itself when it holds a "/", else the first executable file of that
// name in the directories of PATH (default "/usr/bin:/bin"); nothing when
// there is none.
std::optional<std::string> find_program(const std::string& name, const Environment& env);

}  // namespace vu::platform
