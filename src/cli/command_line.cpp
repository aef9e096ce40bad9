#include "cli/command_line.h"

#include <variant>

#include "cli/arguments.h"
#include "cli/enqueue_input.h"
#include "cli/output.h"
#include "errors/errors.h"
#include "files/paths.h"
#include "notify/notifier.h"
#include "store/task_store.h"
#include "text/json_text.h"

namespace vu::cli {

namespace {

using errors::InvalidInput;

// Each command's checks that need no service run here; the operation itself
// is connected as the service gains it.
struct Dispatch {
  const std::filesystem::path& home;
  CommandIo& io;

  int operator()(const EnqueueArgs& args) const {
    parse_not_before(args.not_before);
    spec_from_args(args);
    throw NotAvailable("enqueue");
  }
  int operator()(const ServeArgs& args) const {
    if (args.port < 1024 || args.port > 65535) throw InvalidInput("端口必须在1024–65535之间");
    throw NotAvailable("serve");
  }
  int operator()(const ScanArgs&) const { throw NotAvailable("scan"); }
  int operator()(const NotifyTestArgs&) const {
    store::TaskStore store(home);
    notify::Notifier notifier(home, store, std::nullopt, platform::system_clock(), io.env);
    // A fresh key on every call, so repeat suppression never holds a test back.
    const std::string key = "test:" + text::format_real(platform::system_clock().now());
    text::Json out = text::Json::object();
    out["delivered"] = notifier.send(key, "YouTube Uplinker 测试提醒", "如果你看到这条消息，提醒渠道工作正常。");
    out["hint"] = "空列表表示没有渠道成功；Telegram 需要 VU_HOME/notify.json";
    print_json(io.out, out);
    return 0;
  }
  int operator()(const TasksArgs&) const { throw NotAvailable("tasks"); }
  int operator()(const WorkArgs& args) const {
    if (!(args.poll_seconds >= 1 && args.poll_seconds <= 60)) throw InvalidInput("poll-seconds 必须在 1–60 秒之间");
    throw NotAvailable("work");
  }
  int operator()(const RetryArgs&) const { throw NotAvailable("retry"); }
  int operator()(const ResolveArgs&) const { throw NotAvailable("resolve"); }
  int operator()(const RemoteStatusArgs&) const { throw NotAvailable("remote-status"); }
};

}  // namespace

std::filesystem::path resolve_home(const std::optional<std::string>& home_option, const platform::Environment& env) {
  if (home_option) return *home_option;
  if (auto value = env.get("VU_HOME"); value && !value->empty()) return files::expand_user(*value, env);
  return files::expand_user("~/.video_uplinker", env);
}

int run_command_line(const std::vector<std::string>& argv, CommandIo io) {
  auto outcome = parse_arguments(argv);
  if (auto* help = std::get_if<HelpRequest>(&outcome)) {
    io.out << help->text;
    io.out.flush();
    return 0;
  }
  if (auto* usage = std::get_if<UsageError>(&outcome)) {
    io.err << usage->text;
    io.err.flush();
    return 2;
  }
  const auto& parsed = std::get<ParsedArgs>(outcome);
  return run_guarded(
      [&] {
        const auto home = resolve_home(parsed.home, io.env);
        return std::visit(Dispatch{home, io}, parsed.command);
      },
      io.out, io.err);
}

}  // namespace vu::cli
