#pragma once
// Several processes on one database, as a person runs them: a long-running
// process (`work --loop`, `serve`) keeps its connections while commands and
// the sqlite3 shell open and close the same file again and again.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "store/task_store.h"
#include "support/test_support.h"

namespace vu::store::testing_support {

// Forks a long-lived process that keeps a TaskStore of `home` and, `rounds`
// times, runs `again(home)` (what such a process does now and then: build
// another store or ledger) and then commits one "probe" event. While it
// runs, two other processes build stores and read in a loop, and the sqlite3
// shell reads the file. Afterwards every probe must be there and the file
// must pass the integrity check.
inline void expect_no_write_lost(const std::filesystem::path& home, int rounds,
                                 const std::function<void(const std::filesystem::path&)>& again) {
  namespace fs = std::filesystem;
  const std::string db = (home / "uplinker.sqlite3").string();
  const fs::path stop = home.parent_path() / "stop-readers";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    ::close(ready[0]);
    int status = 0;
    try {
      TaskStore store(home);
      char byte = 1;
      (void)!::write(ready[1], &byte, 1);
      for (int i = 0; i < rounds; ++i) {
        again(home);
        store.event("probe", std::nullopt, {{"round", i}});
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "long-running process: %s\n", e.what());
      status = 3;
    }
    ::_exit(status);
  }
  ::close(ready[1]);
  char byte = 0;
  const bool started = ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  if (!started) {
    ::waitpid(writer, nullptr, 0);
    FAIL() << "the long-running process did not start";
  }

  pid_t readers[2];
  for (pid_t& reader : readers) {
    reader = ::fork();
    if (reader == 0) {
      int status = 0;
      try {
        while (!fs::exists(stop)) TaskStore(home).events(1);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "reader: %s\n", e.what());
        status = 3;
      }
      ::_exit(status);
    }
  }
  // The shell waits for locks as the programs do, so a busy moment is no
  // failure; a hung writer is ended after two minutes.
  const auto shell = [&](const std::string& sql) {
    return vu::testing::run_program("/usr/bin/sqlite3", {"-cmd", ".timeout 30000", db, sql}, {});
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  int shell_runs = 0, writer_status = 0;
  while (::waitpid(writer, &writer_status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(writer, SIGKILL);
      ::waitpid(writer, &writer_status, 0);
      ADD_FAILURE() << "the long-running process hung";
      break;
    }
    const auto read = shell("SELECT count(*) FROM events");
    EXPECT_EQ(read.status, 0) << read.err;
    ++shell_runs;
  }
  vu::testing::write_file(stop, "");
  for (pid_t reader : readers) {
    int status = 0;
    ::waitpid(reader, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a reader failed";
  }
  EXPECT_TRUE(WIFEXITED(writer_status) && WEXITSTATUS(writer_status) == 0) << "the long-running process failed";
  EXPECT_GT(shell_runs, 0);

  const auto check = shell("PRAGMA integrity_check");
  EXPECT_EQ(check.out, "ok\n") << check.err;
  const auto probes = shell("SELECT count(*) FROM events WHERE kind = 'probe'");
  EXPECT_EQ(probes.out, std::to_string(rounds) + "\n") << probes.err;
}

}  // namespace vu::store::testing_support
