#pragma once
// Alerts for a person: a macOS notification banner, a Linux desktop
// notification (`notify-send`, when on the PATH and a desktop session is
// present) and an optional Telegram message, with repeats of the same alert
// suppressed for a period the caller chooses. VU_NOTIFY_MACOS=0 and
// VU_NOTIFY_DESKTOP=0 turn the first two off.
//
// Alerting is best effort: a channel that fails never stops the others and
// never changes a task; it only leaves a `notify_error` event holding the
// channel name and the kind of failure (never a message, address or token).
// Alert texts are composed by callers from fixed texts, titles, ids and
// aliases.
// Errors: `send` fails only when the task database cannot be read or written.
// Thread-safety: no mutable state beyond the `notified` table; one notifier
// may serve every thread of a process.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "net/http_client.h"
#include "platform/clock.h"
#include "platform/environment.h"
#include "store/task_store.h"

namespace vu::notify {

// A delivery channel: true when it delivered, false when it is not
// configured or not available; throws on a failed attempt.
using Channel = std::function<bool(const std::string& title, const std::string& body)>;
using Channels = std::vector<std::pair<std::string, Channel>>;

inline constexpr double kDefaultRepeatSeconds = 21600;

struct NotifierOptions {
  std::string osascript = "/usr/bin/osascript";
  std::string telegram_host = "api.telegram.org";
  std::chrono::milliseconds banner_timeout{10000};
};

class Notifier {
 public:
  // `transports`, when given, replaces the built-in channels (macos,
  // desktop, then telegram), in its own order.
  Notifier(std::filesystem::path home, const store::TaskStore& store, std::optional<Channels> transports = std::nullopt,
           const platform::Clock& clock = platform::system_clock(),
           const platform::Environment& env = platform::process_environment(), NotifierOptions options = {});

  // Delivers the alert unless `key` was delivered less than `every` seconds
  // ago; returns the names of the channels that delivered, in order.
  std::vector<std::string> send(const std::string& key, const std::string& title, const std::string& body,
                                double every = kDefaultRepeatSeconds) const;
  const Channels& channels() const noexcept { return channels_; }

  // The built-in channels.
  bool macos(const std::string& title, const std::string& body) const;
  bool desktop(const std::string& title, const std::string& body) const;
  bool telegram(const std::string& title, const std::string& body) const;

 private:
  std::filesystem::path home_;
  const store::TaskStore& store_;
  const platform::Clock& clock_;
  const platform::Environment& env_;
  NotifierOptions options_;
  net::HttpClient http_;
  Channels channels_;
};

}  // namespace vu::notify
