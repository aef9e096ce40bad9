/*
 * Starts a browser on a URL without waiting for it. The program comes from BROWSER or the platform
 * opener and is checked for execute permission on the calling thread; it then runs on a detached
 * thread with a ten-minute limit.
 */
#include "platform/browser.h"

#include <chrono>
#include <thread>
#include <vector>

#include <unistd.h>

#include "platform/process.h"

namespace vu::platform {

namespace {

std::vector<std::string> split_words(const std::string& command) {
  std::vector<std::string> words;
  std::string current;
  for (char c : command) {
    if (c == ' ' || c == '\t') {
      if (!current.empty()) words.push_back(current), current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) words.push_back(current);
  return words;
}

}  // namespace

void open_in_browser(const std::string& url, const Environment& env) {
  std::vector<std::string> words;
  if (auto browser = env.get("BROWSER"); browser && !browser->empty())
    words = split_words(browser->substr(0, browser->find(':')));
  if (words.empty()) {
#ifdef __APPLE__
    words = {"/usr/bin/open"};
#else
    words = {"xdg-open"};
#endif
  }
  std::string program = words.front();
  std::vector<std::string> arguments(words.begin() + 1, words.end());
  bool placed = false;
  for (auto& argument : arguments)
    if (argument == "%s") argument = url, placed = true;
  if (!placed) arguments.push_back(url);
  // posix_spawn takes a path: look the program up on PATH ourselves.
  if (auto found = find_program(program, env)) program = *found;
  // Fails here, where the caller sees it; errors after the start are swallowed by the thread.
  if (::access(program.c_str(), X_OK) != 0) errors::throw_errno("browser");
  std::thread([program, arguments] {
    try {
      run_process(program, arguments, std::chrono::minutes(10));
    } catch (...) {
      // Best effort: the address is printed for the user as well.
    }
  }).detach();
}

}  // namespace vu::platform
