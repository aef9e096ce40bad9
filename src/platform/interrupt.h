#pragma once
// Interruption by the user (Ctrl-C).
//
// The command line installs a SIGINT handler that only sets a flag; it is
// installed without SA_RESTART so that a blocking system call returns EINTR.
// Long operations (waits, copies, hashing, sleeps) call `check_interrupt()`,
// which throws `errors::Interrupted` once the flag is set; the command line
// turns that into the "stopped" document and exit status 130.
// Thread-safety: the flag is a lock-free atomic, safe from any thread and
// from the signal handler.

namespace vu::platform {

// Installs the SIGINT handler. Idempotent.
void install_interrupt_handler();
// For a long-running server: blocks SIGINT and SIGTERM in the calling
// thread and in every thread it starts afterwards, so that no blocking call
// of a server thread is cut short; one thread then takes them with
// `wait_for_stop_signal`. Call before starting any thread.
void block_stop_signals();
// Waits up to `timeout_ms` for SIGINT or SIGTERM; returns the signal (and
// sets the interrupt flag) or 0 after the time-out.
int wait_for_stop_signal(int timeout_ms);
// True once SIGINT was received (or `request_interrupt` was called).
bool interrupt_requested() noexcept;
// Sets the flag, as SIGINT does.
void request_interrupt() noexcept;
// Clears the flag (tests).
void clear_interrupt() noexcept;
// Throws errors::Interrupted when the flag is set.
void check_interrupt();
// Sleeps `seconds`, waking early to throw errors::Interrupted when the flag
// gets set. Non-positive durations return at once (after the check).
void interruptible_sleep(double seconds);

}  // namespace vu::platform
