#pragma once
// The account command `youtube-auth`: login, status, logout of one alias in
// the default data directory.
//
// Prints the result as indented JSON and exits 0; an operating-system
// failure prints the fixed one-line "local_error" document, an error of the
// family or the alias rule prints a one-line {"error", "message"}, both with
// exit status 2; grammar errors print usage on standard error, exit 2.
// Thread-safety: one call per process.

#include <ostream>
#include <string>
#include <vector>

#include "platform/environment.h"

namespace vu::auth {

int run_account_command(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err,
                        const platform::Environment& env = platform::process_environment());

}  // namespace vu::auth
