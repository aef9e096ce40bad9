/*
 * Defines the CLI11 grammar of every command and turns an argument list into parsed arguments, a
 * help text or a usage error. Each call builds a fresh Grammar; expand_prefixes rewrites
 * abbreviated long options scope by scope, CLI11 parses the reversed result into the Grammar's
 * fields, and parse_arguments copies the chosen command's fields out. parse_rate converts a rate
 * text to bytes per second.
 */
#include "cli/arguments.h"

#include <CLI/CLI.hpp>
#include <map>
#include <memory>

#include "errors/errors.h"

namespace vu::cli {

namespace {

// Owns the CLI11 app and the variables its options write into; parsing fills these fields in
// place.
struct Grammar {
  CLI::App app{"YouTube Uplinker：默认私人上传、SQLite 队列、断点续传", "uplinker"};
  std::string home;
  EnqueueArgs enqueue;
  std::vector<std::string> tags;
  ServeArgs serve;
  WorkArgs work;
  RetryArgs retry;
  ResolveArgs resolve;
  RemoteStatusArgs remote_status;
  // Maps each command name to its subcommand, for command lookup before parsing and option counts
  // after it; the sorted map orders the "choose from" list.
  std::map<std::string, CLI::App*> commands;

  Grammar() {
    app.formatter(std::make_shared<CLI::Formatter>());
    // Exactly one command is required, so parse_arguments may read the front of the parsed
    // subcommands without checking.
    app.require_subcommand(1, 1);
    app.add_option("--home", home, "数据目录，默认 VU_HOME 或 ~/.video_uplinker");

    auto* c = add("enqueue", "提交文件；重复内容+频道返回原任务");
    c->add_option("file", enqueue.file, "视频文件")->required();
    c->add_option("--account", enqueue.account)->capture_default_str();
    c->add_option("--channel-id", enqueue.channel_id);
    c->add_option("--metadata", enqueue.metadata, "可选 JSON 元数据（CLI 参数优先）");
    c->add_option("--not-before", enqueue.not_before, "含时区的 ISO8601 时间：此时间之前不开始上传");
    c->add_option("--title", enqueue.title);
    c->add_option("--description", enqueue.description);
    // Each --tag takes one value and repeats accumulate, so --tag a --tag b gives [a, b]; they are
    // collected in a plain vector because the EnqueueArgs field is optional.
    c->add_option("--tag", tags)->expected(1)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    c->add_option("--category-id", enqueue.category_id);
    c->add_option("--thumbnail", enqueue.thumbnail);
    c->add_option("--playlist-id", enqueue.playlist_id);
    c->add_option("--publish-at", enqueue.publish_at, "带时区的未来 ISO 8601 时间；该选项会安排将来公开");
    c->add_option("--made-for-kids", enqueue.made_for_kids, "必须明确声明儿童受众")
        ->required()
        ->check(CLI::IsMember({"yes", "no"}));
    c->add_option("--synthetic-media", enqueue.synthetic_media, "是否需要披露合成/改动内容")
        ->check(CLI::IsMember({"yes", "no"}));
    c->add_option("--stable-seconds", enqueue.stable_seconds)->capture_default_str();

    c = add("serve", "启动本机 Web UI（默认 127.0.0.1:8765）");
    c->add_option("--port", serve.port)->capture_default_str();
    c->add_flag("--no-browser", serve.no_browser);

    add("scan", "扫描监控目录并恢复归档，不启动视频上传");
    add("notify-test", "发送一条测试提醒（macOS 横幅 / 已配置的 Telegram）");
    add("tasks", "本地任务状态，安全 JSON");

    c = add("work", "处理到期任务；后台从不打开浏览器");
    c->add_flag("--loop", work.loop);
    c->add_option("--poll-seconds", work.poll_seconds)->capture_default_str();
    c->add_option("--limit-rate", work.limit_rate, "本次运行的上传限速（字节/秒，可带 K、M、G，如 500K、2M），代替配置中的 upload_rate_limit");

    c = add("retry", "恢复授权/权限/网络问题后，保留会话继续");
    c->add_option("task_id", retry.task_id)->required();
    c->add_flag("--confirm-playlist-absent", retry.confirm_playlist_absent,
                "人工已核对播放列表无此视频，允许再次插入（可能产生重复，须谨慎）");

    c = add("resolve", "核验频道及 vu:任务标签后关联已存在视频");
    c->add_option("task_id", resolve.task_id)->required();
    c->add_option("--video-id", resolve.video_id)->required();

    c = add("remote-status", "查询 YouTube 处理/可见性状态");
    c->add_option("task_id", remote_status.task_id)->required();
  }

  CLI::App* add(const std::string& name, const std::string& help) {
    auto* command = app.add_subcommand(name, help);
    commands[name] = command;
    return command;
  }

