#include "cli/command_line.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>
#include <variant>

#include "cli/arguments.h"
#include "cli/enqueue_input.h"
#include "cli/progress_line.h"
#include "cli/output.h"
#include "errors/errors.h"
#include "files/paths.h"
#include "platform/browser.h"
#include "platform/interrupt.h"
#include "service/uplinker_service.h"
#include "text/json_text.h"
#include "web/web_app.h"

namespace vu::cli {

namespace {

using errors::InvalidInput;

// One command on the service built for the data directory.
struct Dispatch {
  const service::UplinkerService& service;
  CommandIo& io;
  // Run before `work` prints: ends a progress line left open on a terminal
  // that standard output may share.
  std::function<void()> before_output = nullptr;

  int operator()(const EnqueueArgs& args) const {
    const double not_before = parse_not_before(args.not_before);
    const auto spec = spec_from_args(args);
    print_json(io.out, service.enqueue(spec, args.account, args.channel_id, args.stable_seconds, not_before));
    return 0;
  }
  int operator()(const ServeArgs& args) const {
    if (args.port < 1024 || args.port > 65535) throw InvalidInput("端口必须在1024–65535之间");
    // Before any thread exists: only the watcher below takes Ctrl-C and
    // SIGTERM, so no server thread has a blocking call cut short.
    platform::block_stop_signals();
    const std::string url = "http://127.0.0.1:" + std::to_string(args.port);
    web::AppOptions options;
    options.home = service.home();
    options.env = &io.env;
    web::WebApp app(std::move(options));
    // Bound before the address is announced, so a taken port is reported
    // instead of a page that never answers.
    app.bind(args.port);
    print_json(io.out, text::Json{{"url", url}, {"message", "本机 UI 已准备启动，Ctrl-C 停止服务"}});
    if (!args.no_browser) {
      std::thread([url, &env = io.env] {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        try {
          platform::open_in_browser(url, env);
        } catch (const std::exception&) {
          // The address is printed; the user can open it by hand.
        }
      }).detach();
    }
    std::atomic<bool> served{false};
    std::thread watcher([&] {
      bool asked = false;
      while (!served.load()) {
        if (platform::wait_for_stop_signal(100) == 0) continue;
        if (asked) {
          // A second signal: the user does not want to wait for requests in
          // flight. Everything stored is committed.
          io.out.flush();
          std::_Exit(130);
        }
        asked = true;
        app.stop();
      }
    });
    struct JoinWatcher {
      std::thread& thread;
      std::atomic<bool>& served;
      ~JoinWatcher() {
        served.store(true);
        thread.join();
      }
    } join{watcher, served};
    app.listen();
    if (!app.supervisor_stopped()) {
      // The supervisor is still inside a network call after its grace time;
      // everything it stored is committed, so leave without tearing down
      // what it still uses.
      io.out.flush();
      std::_Exit(0);
    }
    return 0;
  }
  int operator()(const ScanArgs&) const {
    service.folders().scan();
    service.folders().archive();
    print_json(io.out, text::Json{{"ok", true}});
    return 0;
  }
  int operator()(const NotifyTestArgs&) const {
    // A fresh key on every call, so repeat suppression never holds a test back.
    const std::string key = "test:" + text::format_real(platform::system_clock().now());
    text::Json out = text::Json::object();
    out["delivered"] = service.notifier().send(key, "YouTube Uplinker 测试提醒", "如果你看到这条消息，提醒渠道工作正常。");
    out["hint"] = "空列表表示没有渠道成功；Telegram 需要 VU_HOME/notify.json";
    print_json(io.out, out);
    return 0;
  }
  int operator()(const TasksArgs&) const {
    print_json(io.out, service.list_tasks());
    return 0;
  }
  int operator()(const WorkArgs& args) const {
    if (!(args.poll_seconds >= 1 && args.poll_seconds <= 60)) throw InvalidInput("poll-seconds 必须在 1–60 秒之间");
    while (true) {
      // A looping worker also takes in the watch folders and archives what
      // finished.
      if (args.loop) service.folders().scan();
      const auto worked = service.work_once();
      if (args.loop) service.folders().archive();
      if (before_output) before_output();
      if (!worked.empty() || !args.loop) print_json(io.out, worked);
      if (!args.loop) {
        for (const auto& task : worked) {
          const auto& state = task["state"];
          if (state == "failed" || state == "uncertain" || state == "auth_required" || state == "permission_denied")
            return 1;
        }
        return 0;
      }
      platform::interruptible_sleep(args.poll_seconds);
    }
  }
  int operator()(const RetryArgs& args) const {
    print_json(io.out, service.retry(args.task_id, args.confirm_playlist_absent));
    return 0;
  }
  int operator()(const ResolveArgs& args) const {
    print_json(io.out, service.resolve(args.task_id, args.video_id));
    return 0;
  }
  int operator()(const RemoteStatusArgs& args) const {
    print_json(io.out, service.remote_status(args.task_id));
    return 0;
  }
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
        service::ServiceOptions options;
        options.home = resolve_home(parsed.home, io.env);
        options.env = &io.env;
        const auto* work = std::get_if<WorkArgs>(&parsed.command);
        if (work && work->limit_rate) options.upload_rate_limit = parse_rate(*work->limit_rate);
        // Live progress goes to a terminal only, never into the JSON.
        std::optional<ProgressLine> progress;
        if (work && io.err_is_terminal) {
          progress.emplace(io.err);
          options.upload_progress = [&progress](const store::TaskRecord& task, long long sent, long long size) {
            const std::string path = task["path"].is_string() ? task["path"].get<std::string>() : "";
            progress->update(task["id"].get<std::string>(), std::filesystem::path(path).filename().string(), sent,
                             size);
          };
        }
        struct EndLine {
          std::optional<ProgressLine>& line;
          ~EndLine() {
            if (line) line->finish();
          }
        } end_line{progress};
        const service::UplinkerService service(options);
        std::function<void()> end_progress = nullptr;
        if (progress) end_progress = [&progress] { progress->finish(); };
        return std::visit(Dispatch{service, io, end_progress}, parsed.command);
      },
      io.out, io.err);
}

}  // namespace vu::cli
