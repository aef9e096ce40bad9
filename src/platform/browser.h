#pragma once
// Opening an address in the user's browser: the command named by $BROWSER
// when set (its first entry; "%s" stands for the address, else the address
// is appended), else the platform opener (xdg-open, or open on macOS). The
// program is started without a shell and reaped in the background, so a
// browser that keeps running never holds the caller.
// Errors: errors::OsError when nothing could be started.
// Thread-safety: reentrant.

#include <string>

#include "platform/environment.h"

namespace vu::platform {

void open_in_browser(const std::string& url, const Environment& env = process_environment());

}  // namespace vu::platform
