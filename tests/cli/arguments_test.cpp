/*
 * Drives parse_arguments through its three outcomes (UsageError, HelpRequest and ParsedArgs) and
 * parse_rate through accepted and refused rate strings. The parsed helper turns any outcome other
 * than ParsedArgs into a non-fatal test failure and returns an empty ParsedArgs, so the test keeps
 * going. The tests cover grammar refusals, the phrases the help texts must contain, enqueue
 * defaults and option matching by unique prefix, the fields of the other commands, and
 * --limit-rate reaching WorkArgs as raw text.
 */
#include "cli/arguments.h"

#include <gtest/gtest.h>

#include "errors/errors.h"

namespace vu::cli {
namespace {

// Reports a UsageError's text, or a help outcome, through ADD_FAILURE. Returning a default
// ParsedArgs keeps the calling test running, so a wrong argv shows up as failures instead of an
// exception thrown by std::get here.
ParsedArgs parsed(const std::vector<std::string>& argv) {
  auto outcome = parse_arguments(argv);
  if (auto* usage = std::get_if<UsageError>(&outcome)) ADD_FAILURE() << usage->text;
  if (std::holds_alternative<HelpRequest>(outcome)) ADD_FAILURE() << "help";
  return std::holds_alternative<ParsedArgs>(outcome) ? std::get<ParsedArgs>(outcome) : ParsedArgs{};
}

TEST(Arguments, GrammarErrorsGiveUsage) {
  // Each argv here must be refused as a grammar error: no command, an unknown command or option, a
  // missing file or required option, a value outside its allowed words or numeric form, a prefix
  // matching more than one option, an extra positional, and --home placed after the command.
  const std::vector<std::vector<std::string>> refused = {
      {},
      {"bogus"},
      {"enqueue", "--made-for-kids", "yes"},                // no file
      {"enqueue", "a.mp4"},                                 // no --made-for-kids
      {"enqueue", "a.mp4", "--made-for-kids", "maybe"},
      {"enqueue", "a.mp4", "--made-for-kids", "yes", "--synthetic-media", "1"},
      {"enqueue", "a.mp4", "--made-for-kids", "yes", "--stable-seconds", "soon"},
      {"enqueue", "a.mp4", "--made-for-kids", "yes", "--t", "x"},  // ambiguous prefix
      {"enqueue", "a.mp4", "b.mp4", "--made-for-kids", "yes"},
      {"serve", "--port", "http"},
      {"work", "--poll-seconds", "fast"},
      {"resolve", "abc"},  // no --video-id
      {"retry"},
      {"remote-status"},
      {"tasks", "--unknown"},
      {"tasks", "--home", "/x"},  // the global option goes before the command
  };
  for (const auto& argv : refused) {
    std::string joined;
    // The joined argv labels the failing case in the assertion message.
    for (const auto& a : argv) joined += a + " ";
    auto outcome = parse_arguments(argv);
    ASSERT_TRUE(std::holds_alternative<UsageError>(outcome)) << joined;
    const auto& text = std::get<UsageError>(outcome).text;
    // The text must hold both a usage summary and an error line.
    EXPECT_NE(text.find("Usage"), std::string::npos) << text;
    EXPECT_NE(text.find("error"), std::string::npos) << text;
  }
}

TEST(Arguments, HelpRequests) {
  // The long and short spellings, before any command and after one, all end in a HelpRequest
  // rather than a parse.
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{"--help"}, {"-h"}, {"enqueue", "--help"}, {"work", "-h"}}) {
    auto outcome = parse_arguments(argv);
    ASSERT_TRUE(std::holds_alternative<HelpRequest>(outcome));
  }
  const auto top = std::get<HelpRequest>(parse_arguments({"--help"})).text;
  // The phrases are matched as substrings of the top-level help, covering the title, the --home
  // description and every command's summary, so any change to that wording must be made here too.
  for (const char* text : {"YouTube Uplinker：默认私人上传、SQLite 队列、断点续传", "数据目录，默认 VU_HOME 或 ~/.video_uplinker",
                           "提交文件；重复内容+频道返回原任务", "启动本机 Web UI（默认 127.0.0.1:8765）",
                           "扫描监控目录并恢复归档，不启动视频上传", "发送一条测试提醒（macOS 横幅 / 已配置的 Telegram）",
                           "本地任务状态，安全 JSON", "处理到期任务；后台从不打开浏览器", "恢复授权/权限/网络问题后，保留会话继续",
                           "核验频道及 vu:任务标签后关联已存在视频", "查询 YouTube 处理/可见性状态"})
    EXPECT_NE(top.find(text), std::string::npos) << text;
  const auto enqueue = std::get<HelpRequest>(parse_arguments({"enqueue", "--help"})).text;
  // The enqueue help must describe the metadata file, both time options, the required audience
  // declaration and the synthetic-media disclosure.
  for (const char* text : {"可选 JSON 元数据（CLI 参数优先）", "含时区的 ISO8601 时间：此时间之前不开始上传",
                           "带时区的未来 ISO 8601 时间；该选项会安排将来公开", "必须明确声明儿童受众", "是否需要披露合成/改动内容"})
    EXPECT_NE(enqueue.find(text), std::string::npos) << text;
  const auto retry = std::get<HelpRequest>(parse_arguments({"retry", "--help"})).text;
  // The retry help must carry the warning for its confirmation option.
  EXPECT_NE(retry.find("人工已核对播放列表无此视频，允许再次插入（可能产生重复，须谨慎）"), std::string::npos);
}

