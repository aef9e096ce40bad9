#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace vu::platform {

ProcessTimeout::ProcessTimeout(std::source_location where)
    : std::runtime_error("process timed out"), Traced(where) {}

namespace {

int status_of(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw); }

}  // namespace

int run_process(const std::string& program, const std::vector<std::string>& arguments,
                std::chrono::milliseconds timeout) {
  int output[2];
  if (::pipe2(output, O_CLOEXEC) != 0) errors::throw_errno("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDERR_FILENO);

  std::vector<char*> argv;
  std::string program_copy = program;
  argv.push_back(program_copy.data());
  std::vector<std::string> copies = arguments;
  for (auto& argument : copies) argv.push_back(argument.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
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
      const pid_t done = ::waitpid(pid, &raw, WNOHANG);
      if (done == pid) break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
      }
      ::close(output[0]);
      throw ProcessTimeout();
    }
    if (open) {
      pollfd fd{output[0], POLLIN, 0};
      const int ready = ::poll(&fd, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
      if (ready > 0) {
        const ssize_t n = ::read(output[0], buffer, sizeof buffer);
        if (n == 0 || (n < 0 && errno != EINTR)) open = false;
      }
    } else {
      ::usleep(10 * 1000);
    }
  }
  ::close(output[0]);
  return status_of(raw);
}

}  // namespace vu::platform
