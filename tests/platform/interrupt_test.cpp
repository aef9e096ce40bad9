/*
 * Tests the process-wide interrupt flag. A SIGINT caught by the installed handler ends
 * interruptible_sleep with errors::Interrupted, and the flag can also be set, tested, checked and
 * cleared directly.
 */
#include "platform/interrupt.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "errors/errors.h"
#include "support/test_support.h"

namespace vu::platform {
namespace {

TEST(Interrupt, SigintEndsAnInterruptibleSleep) {
  // In a child, so that the handler and the flag stay out of the test runner.
  int status = testing::run_in_child([] {
    install_interrupt_handler();
    std::thread signaller([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ::kill(::getpid(), SIGINT);
    });
    int result = 1;
    try {
      interruptible_sleep(30);
    } catch (const errors::Interrupted&) {
      result = 42;
    }
    signaller.join();
    return result;
  });
  EXPECT_EQ(status, 42);
}

TEST(Interrupt, FlagIsCheckedAndCleared) {
  // Cleared first, since another test may have left the flag set.
  clear_interrupt();
  EXPECT_NO_THROW(check_interrupt());
  // Even a zero-length sleep checks the flag, as the throw after request_interrupt shows.
  EXPECT_NO_THROW(interruptible_sleep(0));
  request_interrupt();
  EXPECT_TRUE(interrupt_requested());
  EXPECT_THROW(check_interrupt(), errors::Interrupted);
  EXPECT_THROW(interruptible_sleep(0), errors::Interrupted);
  clear_interrupt();
  EXPECT_FALSE(interrupt_requested());
}

}  // namespace
}  // namespace vu::platform