TEST(Arguments, EnqueueValuesDefaultsAndPrefixes) {
  // Shows the name=value form. Options left unset keep their defaults: account main and
  // stable_seconds 5, with tags, channel_id and synthetic_media empty.
  auto args = parsed({"--home", "/data", "enqueue", "clip.mp4", "--made-for-kids=no"});
  EXPECT_EQ(args.home, "/data");
  auto e = std::get<EnqueueArgs>(args.command);
  EXPECT_EQ(e.file, "clip.mp4");
  EXPECT_EQ(e.account, "main");
  EXPECT_EQ(e.made_for_kids, "no");
  EXPECT_EQ(e.stable_seconds, 5);
  EXPECT_FALSE(e.tags);
  EXPECT_FALSE(e.channel_id);
  EXPECT_FALSE(e.synthetic_media);

  // Every option here is an unambiguous prefix (--ho, --made, --acc, --stable-s, --synth, --ti,
  // --not-b), and the file may come last. A repeated --tag builds a list in the given order and
  // keeps a value with a space whole.
  e = std::get<EnqueueArgs>(parsed({"--ho=/d", "enqueue", "--made", "yes", "--tag", "a", "--tag", "b c", "--acc",
                                    "alt", "--channel=UC1", "--stable-s", "0.5", "--synth", "yes", "--ti", "T",
                                    "--not-b", "2030-01-01T00:00Z", "clip.mp4"})
                                .command);
  EXPECT_EQ(e.made_for_kids, "yes");
  EXPECT_EQ(e.tags, (std::vector<std::string>{"a", "b c"}));
  EXPECT_EQ(e.account, "alt");
  EXPECT_EQ(e.channel_id, "UC1");
  EXPECT_EQ(e.stable_seconds, 0.5);
  EXPECT_EQ(e.synthetic_media, "yes");
  EXPECT_EQ(e.title, "T");
  EXPECT_EQ(e.not_before, "2030-01-01T00:00Z");
  // home stays empty when --home is not given.
  EXPECT_FALSE(parsed({"enqueue", "x", "--made-for-kids", "no"}).home);
}

TEST(Arguments, OtherCommands) {
  // The serve defaults are port 8765 with the browser allowed.
  auto serve = std::get<ServeArgs>(parsed({"serve"}).command);
  EXPECT_EQ(serve.port, 8765);
  EXPECT_FALSE(serve.no_browser);
  serve = std::get<ServeArgs>(parsed({"serve", "--port", "9000", "--no-b"}).command);
  EXPECT_EQ(serve.port, 9000);
  EXPECT_TRUE(serve.no_browser);

  auto work = std::get<WorkArgs>(parsed({"work"}).command);
  EXPECT_FALSE(work.loop);
  EXPECT_EQ(work.poll_seconds, 30);
  // --poll=0.5 is accepted at parse time. The 1–60 range is only enforced when the command runs,
  // as command_line_test shows.
  work = std::get<WorkArgs>(parsed({"work", "--loop", "--poll=0.5"}).command);
  EXPECT_TRUE(work.loop);
  EXPECT_EQ(work.poll_seconds, 0.5);

  // --confirm is a prefix of the option stored as confirm_playlist_absent.
  auto retry = std::get<RetryArgs>(parsed({"retry", "abc", "--confirm"}).command);
  EXPECT_EQ(retry.task_id, "abc");
  EXPECT_TRUE(retry.confirm_playlist_absent);
  auto resolve = std::get<ResolveArgs>(parsed({"resolve", "abc", "--video-id", "vid"}).command);
  EXPECT_EQ(resolve.task_id, "abc");
  EXPECT_EQ(resolve.video_id, "vid");
  EXPECT_EQ(std::get<RemoteStatusArgs>(parsed({"remote-status", "t1"}).command).task_id, "t1");
  EXPECT_TRUE(std::holds_alternative<ScanArgs>(parsed({"scan"}).command));
  EXPECT_TRUE(std::holds_alternative<NotifyTestArgs>(parsed({"notify-test"}).command));
  EXPECT_TRUE(std::holds_alternative<TasksArgs>(parsed({"tasks"}).command));
}

TEST(Arguments, RatesForLimitRate) {
  // Suffixes are binary multiples of either case. For example, 500K is 500 × 1024 = 512000 and 2M
  // is 2 × 1048576 = 2097152.
  const std::pair<const char*, long long> good[] = {
      {"1", 1}, {"500K", 512000}, {"500k", 512000}, {"2M", 2097152}, {"1G", 1073741824}, {"20m", 20971520}};
  for (const auto& [text, value] : good) EXPECT_EQ(parse_rate(text), value) << text;
  // Each of these throws InvalidInput: empty text, zero, a bare suffix, a negative or fractional
  // number, a multi-letter or unknown suffix, surrounding spaces, and a product too large for long
  // long.
  for (const char* text : {"", "0", "0K", "K", "-1", "1.5M", "2MB", "1T", " 1", "2M ", "99999999999999999999G"})
    EXPECT_THROW(parse_rate(text), errors::InvalidInput) << text;
  // The option reaches the parsed arguments as given.
  EXPECT_EQ(std::get<WorkArgs>(parsed({"work", "--limit-rate", "2M"}).command).limit_rate, "2M");
}

}  // namespace
}  // namespace vu::cli
