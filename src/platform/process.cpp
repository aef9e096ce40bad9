/*
 * Runs a helper with posix_spawn, with stdin and stderr on /dev/null and stdout on a pipe, then
 * drains the pipe and reaps the child in one loop bounded by a deadline, killing and reaping it
 * when time runs out. run_process discards the output and run_process_output keeps up to
 * kMaxOutput bytes; both return the status from status_of. find_program resolves a bare name
 * against PATH.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

extern char** environ;

namespace vu::platform {

ProcessTimeout::ProcessTimeout(errors::SourceLocation where)
    : std::runtime_error("process timed out"), Traced(where) {}

namespace {

// A normal exit gives its code; a death by signal gives 128 plus the signal, e.g. SIGKILL (9)
// gives 137.
int status_of(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw); }

}  // namespace

namespace {

constexpr std::size_t kMaxOutput = 1 << 20;

int spawn_and_wait(const std::string& program, const std::vector<std::string>& arguments,
                   std::chrono::milliseconds timeout, std::string* kept) {
  int output[2];
  // O_CLOEXEC keeps both pipe ends out of the child except the write end dup2'd onto its stdout.
  if (::pipe2(output, O_CLOEXEC) != 0) errors::throw_errno("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

  std::vector<char*> argv;
  // argv needs mutable char pointers, so the name and arguments are copied and must outlive the
  // spawn call.
  std::string program_copy = program;
  argv.push_back(program_copy.data());
  std::vector<std::string> copies = arguments;
  for (auto& argument : copies) argv.push_back(argument.data());
  argv.push_back(nullptr);

  // The child starts with no blocked signals and the default action for
  // the ones this program blocks or ignores (a server blocks SIGINT and
  // SIGTERM; SIGPIPE is ignored), so a browser or chooser can be stopped.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int signal : {SIGINT, SIGTERM, SIGPIPE}) sigaddset(&defaults, signal);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = 0;
  // posix_spawn does no PATH search: a name without a slash is taken relative to the current
  // directory.
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(output[1]);
  if (spawned != 0) {
    ::close(output[0]);
    throw errors::OsError(spawned, "posix_spawn");
  }

  // Drain the output (so the child never blocks on a full pipe) until it
  // closes, then reap; kill when the time is up.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buffer[4096];
  bool open = true;
  int raw = 0;
  while (true) {
    if (!open) {
      // Only after end-of-file does the loop look for the exit, without blocking; output can close
      // before the child ends.
      const pid_t done = ::waitpid(pid, &raw, WNOHANG);
      if (done == pid) break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      // The killed child is reaped, retrying on EINTR, so no zombie remains when ProcessTimeout is
      // thrown.
      while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
      }
      ::close(output[0]);
      throw ProcessTimeout();
    }
    if (open) {
      pollfd fd{output[0], POLLIN, 0};
      // Waits at most 100 ms per poll so the deadline is rechecked often.
      const int ready = ::poll(&fd, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
      if (ready > 0) {
        const ssize_t n = ::read(output[0], buffer, sizeof buffer);
        // End-of-file or a real read error ends draining; EINTR just leads to another poll.
        if (n == 0 || (n < 0 && errno != EINTR)) open = false;
        // Output past the cap is still read and dropped so the child never blocks on a full pipe.
        if (n > 0 && kept && kept->size() < kMaxOutput)
          kept->append(buffer, std::min<std::size_t>(static_cast<std::size_t>(n), kMaxOutput - kept->size()));
      }
    } else {
      ::usleep(10 * 1000);
    }
  }
  ::close(output[0]);
  return status_of(raw);
}

}  // namespace

int run_process(const std::string& program, const std::vector<std::string>& arguments,
                std::chrono::milliseconds timeout) {
  return spawn_and_wait(program, arguments, timeout, nullptr);
}

ProcessOutput run_process_output(const std::string& program, const std::vector<std::string>& arguments,
                                 std::chrono::milliseconds timeout) {
  ProcessOutput result{0, {}};
  result.status = spawn_and_wait(program, arguments, timeout, &result.out);
  return result;
}

std::optional<std::string> find_program(const std::string& name, const Environment& env) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) return name;
  // PATH entries are tried in order; empty ones, as in "a::b", are skipped, and the first regular
  // file that is executable wins.
  const std::string path = env.get("PATH").value_or("/usr/bin:/bin");
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto end = path.find(':', start);
    const std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!dir.empty()) {
      const std::string candidate = dir + "/" + name;
      struct stat info {};
      if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace vu::platform
