/*
 * Sends an alert through an ordered list of channels and records in the `notified` table when each
 * key was last delivered. send skips a key still inside its repeat window, then calls every
 * channel. A thrown failure becomes a notify_error event, while Ctrl-C is passed on. The built-in
 * channels run osascript or notify-send, or post to the Telegram Bot API with the class's
 * HttpClient, using settings from notify.json.
 */
#include "notify/notifier.h"

#include <sys/stat.h>

#include <cerrno>

#include "errors/error_kind.h"
#include "files/private_files.h"
#include "platform/process.h"

namespace vu::notify {

using text::Json;

namespace {

// Bot tokens are "<digits>:<letters, digits, _ and ->". Anything else could
// change the request path, so it is refused rather than sent.
bool plausible_token(const std::string& token) {
  // Allows 1 to 256 characters from letters, digits, ':', '_' and '-', so '/', '?', '#' and '%'
  // never reach the URL built from the token.
  if (token.empty() || token.size() > 256) return false;
  for (char c : token) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ':' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

class ChannelMisconfigured : public errors::LocalError {
 public:
  using errors::LocalError::LocalError;
};

// The banner tool ended with a status other than 0.
class ToolFailed : public errors::LocalError {
 public:
  using errors::LocalError::LocalError;
  // This kind name is what send records as exception_type when the tool fails.
  std::string_view kind() const noexcept override { return "CalledProcessError"; }
};

}  // namespace

Notifier::Notifier(std::filesystem::path home, const store::TaskStore& store, std::optional<Channels> transports,
                   const platform::Clock& clock, const platform::Environment& env, NotifierOptions options)
    : home_(std::move(home)), store_(store), clock_(clock), env_(env), options_(std::move(options)), http_(env) {
  if (transports) {
    channels_ = std::move(*transports);
  } else {
    // These lambdas keep `this`. The HttpClient member has deleted copying, so a Notifier can be
    // neither copied nor moved, and the pointer stays valid.
    channels_ = {{"macos", [this](const std::string& t, const std::string& b) { return macos(t, b); }},
                 {"desktop", [this](const std::string& t, const std::string& b) { return desktop(t, b); }},
                 {"telegram", [this](const std::string& t, const std::string& b) { return telegram(t, b); }}};
  }
}

std::vector<std::string> Notifier::send(const std::string& key, const std::string& title, const std::string& body,
                                        double every) const {
  const double now = clock_.now();
  const Json last = store_.transact(
      [&](store::Connection& db) { return db.query_one("SELECT at FROM notified WHERE key=?", {key}); });
  // With every = 21600, a key delivered at 1000 is skipped at 20000 (19000 < 21600) and sent again
  // at 22600 or later.
  if (last.is_object() && now - last["at"].get<double>() < every) return {};

  std::vector<std::string> delivered;
  for (const auto& [name, channel] : channels_) {
    try {
      if (channel(title, body)) delivered.push_back(name);
    } catch (const errors::Interrupted&) {
      throw;  // Ctrl-C is no delivery failure
    } catch (const std::exception& failure) {
      store_.event("notify_error", std::nullopt, {{"channel", name}, {"exception_type", errors::kind_name(failure)}});
    }
  }
  // Nothing is stored when no channel delivered, so the next call for that key tries again at
  // once. The stored time is the one read before delivery.
  if (!delivered.empty())
    store_.transact([&](store::Connection& db) {
      db.execute("INSERT OR REPLACE INTO notified(key,at) VALUES(?,?)", {key, now});
    });
  return delivered;
}

bool Notifier::macos(const std::string& title, const std::string& body) const {
  // Only the exact value "0" turns the banner off. A missing osascript counts as unavailable, not
  // as a failure.
  if (env_.get("VU_NOTIFY_MACOS") == std::optional<std::string>("0")) return false;
  struct stat info {};
  if (::stat(options_.osascript.c_str(), &info) != 0) return false;
  // The texts are arguments of the script, never part of it.
  const int status = platform::run_process(
      options_.osascript,
      {"-e", "on run argv", "-e", "display notification (item 1 of argv) with title (item 2 of argv)", "-e", "end run",
       body, title},
      options_.banner_timeout);
  if (status != 0) throw ToolFailed("banner tool exit status " + std::to_string(status));
  return true;
}

bool Notifier::desktop(const std::string& title, const std::string& body) const {
  if (env_.get("VU_NOTIFY_DESKTOP") == std::optional<std::string>("0")) return false;
  const auto present = [&](const char* name) {
    const auto value = env_.get(name);
    return value && !value->empty();
  };
  // Without a session bus or a display there is nobody to show it to.
  if (!present("DBUS_SESSION_BUS_ADDRESS") && !present("DISPLAY") && !present("WAYLAND_DISPLAY")) return false;
  const auto program = platform::find_program("notify-send", env_);
  if (!program) return false;
  // The texts follow "--", so a title that begins with "-" is never read as
  // an option.
  const int status =
      platform::run_process(*program, {"--app-name=YouTube Uplinker", "--", title, body}, options_.banner_timeout);
  if (status != 0) throw ToolFailed("desktop notification tool exit status " + std::to_string(status));
  return true;
}

bool Notifier::telegram(const std::string& title, const std::string& body) const {
  Json settings;
  try {
    // A missing or unreadable file means Telegram is not configured. A readable file that is not a
    // JSON object throws instead, and so becomes a notify_error event.
    settings = files::read_json(home_ / "notify.json");
  } catch (const std::system_error&) {
    return false;  // missing, unreadable or a link
  } catch (const text::JsonDecodeError&) {
    return false;
  }
  if (!settings.is_object()) throw errors::LocalError("notify.json is not an object");
  const auto it = settings.find("telegram");
  if (it == settings.end() || !it->is_object()) return false;
  const Json& telegram = *it;
  const Json token = telegram.value("bot_token", Json(nullptr));
  const Json chat = telegram.value("chat_id", Json(nullptr));
  if (!token.is_string() || token.get<std::string>().empty()) return false;
  std::string chat_id;
  // chat_id may be a string or a nonzero integer; an integer is written as decimal text, so
  // -100123 becomes "-100123". An empty string or 0 leaves the channel unconfigured.
  if (chat.is_string()) chat_id = chat.get<std::string>();
  else if (chat.is_number_integer() && chat != 0) chat_id = chat.dump();
  if (chat_id.empty()) return false;
  // Checked only once the settings are complete, so incomplete settings return false while a
  // malformed token throws.
  if (!plausible_token(token.get<std::string>())) throw ChannelMisconfigured("bot token has an unexpected form");

  const auto url = net::ParsedUrl::parse("https://" + options_.telegram_host + "/bot" + token.get<std::string>() +
                                         "/sendMessage");
  if (!url) throw ChannelMisconfigured("cannot form the Bot API address");
  net::HttpRequest request;
  request.method = "POST";
  request.url = *url;
  request.headers = {{"Content-Type", "application/json"}};
  request.body = text::to_stored_text({{"chat_id", chat_id}, {"text", title + "\n" + body}});
  request.connect_timeout = std::chrono::seconds(5);
  request.stall_timeout = std::chrono::seconds(15);
  request.total_timeout = std::chrono::seconds(20);
  // Any status other than 200 returns false and leaves no event. A transport failure throws and is
  // recorded by send.
  return http_.send(request).status == 200;
}

}  // namespace vu::notify
