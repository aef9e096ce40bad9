/*
 * Builds the chooser command for a kind and runs it, turning its standard output into JSON paths.
 * `picker_command` checks the kind first, so an unknown kind throws even where no chooser exists.
 * It prefers osascript on macOS and otherwise uses the zenity path that `native_pick` looked up. A
 * launch failure and a timeout both become the same InvalidInput message, while a non-zero exit
 * gives the empty result.
 */
#include "web/native_pick.h"

#include "errors/errors.h"
#include "platform/process.h"
#include "text/unicode.h"

namespace vu::web {

using text::Json;

namespace {

// One message covers a missing chooser, a failed launch and a timeout.
constexpr const char* kNoChooser = "无法打开系统选择窗口，请粘贴绝对路径";

std::string apple_script(const std::string& kind) {
  if (kind == "folder") return "return POSIX path of (choose folder with prompt \"选择视频工作根目录\")";
  if (kind == "file") return "return POSIX path of (choose file with prompt \"选择要导入的文件\")";
  // Only "files" reaches this point, because `picker_command` has already rejected every other
  // kind. The script ends each chosen path with a linefeed, so `lines_of` splits it like zenity's
  // output.
  return "set picked to choose file with prompt \"选择字幕文件\" with multiple selections allowed\n"
         "set resultText to \"\"\n"
         "repeat with pickedFile in picked\n"
         "set resultText to resultText & POSIX path of pickedFile & linefeed\n"
         "end repeat\n"
         "return resultText";
}

std::vector<std::string> zenity_arguments(const std::string& kind) {
  if (kind == "folder") return {"--file-selection", "--directory", "--title=选择视频工作根目录"};
  if (kind == "file") return {"--file-selection", "--title=选择要导入的文件"};
  // The separator is a real newline character, since the argument is passed without a shell.
  return {"--file-selection", "--multiple", "--separator=\n", "--title=选择字幕文件"};
}

// Splits on '\n', drops one trailing '\r' per line and skips empty lines; for example "a\r\n\nb"
// gives {"a", "b"} and "" gives none.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(line);
    // On the last line `end` equals the size, so `start` passes it and the loop ends.
    start = end + 1;
  }
  return lines;
}

}  // namespace

std::optional<PickerCommand> picker_command(const std::string& kind, bool macos,
                                            const std::optional<std::string>& zenity) {
  if (kind != "file" && kind != "files" && kind != "folder") throw errors::InvalidInput("选择类型无效");
  if (macos) return PickerCommand{"/usr/bin/osascript", {"-e", apple_script(kind)}};
  if (zenity) return PickerCommand{*zenity, zenity_arguments(kind)};
  return std::nullopt;
}

Json native_pick(const std::string& kind, const platform::Environment& env, std::chrono::milliseconds timeout) {
#ifdef __APPLE__
  const bool macos = true;
#else
  const bool macos = false;
#endif
  // PATH is searched for zenity only off macOS.
  const auto command = picker_command(kind, macos, macos ? std::nullopt : platform::find_program("zenity", env));
  if (!command) throw errors::InvalidInput(kNoChooser);
  platform::ProcessOutput output;
  try {
    output = platform::run_process_output(command->program, command->arguments, timeout);
  } catch (const platform::ProcessTimeout&) {
    throw errors::InvalidInput(kNoChooser);
  } catch (const std::system_error&) {
    throw errors::InvalidInput(kNoChooser);
  }
  Json result = Json::object();
  if (kind == "files") {
    result["paths"] = Json::array();
    if (output.status == 0)
      for (const auto& line : lines_of(output.out)) result["paths"].push_back(line);
  } else {
    result["path"] = nullptr;
    if (output.status == 0) result["path"] = text::trim(output.out);
  }
  return result;
}

}  // namespace vu::web
