/*
 * Keeps one process-wide atomic flag, set by the SIGINT handler, by request_interrupt or by a
 * signal taken in wait_for_stop_signal, which check_interrupt turns into errors::Interrupted. A
 * server calls block_stop_signals before starting threads, then one thread loops on
 * wait_for_stop_signal. interruptible_sleep checks the flag between short sleeps.
 */
#include "platform/interrupt.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "errors/errors.h"

namespace vu::platform {

namespace {

std::atomic<bool> g_interrupted{false};
// The handler touches only this flag, so it must be lock-free to be usable from inside a signal
// handler.
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void on_sigint(int) { g_interrupted.store(true); }

}  // namespace

void install_interrupt_handler() {
  struct sigaction action {};
  action.sa_handler = on_sigint;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: blocking calls return EINTR
  sigaction(SIGINT, &action, nullptr);
}

namespace {

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void block_stop_signals() {
  const sigset_t set = stop_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int wait_for_stop_signal(int timeout_ms) {
  const sigset_t set = stop_signals();
  // Splits milliseconds into a timespec, e.g. 1500 becomes 1 second and 500000000 nanoseconds.
  timespec timeout{timeout_ms / 1000, static_cast<long>(timeout_ms % 1000) * 1000000L};
  const int taken = ::sigtimedwait(&set, nullptr, &timeout);
  // A time-out or an error makes sigtimedwait return -1, which the caller sees as 0.
  if (taken <= 0) return 0;
  request_interrupt();
  return taken;
}

bool interrupt_requested() noexcept { return g_interrupted.load(); }
void request_interrupt() noexcept { g_interrupted.store(true); }
void clear_interrupt() noexcept { g_interrupted.store(false); }

void check_interrupt() {
  if (interrupt_requested()) throw errors::Interrupted();
}

void interruptible_sleep(double seconds) {
  using namespace std::chrono;
  check_interrupt();
  // The negated comparison also returns at once for NaN, which plain seconds <= 0 would let
  // through.
  if (!(seconds > 0)) return;
  const auto deadline = steady_clock::now() + duration_cast<steady_clock::duration>(duration<double>(seconds));
  // A signal cannot wake a condition variable safely, so the wait polls the
  // flag at a pace a person cannot notice.
  while (true) {
    auto left = deadline - steady_clock::now();
    if (left <= steady_clock::duration::zero()) return;
    std::this_thread::sleep_for(std::min<steady_clock::duration>(left, milliseconds(50)));
    check_interrupt();
  }
}

}  // namespace vu::platform
