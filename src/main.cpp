// The `uplinker` program: the command line, or the web UI when started with
// no arguments (as the packaged desktop application is).

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "cli/command_line.h"
#include "platform/environment.h"
#include "platform/interrupt.h"

namespace {

// A desktop launcher may start the program without standard output or
// error; printing must still never fail, so missing streams go nowhere.
void ensure_standard_streams() {
  for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    if (::fcntl(fd, F_GETFD) != -1) continue;
    int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (sink >= 0 && sink != fd) {
      ::dup2(sink, fd);
      ::close(sink);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  ensure_standard_streams();
  ::signal(SIGPIPE, SIG_IGN);
  vu::platform::install_interrupt_handler();
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) args.push_back("serve");
  return vu::cli::run_command_line(args, {std::cout, std::cerr, vu::platform::process_environment(),
                                          ::isatty(STDERR_FILENO) == 1});
}
