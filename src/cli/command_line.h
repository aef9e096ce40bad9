#pragma once
// The command line of `uplinker`: parse, resolve the data directory, run one
// command, print one JSON document, return the exit status.
//
// Exit statuses: 0 success; 1 only for a single `work` whose printed tasks
// include one that needs attention; 2 for argument errors and every handled
// failure; 130 after an interrupt.
// Thread-safety: single-threaded; one call per process at a time.

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/environment.h"

namespace vu::cli {

struct CommandIo {
  std::ostream& out;  // JSON documents
  std::ostream& err;  // usage, help requests go to `out`
  const platform::Environment& env;
  // Standard error is a terminal: `work` shows live progress there.
  bool err_is_terminal = false;
};

// The data directory: `--home` unchanged, else VU_HOME with a leading "~"
// expanded, else "~/.video_uplinker".
std::filesystem::path resolve_home(const std::optional<std::string>& home_option, const platform::Environment& env);

// `argv` holds the arguments after the program name.
int run_command_line(const std::vector<std::string>& argv, CommandIo io);

}  // namespace vu::cli
