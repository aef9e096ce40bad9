#pragma once
// The command grammar of `uplinker`: every command, option and help text.
//
// Parsing never runs anything. Grammar errors come back as a usage text for
// standard error (exit status 2, no JSON); a help request comes back as the
// help text (exit status 0). Long options may be shortened to any unique
// prefix and take their value as "--option value" or "--option=value".
// Thread-safety: pure.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vu::cli {

inline constexpr const char* kVersion = "0.3.5";

struct EnqueueArgs {
  std::string file;
  std::string account = "main";
  std::optional<std::string> channel_id;
  std::optional<std::string> metadata;
  std::optional<std::string> not_before;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::vector<std::string>> tags;
  std::optional<std::string> category_id;
  std::optional<std::string> thumbnail;
  std::optional<std::string> playlist_id;
  std::optional<std::string> publish_at;
  std::string made_for_kids;                   // "yes" or "no"
  std::optional<std::string> synthetic_media;  // "yes" or "no"
  double stable_seconds = 5;
};

struct ServeArgs {
  long long port = 8765;
  bool no_browser = false;
};

struct WorkArgs {
  bool loop = false;
  double poll_seconds = 30;
  std::optional<std::string> limit_rate;  // see parse_rate
};

// A rate as `work --limit-rate` takes it: a positive whole number of bytes
// per second, optionally followed by K, M or G (powers of 1024, either
// case), e.g. "500K", "2M". InvalidInput otherwise.
long long parse_rate(std::string_view text);

struct RetryArgs {
  std::string task_id;
  bool confirm_playlist_absent = false;
};

struct ResolveArgs {
  std::string task_id;
  std::string video_id;
};

struct RemoteStatusArgs {
  std::string task_id;
};

struct ScanArgs {};
struct NotifyTestArgs {};
struct TasksArgs {};

using CommandArgs = std::variant<EnqueueArgs, ServeArgs, ScanArgs, NotifyTestArgs, TasksArgs, WorkArgs, RetryArgs,
                                 ResolveArgs, RemoteStatusArgs>;

struct ParsedArgs {
  std::optional<std::string> home;
  CommandArgs command;
};

struct HelpRequest {
  std::string text;
};

struct UsageError {
  std::string text;  // the error and a usage line, ending with a line break
};

using ParseOutcome = std::variant<ParsedArgs, HelpRequest, UsageError>;

// `argv` holds the arguments after the program name.
ParseOutcome parse_arguments(const std::vector<std::string>& argv);

}  // namespace vu::cli
