#pragma once
// Native file choosers for the page: the user picks a folder, a file or
// several files on their own desktop and the page gets absolute paths
// instead of typing them.
//
// On macOS the chooser is an AppleScript run by /usr/bin/osascript; on other
// desktops it is `zenity --file-selection` when zenity is on the PATH. The
// program runs without a shell, its standard output is the answer, and it
// is killed after 120 seconds.
// Results: "folder" and "file" give {"path": the output trimmed} on exit
// status 0, else {"path": null}; "files" gives {"paths": the output's
// non-empty lines} on status 0, else {"paths": []}. A dismissed chooser
// exits non-zero and so gives the empty result.
// Errors: errors::InvalidInput "选择类型无效" for another kind, and
// "无法打开系统选择窗口，请粘贴绝对路径" when no chooser can be started or
// it times out (the page then asks for a typed path).
// Thread-safety: reentrant; a call blocks its thread while the chooser is
// open.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/environment.h"
#include "text/json_text.h"

namespace vu::web {

struct PickerCommand {
  std::string program;
  std::vector<std::string> arguments;
};

// The chooser for `kind` on macOS (`macos`) or through the zenity program
// at `zenity` (none: no chooser). Throws InvalidInput for an unknown kind.
std::optional<PickerCommand> picker_command(const std::string& kind, bool macos,
                                            const std::optional<std::string>& zenity);

text::Json native_pick(const std::string& kind, const platform::Environment& env = platform::process_environment(),
                       std::chrono::milliseconds timeout = std::chrono::seconds(120));

}  // namespace vu::web
