/*
 * Implements youtube-auth: CLI11 parses the action and options, then one Accounts object built for
 * the data directory runs login, status or logout, and the result is printed as command-line JSON.
 * Each failure kind maps to its own output and exit code; system_error is caught before the
 * general std::exception handler because it derives from std::exception.
 */
#include "auth/account_command.h"

#include <CLI/CLI.hpp>

#include "auth/accounts.h"
#include "errors/error_kind.h"
#include "errors/errors.h"

namespace vu::auth {

using text::Json;

namespace {

int print_error(std::ostream& out, const std::string& code, const std::string& message) {
  Json doc = Json::object();
  doc["error"] = code;
  doc["message"] = message;
  out << text::to_stored_text(doc) << std::endl;
  return 2;
}

}  // namespace

int run_account_command(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err,
                        const platform::Environment& env) {
  CLI::App app{"YouTube 桌面 OAuth；仅 login 允许打开浏览器", "youtube-auth"};
  app.formatter(std::make_shared<CLI::Formatter>());
  std::string action, account = "main", channel_id;
  bool no_browser = false;
  // Any action other than these three fails parsing and exits 2.
  app.add_option("action", action)->required()->check(CLI::IsMember({"login", "status", "logout"}));
  app.add_option("--account", account)->capture_default_str();
  app.add_option("--channel-id", channel_id, "首次登录建议填写 UC…，之后不可静默换绑");
  app.add_flag("--no-browser", no_browser, "手动复制授权链接；仍需要本机回环回调");
  // CLI11's parse of a vector reads arguments from its back, so they are reversed to keep their
  // order.
  std::vector<std::string> reversed(argv.rbegin(), argv.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    out << app.help();
    return 0;
  } catch (const CLI::ParseError& e) {
    err << CLI::Formatter().make_usage(&app, "youtube-auth") << "youtube-auth: error: " << e.what() << std::endl;
    return 2;
  }

  try {
    net::HttpClient http(env);
    Accounts accounts(app_dir(env), http, platform::system_clock(), env);
    Json result;
    if (action == "login") {
      // The channel id is passed whenever the option appears, even with an empty value; login
      // opens a browser unless --no-browser was given.
      result = accounts.login(account, app.count("--channel-id") ? std::optional<std::string>(channel_id) : std::nullopt,
                              !no_browser);
    } else if (action == "status") {
      result = accounts.status(account);
    } else {
      result = accounts.logout(account);
    }
    out << text::to_cli_text(result) << std::endl;
    return 0;
  } catch (const errors::UplinkerError& e) {
    return print_error(out, std::string(e.code()), e.message());
  } catch (const AliasError& e) {
    return print_error(out, "invalid_input", e.what());
  } catch (const std::system_error&) {
    return print_error(out, "local_error", "无法读取私密文件或创建本机 OAuth 回调，请检查路径与权限");
  } catch (const errors::Interrupted&) {
    err << "youtube-auth: stopped" << std::endl;
    return 130;
  } catch (const std::exception& e) {
    // Only the exception's kind name is printed, not its message.
    err << "youtube-auth: unexpected failure " << errors::kind_name(e) << std::endl;
    return 1;
  }
}

}  // namespace vu::auth
