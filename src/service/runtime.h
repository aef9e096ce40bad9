#pragma once
// The background supervisor of the web process: one thread that keeps the
// watch folders and the queue moving while automation is switched on, and
// keeps storage, remote processing status and history up to date whatever
// the switch says.
//
// Loop, until `close`: a tick when automation is on; storage maintenance
// every `storage_every` seconds; the remote poll and history maintenance
// every `maintenance_every` seconds (both timers start at 0, so they run in
// the first iteration); then a wait of `wait` seconds that `close` cuts
// short. A failure of one step skips the rest of the iteration and leaves
// its timer due, so it is retried on the next iteration. A tick scans the
// watch folders, runs one worker pass when automation is on (stopping
// between tasks once automation goes off or `close` is called) and archives
// finished intakes.
//
// Health (`busy`, `last_tick`, `last_error`) is what the web state shows:
// `last_error` is the kind name of the latest failure and is cleared only
// by a complete tick; a held worker lock (Busy) or an interrupt is not a
// failure and changes neither value.
// Errors: none escape the loop; `tick` reports through the health values
// and a "supervisor_error" diagnostic.
// Thread-safety: `tick` may run on any thread (the worker lock excludes
// concurrent passes); the health getters may be called from any thread.
// Lifetime: the thread shares ownership of the service, so a thread still
// busy with a network request after `close` gave up waiting never outlives
// what it uses.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "service/uplinker_service.h"

namespace vu::service {

struct RuntimeTiming {
  double wait = 3;                 // between iterations
  double storage_every = 60;       // automatic storage maintenance
  double maintenance_every = 300;  // remote poll and history maintenance
  double close_wait = 2;           // how long `close` waits for the thread
};

class Runtime {
 public:
  // The supervisor thread's name ("uplinker-supervisor"; Linux shows its
  // first 15 bytes).
  static constexpr const char* kThreadName = "uplinker-supervisor";

  explicit Runtime(std::shared_ptr<const UplinkerService> service, RuntimeTiming timing = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Starts the thread; a second call does nothing.
  void start();
  // Sets the stop signal without waiting: the loop ends after the step it
  // is in, and a worker pass stops before its next task.
  void request_stop();
  // Sets the stop signal and waits at most `close_wait` seconds for the
  // thread. True when no thread is left running.
  bool close();
  // One scan, worker pass and archive pass.
  void tick() const;

  bool busy() const;
  std::optional<double> last_tick() const;
  std::optional<std::string> last_error() const;
  // {"busy", "last_tick", "error"} for the web state.
  text::Json health() const;

 private:
  struct State;
  static void loop(const std::shared_ptr<State>& state);
  static void run_tick(State& state);

  std::shared_ptr<State> state_;
  bool started_ = false;
  std::optional<bool> closed_;  // the outcome of the first close
};

}  // namespace vu::service
