/*
 * Implements the shared test helpers with POSIX calls: temporary directories that clear themselves
 * away, small file helpers, and several fork-based tools. run_program and spawn_program build
 * their execve vectors through CommandLine before forking, so the child only rewires descriptors
 * and calls execve. LockedElsewhere and race_children talk to their children through pipes: a byte
 * written means "ready" or "go", and closing a pipe is the signal to finish. run_in_child,
 * run_program and race_children all reap their children and read an ending by signal as 128 plus
 * the signal number.
 */
#include "support/test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace vu::testing {

// mkdtemp rewrites the trailing XXXXXX in place through data(), so after success the same string
// names the created directory.
TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "uplinker-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests make read-only files and folders; open them up so that they can go.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // Symlinks are skipped so that the change never reaches a target outside the directory; errors
    // stay in ec and are never thrown from the destructor.
    if (!it->is_symlink()) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  // A failure here leaves the directory behind rather than throwing.
  fs::remove_all(path_, ec);
}

void write_file(const fs::path& path, const std::string& content, unsigned mode) {
  {
    // The inner block closes the stream before chmod, so a read-only mode such as 0444 is applied
    // only after the content is written.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path.string());
    out << content;
  }
  ::chmod(path.c_str(), mode);
}

void make_sparse_file(const fs::path& path, long long size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // ftruncate extends the new empty file to `size` without writing, leaving one hole; a 5 GiB file
  // costs no disk blocks.
  if (fd < 0 || ::ftruncate(fd, size) != 0) throw std::system_error(errno, std::generic_category(), "sparse file");
  ::close(fd);
}

std::string read_file(const fs::path& path) {
  // A missing file gives an empty string: the unopened stream yields no characters to copy.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

unsigned file_mode(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) throw std::system_error(errno, std::generic_category(), "lstat");
  // lstat describes a symlink itself; the 07777 mask keeps the permission, setuid, setgid and
  // sticky bits and drops the type, so a plain 0644 file gives 0644, not 0100644.
  return info.st_mode & 07777;
}

// Checks /proc/locks every 10 ms, 1000 times. A waiting request appears there on a line marked
// "->", so such a line of type FLOCK means some flock caller is blocked.
bool wait_for_blocked_lock() {
  for (int i = 0; i < 1000; ++i) {
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line))
      if (line.find("->") != std::string::npos && line.find("FLOCK") != std::string::npos) return true;
    ::usleep(10 * 1000);
  }
  return false;
}

std::string build_dir() {
  const char* dir = std::getenv("UPLINKER_BINARY_DIR");
  return dir ? dir : ".";
}

