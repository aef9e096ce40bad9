// Runs the fake Google server so that a person can try the program without
// a Google account. It prints the environment to use and writes a desktop
// OAuth client file into the data directory.
//
//   build/tools/fake_google [--chunk-delay-ms=N] DATA_DIR [STATE_DIR]
//
// `--chunk-delay-ms` answers every upload chunk N milliseconds late, as a
// slow line would.
//
// Then, in another shell, with the printed VU_CONNECT_TO and VU_CA_FILE:
//   VU_HOME=DATA_DIR build/youtube-auth login --no-browser
// and open the printed address with a browser that trusts the printed CA
// (or let tests/support's fake_browser follow it: BROWSER=build/tests/fake_browser).

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_google.h"

namespace {
volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }
}  // namespace

int main(int argc, char** argv) {
  int chunk_delay_ms = 0;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--chunk-delay-ms=", 0) == 0)
      chunk_delay_ms = std::atoi(arg.c_str() + 17);
    else
      args.push_back(arg);
  }
  if (args.empty()) {
    std::cerr << "usage: fake_google [--chunk-delay-ms=N] DATA_DIR [STATE_DIR]" << std::endl;
    return 2;
  }
  const std::filesystem::path home = args[0];
  const std::filesystem::path state = args.size() > 1 ? std::filesystem::path(args[1]) : home / "fake-google";
  std::filesystem::create_directories(state);
  vu::testing::FakeGoogle google(state);
  google.add_user("alice@example.com", {{"UCfakechannel0000000001", "Alice's Channel"}});
  google.write_client_secret(home);
  google.set_chunk_delay(std::chrono::milliseconds(chunk_delay_ms));
  google.start();
  std::cout << "export VU_HOME=" << std::filesystem::absolute(home).string() << "\n"
            << "export VU_CONNECT_TO=" << google.connect_to() << "\n"
            << "export VU_CA_FILE=" << std::filesystem::absolute(google.ca_file()).string() << std::endl;
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  return 0;
}
