/*
 * Tests run_process, which runs an executable with a list of arguments and a time-out and returns
 * its exit status.
 */
#include "platform/process.h"

#include <gtest/gtest.h>

#include <chrono>

#include "support/test_support.h"

namespace vu::platform {
namespace {

TEST(RunProcess, ArgumentsStatusesAndTimeOut) {
  testing::TempDir tmp;
  const auto script = tmp / "tool";
  // The script exits 3 unless its first argument is exactly the literal 'a b;$(x)', so a run that
  // split or shell-expanded the argument shows up as status 3.
  testing::write_file(script,
                      "#!/bin/sh\n"
                      "[ \"$1\" = 'a b;$(x)' ] || exit 3\n"
                      "yes | head -c 200000\n"  // more output than a pipe holds: it must be drained
                      "[ \"$2\" = sleep ] && sleep 30\n"
                      "exit \"$2\"\n",
                      0755);
  // The second argument becomes the exit status, so "0" and "7" come back unchanged.
  EXPECT_EQ(run_process(script.string(), {"a b;$(x)", "0"}, std::chrono::seconds(10)), 0);
  EXPECT_EQ(run_process(script.string(), {"a b;$(x)", "7"}, std::chrono::seconds(10)), 7);
  EXPECT_EQ(run_process(script.string(), {"other", "0"}, std::chrono::seconds(10)), 3);

  const auto started = std::chrono::steady_clock::now();
  // With "sleep" the script would sleep 30 s. The 300 ms limit must end it with ProcessTimeout,
  // and the check below shows it was killed rather than waited for.
  EXPECT_THROW(run_process(script.string(), {"a b;$(x)", "sleep"}, std::chrono::milliseconds(300)), ProcessTimeout);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));  // killed, not waited for

  // An executable that does not exist is a std::system_error, not an exit status.
  EXPECT_THROW(run_process((tmp / "missing").string(), {}, std::chrono::seconds(1)), std::system_error);
}

}  // namespace
}  // namespace vu::platform