  // Long option names (with their dashes) that a token may abbreviate.
  static std::vector<std::string> long_names(const CLI::App* scope) {
    std::vector<std::string> names;
    for (const auto* option : scope->get_options())
      for (const auto& name : option->get_lnames()) names.push_back("--" + name);
    return names;
  }
};

// Why an argument list is not handed to CLI11.
struct Refused {
  std::string message;
};

// Expands unique prefixes of long options into their full names, per scope:
// the global options before the command, the command's own after it.
std::variant<std::vector<std::string>, Refused> expand_prefixes(const Grammar& grammar,
                                                                   const std::vector<std::string>& argv) {
  std::vector<std::string> out;
  const CLI::App* scope = &grammar.app;
  bool options_done = false;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    std::string token = argv[i];
    // From a bare "--" on, every token passes through unchanged.
    if (options_done || token == "--") {
      options_done = true;
      out.push_back(token);
      continue;
    }
    if (token.rfind("--", 0) == 0) {
      auto eq = token.find('=');
      std::string name = token.substr(0, eq);
      // rest keeps the "=" and the value, so "--ti=Hi" is rebuilt as "--title=Hi".
      std::string rest = eq == std::string::npos ? std::string() : token.substr(eq);
      auto names = Grammar::long_names(scope);
      // An exact name is kept even if it is a prefix of a longer one; otherwise exactly one match
      // is required. In enqueue, "--ti" becomes "--title", "--t" matches --title, --tag and
      // --thumbnail and is refused, and a token with no match is left for CLI11 to reject.
      if (std::find(names.begin(), names.end(), name) == names.end()) {
        std::vector<std::string> matches;
        for (const auto& candidate : names)
          if (candidate.rfind(name, 0) == 0) matches.push_back(candidate);
        if (matches.size() == 1) {
          name = matches.front();
        } else if (matches.size() > 1) {
          std::string list;
          for (const auto& m : matches) list += (list.empty() ? "" : ", ") + m;
          return Refused{"ambiguous option: " + name + " could match " + list};
        }
      }
      out.push_back(name + rest);
      // The global --home takes the next token as its value.
      if (scope == &grammar.app && name == "--home" && rest.empty() && i + 1 < argv.size()) out.push_back(argv[++i]);
      continue;
    }
    // At global scope the first bare word is the command and switches the scope, so later prefixes
    // resolve against that command's options and later bare words such as file or task_id pass
    // through.
    if (scope == &grammar.app && token.rfind("-", 0) != 0) {
      auto it = grammar.commands.find(token);
      if (it == grammar.commands.end()) {
        std::string list;
        for (const auto& [command, app] : grammar.commands) list += (list.empty() ? "" : ", ") + command;
        return Refused{"unknown command '" + token + "' (choose from " + list + ")"};
      }
      scope = it->second;
    }
    out.push_back(token);
  }
  return out;
}

// Usage of the last parsed command, or of the whole program when none was parsed, as on a refusal
// before CLI11 runs.
std::string usage_of(const CLI::App& app) {
  const CLI::App* shown = &app;
  for (const auto* sub : app.get_subcommands()) shown = sub;
  std::string name = shown == &app ? "uplinker" : "uplinker " + shown->get_name();
  return CLI::Formatter().make_usage(shown, name);
}

}  // namespace

ParseOutcome parse_arguments(const std::vector<std::string>& argv) {
  Grammar grammar;
  auto expanded = expand_prefixes(grammar, argv);
  if (auto* refused = std::get_if<Refused>(&expanded))
    return UsageError{usage_of(grammar.app) + "uplinker: error: " + refused->message + "\n"};
  auto args = std::get<std::vector<std::string>>(expanded);
  // CLI11 consumes a reversed argument vector.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    grammar.app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    return HelpRequest{grammar.app.help()};
  } catch (const CLI::CallForAllHelp&) {
    return HelpRequest{grammar.app.help("", CLI::AppFormatMode::All)};
  } catch (const CLI::ParseError& e) {
    return UsageError{usage_of(grammar.app) + "uplinker: error: " + e.what() + "\n"};
  }

  ParsedArgs parsed;
  // An explicit --home, even an empty one, is kept so that resolve_home does not fall back to
  // VU_HOME.
  if (!grammar.home.empty() || grammar.app.count("--home") > 0) parsed.home = grammar.home;
  const std::string name = grammar.app.get_subcommands().front()->get_name();
  if (name == "enqueue") {
    // tags stays unset without --tag, so a metadata file's tags survive.
    if (grammar.commands["enqueue"]->count("--tag") > 0) grammar.enqueue.tags = grammar.tags;
    parsed.command = grammar.enqueue;
  } else if (name == "serve") {
    parsed.command = grammar.serve;
  } else if (name == "scan") {
    parsed.command = ScanArgs{};
  } else if (name == "notify-test") {
    parsed.command = NotifyTestArgs{};
  } else if (name == "tasks") {
    parsed.command = TasksArgs{};
  } else if (name == "work") {
    parsed.command = grammar.work;
  } else if (name == "retry") {
    parsed.command = grammar.retry;
  } else if (name == "resolve") {
    parsed.command = grammar.resolve;
  } else {
    parsed.command = grammar.remote_status;
  }
  return parsed;
}

// Rejects empty text, more than 20 characters, signs, spaces and zero. A trailing K, M or G
// multiplies by 2^10, 2^20 or 2^30, so "2M" gives 2 × 1048576 = 2097152.
long long parse_rate(std::string_view text) {
  const auto refuse = [] { return errors::InvalidInput("limit-rate 必须是正的速率（字节/秒），如 500K、2M"); };
  if (text.empty() || text.size() > 20) throw refuse();
  long long unit = 1;
  switch (text.back()) {
    case 'k': case 'K': unit = 1LL << 10; break;
    case 'm': case 'M': unit = 1LL << 20; break;
    case 'g': case 'G': unit = 1LL << 30; break;
    default: break;
  }
  if (unit != 1) text.remove_suffix(1);
  if (text.empty()) throw refuse();
  long long value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') throw refuse();
    value = value * 10 + (c - '0');
    // Capping after each digit keeps value × 10 from overflowing.
    if (value > (1LL << 40)) throw refuse();
  }
  // The result is capped at 2^40 bytes per second: "1024G" gives exactly 2^40, while "1025G" is
  // refused.
  if (value == 0 || value > (1LL << 40) / unit) throw refuse();
  return value * unit;
}

}  // namespace vu::cli
