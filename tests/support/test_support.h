#pragma once
// Shared fixtures of the test suite: temporary directories, a clock tests
// drive by hand, files made in one call, and child processes.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "errors/errors.h"
#include "platform/clock.h"

namespace vu::testing {

namespace fs = std::filesystem;

// A fresh directory under the system's temporary folder, removed with
// everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

class FakeClock final : public platform::Clock {
 public:
  explicit FakeClock(double now) : now_(now) {}
  double now() const override { return now_; }
  void set(double now) { now_ = now; }
  void advance(double seconds) { now_ += seconds; }

 private:
  double now_;
};

// Writes `content` to `path` (created or truncated), with `mode`.
void write_file(const fs::path& path, const std::string& content, unsigned mode = 0644);
// A file of `size` bytes that occupies no disk blocks.
void make_sparse_file(const fs::path& path, long long size);
std::string read_file(const fs::path& path);
unsigned file_mode(const fs::path& path);

// Waits (up to 10 s) until some process or thread of this machine is blocked
// waiting for a flock(2) lock, as /proc/locks shows; true when one is.
bool wait_for_blocked_lock();

// What `f` throws, as "code: message" for the system's error family or
// "local: what" for a local failure; "" when it returns.
template <typename F>
std::string message_of(F f) {
  try {
    f();
  } catch (const errors::UplinkerError& e) {
    return std::string(e.code()) + ": " + e.message();
  } catch (const errors::LocalError& e) {
    return std::string("local: ") + e.what();
  }
  return "";
}

// The build directory holding the programs under test (ctest passes it in
// UPLINKER_BINARY_DIR), "." when run by hand from there.
std::string build_dir();

struct ProgramRun {
  int status;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Runs a program with exactly `env` as its environment and collects its
// output. `interrupt_after_ms` > 0 sends SIGINT after that delay;
// `close_stdout` starts it without a standard output; `started`, when
// given, is called with the process id as soon as it runs;
// `stderr_terminal` gives it a pseudo-terminal as standard error.
ProgramRun run_program(const std::string& path, const std::vector<std::string>& args,
                       const std::vector<std::string>& env, bool close_stdout = false, int interrupt_after_ms = 0,
                       const std::function<void(int)>& started = {}, bool stderr_terminal = false);

// A loopback TCP port that was free a moment ago (for a server started next).
int free_port();
// Starts a program in the background (output discarded); its process id. On
// Linux it is killed when the thread that started it ends, so a test that dies
// leaves nothing running.
int spawn_program(const std::string& path, const std::vector<std::string>& args, const std::vector<std::string>& env);

// Another process holding an exclusive flock(2) lock on `path` (created if
// missing) from construction until this object goes.
class LockedElsewhere {
 public:
  explicit LockedElsewhere(const fs::path& path);
  ~LockedElsewhere();
  LockedElsewhere(const LockedElsewhere&) = delete;
  LockedElsewhere& operator=(const LockedElsewhere&) = delete;

 private:
  int release_ = -1;
  int pid_ = -1;
};

// Runs `body` in a forked child and returns its exit status (or 128 plus
// the signal that ended it). The child never returns into the test.
int run_in_child(const std::function<int()>& body);

// Races `count` forked children: each runs `body` once all of them exist,
// and its result is what `body` returned, or nullopt when the child threw or
// did not exit cleanly. Results are in the children's order. No connection
// or lock of the caller should be open across the call.
std::vector<std::optional<std::string>> race_children(int count, const std::function<std::string()>& body);

}  // namespace vu::testing