namespace {

// The argument and environment vectors of execve, owning their texts.
struct CommandLine {
  // argv[0] is the path itself, then the arguments; argv and envp point into texts and
  // environment, which never change after this, and each pointer list ends with the nullptr execve
  // requires.
  CommandLine(const std::string& path, const std::vector<std::string>& args, const std::vector<std::string>& env)
      : texts{path}, environment(env) {
    texts.insert(texts.end(), args.begin(), args.end());
    for (auto& a : texts) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  std::vector<std::string> texts, environment;
  std::vector<char*> argv, envp;
};

}  // namespace

ProgramRun run_program(const std::string& path, const std::vector<std::string>& args,
                       const std::vector<std::string>& env, bool close_stdout, int interrupt_after_ms,
                       const std::function<void(int)>& started, bool stderr_terminal) {
  int out_pipe[2], err_pipe[2];
  if (::pipe(out_pipe) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  // With stderr_terminal, openpty gives the master as the read end and the slave as the child's
  // stderr, so the loop below reads both cases alike.
  if (stderr_terminal ? ::openpty(&err_pipe[0], &err_pipe[1], nullptr, nullptr, nullptr) != 0 : ::pipe(err_pipe) != 0)
    throw std::system_error(errno, std::generic_category(), "stderr");
  // Built before fork so the child has nothing to allocate before execve.
  CommandLine command(path, args, env);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
  // In the child, an execve failure becomes exit status 127; _exit skips the test process's atexit
  // handlers and buffered streams copied by fork.
  if (pid == 0) {
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    // Closing after dup2 leaves descriptor 1 closed, so the program runs with no standard output.
    if (close_stdout) ::close(1);
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) ::close(fd);
    ::execve(path.c_str(), command.argv.data(), command.envp.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // Called after fork, so the program may already be running, or finished, by then.
  if (started) started(pid);
  if (interrupt_after_ms > 0) {
    ::usleep(static_cast<useconds_t>(interrupt_after_ms) * 1000);
    ::kill(pid, SIGINT);
  }
  // Both outputs are read as they come, so neither can fill up and stall
  // the program; a terminal whose other side closed reads as an error.
  ProgramRun run{0, {}, {}};
  std::string* texts[2] = {&run.out, &run.err};
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  // `open` counts streams not yet ended; an ended stream gets fd -1, which poll ignores.
  for (int open = 2; open > 0;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "poll");
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      // Zero, or any error but EINTR, retires that stream.
      if (n > 0) {
        texts[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  // The child is reaped only after both streams have ended.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Exit 3 gives 3; a death by SIGINT gives 128 + 2 = 130.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

// Binding port 0 lets the kernel pick a free port, read back by getsockname; closing the socket
// frees it for the next server, though another process could take it first.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0;
  ::close(fd);
  if (!ok) throw std::runtime_error("no free loopback port");
  return ntohs(address.sin_port);
}

int spawn_program(const std::string& path, const std::vector<std::string>& args, const std::vector<std::string>& env) {
  CommandLine command(path, args, env);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
  if (pid == 0) {
#ifdef __linux__
    // A test or campaign that dies never leaves a server running.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
    const int sink = ::open("/dev/null", O_WRONLY);
    ::dup2(sink, 1);
    ::dup2(sink, 2);
    ::execve(path.c_str(), command.argv.data(), command.envp.data());
    ::_exit(127);
  }
  // The child is not waited for here; the caller owns this process id.
  return pid;
}

LockedElsewhere::LockedElsewhere(const fs::path& path) {
  // `ready` carries one byte from the holder, 1 when it holds the lock and 0 when open or flock
  // failed; `release` is never written, and its end of file tells the holder to exit.
  int ready[2], release[2];
  if (::pipe(ready) != 0 || ::pipe(release) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
  if (pid == 0) {
    ::close(ready[0]);
    ::close(release[1]);  // else the read below would never see the end
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // LOCK_EX blocks while someone else holds the lock, so the constructor waits on `ready` until
    // it is granted.
    char byte = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 1 : 0;
    (void)!::write(ready[1], &byte, 1);
    (void)!::read(release[0], &byte, 1);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char byte = 0;
  // A read of nothing, as when the holder died, also counts as not held.
  const bool held = ::read(ready[0], &byte, 1) == 1 && byte == 1;
  ::close(ready[0]);
  // Closing `release` lets the holder exit, and it is reaped before the throw.
  if (!held) {
    ::close(release[1]);
    ::waitpid(pid, nullptr, 0);
    throw std::runtime_error("the other process could not lock " + path.string());
  }
  pid_ = pid;
  release_ = release[1];
}

LockedElsewhere::~LockedElsewhere() {
  ::close(release_);  // the holder's read returns and it exits
  ::waitpid(pid_, nullptr, 0);
}

int run_in_child(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
  // An exception becomes status 98. Only the low 8 bits of body's result survive: 300 arrives as
  // 44.
  if (pid == 0) {
    int status = 99;
    try {
      status = body();
    } catch (...) {
      status = 98;
    }
    ::_exit(status);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "waitpid");
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

std::vector<std::optional<std::string>> race_children(int count, const std::function<std::string()>& body) {
  // One gate pipe starts every child: each blocks reading one byte, and the parent writes `count`
  // bytes only after the last fork.
  int gate[2];
  if (::pipe(gate) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  struct Child {
    pid_t pid;
    int result_fd;
  };
  std::vector<Child> children;
  for (int i = 0; i < count; ++i) {
    int result[2];
    if (::pipe(result) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    const pid_t pid = ::fork();
    if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
    if (pid == 0) {
      ::close(result[0]);
      char byte;
      (void)!::read(gate[0], &byte, 1);  // wait until every child exists
      try {
        const std::string answer = body();
        std::size_t sent = 0;
        while (sent < answer.size()) {
          const ssize_t n = ::write(result[1], answer.data() + sent, answer.size() - sent);
          // 97 marks a failed write of the answer; like 98, it ends as nullopt.
          if (n <= 0) ::_exit(97);
          sent += static_cast<std::size_t>(n);
        }
        ::_exit(0);
      } catch (...) {
        ::_exit(98);
      }
    }
    ::close(result[1]);
    children.push_back({pid, result[0]});
  }
  const std::string go(static_cast<std::size_t>(count), 'x');
  (void)!::write(gate[1], go.data(), go.size());
  std::vector<std::optional<std::string>> results;
  for (const Child& child : children) {
    std::string answer;
    char buffer[4096];
    ssize_t n;
    // Answers are read child by child until end of file; a later child with an answer larger than
    // the pipe buffer waits in write until its turn.
    while ((n = ::read(child.result_fd, buffer, sizeof buffer)) != 0) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      answer.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(child.result_fd);
    int status = 0;
    while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Only exit status 0 keeps the answer; whatever a failed child wrote is dropped.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      results.emplace_back(std::move(answer));
    } else {
      results.emplace_back(std::nullopt);
    }
  }
  ::close(gate[0]);
  ::close(gate[1]);
  return results;
}

}  // namespace vu::testing
