// The `youtube-auth` program: authorise, check or log out an account alias.

#include <signal.h>

#include <iostream>
#include <string>
#include <vector>

#include "auth/account_command.h"
#include "platform/interrupt.h"

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  vu::platform::install_interrupt_handler();
  return vu::auth::run_account_command(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
