#include "service/runtime.h"

#include <pthread.h>

#include <chrono>

#include "errors/error_kind.h"
#include "errors/errors.h"

namespace vu::service {

using text::Json;

struct Runtime::State {
  std::shared_ptr<const UplinkerService> service;
  RuntimeTiming timing;
  std::thread thread;

  mutable std::mutex mutex;
  std::condition_variable wake;     // stop signal
  std::condition_variable ended;    // the thread finished
  bool stop = false;
  bool finished = false;
  bool busy = false;
  std::optional<double> last_tick;
  std::optional<std::string> last_error;
  double last_maintenance = 0;
  double last_storage_tick = 0;

  bool stopping() const {
    std::lock_guard lock(mutex);
    return stop;
  }
  // The switch is read from the configuration file every time, so a change
  // by the page or by hand applies at once.
  bool automation() const { return service->config().get().value("automation_enabled", false); }
  void fail(const std::exception& failure) {
    const std::string kind = errors::kind_name(failure);
    std::lock_guard lock(mutex);
    last_error = kind;
  }
};

Runtime::Runtime(std::shared_ptr<const UplinkerService> service, RuntimeTiming timing)
    : state_(std::make_shared<State>()) {
  state_->service = std::move(service);
  state_->timing = timing;
}

Runtime::~Runtime() { close(); }

void Runtime::start() {
  if (started_) return;
  started_ = true;
  state_->thread = std::thread([state = state_] {
    // Linux keeps at most 15 bytes of a thread name.
    const std::string name = std::string(kThreadName).substr(0, 15);
#ifdef __APPLE__
    ::pthread_setname_np(kThreadName);
#else
    ::pthread_setname_np(::pthread_self(), name.c_str());
#endif
    loop(state);
    std::lock_guard lock(state->mutex);
    state->finished = true;
    state->ended.notify_all();
  });
}

void Runtime::request_stop() {
  std::lock_guard lock(state_->mutex);
  state_->stop = true;
  state_->wake.notify_all();
}

bool Runtime::close() {
  request_stop();
  if (closed_) return *closed_;
  if (!state_->thread.joinable()) return true;
  std::unique_lock lock(state_->mutex);
  const bool done = state_->ended.wait_for(lock, std::chrono::duration<double>(state_->timing.close_wait),
                                           [&] { return state_->finished; });
  lock.unlock();
  // A thread still waiting on the network is left to finish on its own; it
  // holds its own share of the service.
  if (done)
    state_->thread.join();
  else
    state_->thread.detach();
  closed_ = done;
  return done;
}

void Runtime::loop(const std::shared_ptr<State>& state) {
  const auto& service = *state->service;
  const auto& clock = service.store().clock();
  while (!state->stopping()) {
    try {
      if (state->automation()) run_tick(*state);
      if (clock.now() - state->last_storage_tick >= state->timing.storage_every) {
        service.storage().maintain();
        state->last_storage_tick = clock.now();
      }
      if (clock.now() - state->last_maintenance >= state->timing.maintenance_every) {
        service.poll_remote();
        const Json config = service.config().get();
        service.store().maintain_history(config.value("retention_days", 30.0));
        state->last_maintenance = clock.now();
      }
    } catch (const errors::Busy&) {
      // Another process or request holds the worker lock: the timer stays
      // due and runs on the next iteration.
    } catch (const errors::Interrupted&) {
      // Only a shutdown interrupts this process; the stop signal follows.
    } catch (const std::exception& e) {
      state->fail(e);
    }
    std::unique_lock lock(state->mutex);
    state->wake.wait_for(lock, std::chrono::duration<double>(state->timing.wait), [&] { return state->stop; });
  }
}

void Runtime::tick() const { run_tick(*state_); }

void Runtime::run_tick(State& state) {
  const auto& service = *state.service;
  {
    std::lock_guard lock(state.mutex);
    state.busy = true;
  }
  struct ClearBusy {
    State& state;
    ~ClearBusy() {
      std::lock_guard lock(state.mutex);
      state.busy = false;
    }
  } clear{state};
  try {
    service.folders().scan();
    if (state.automation()) {
      service.work_once([&state] {
        try {
          return !state.stopping() && state.automation();
        } catch (const std::exception&) {
          return false;  // an unreadable switch stops the pass rather than guessing
        }
      });
    }
    service.folders().archive();
    const double now = service.store().clock().now();
    std::lock_guard lock(state.mutex);
    state.last_tick = now;
    state.last_error.reset();
  } catch (const errors::Busy&) {
    // Quiet: someone else is working the queue.
  } catch (const errors::Interrupted&) {
    // The process is shutting down; the interrupted upload resumes next run.
  } catch (const std::exception& e) {
    state.fail(e);
    try {
      service.diagnostic("supervisor_error", std::nullopt, e);
    } catch (...) {
    }
  }
}

bool Runtime::busy() const {
  std::lock_guard lock(state_->mutex);
  return state_->busy;
}
std::optional<double> Runtime::last_tick() const {
  std::lock_guard lock(state_->mutex);
  return state_->last_tick;
}
std::optional<std::string> Runtime::last_error() const {
  std::lock_guard lock(state_->mutex);
  return state_->last_error;
}

Json Runtime::health() const {
  std::lock_guard lock(state_->mutex);
  Json out = Json::object();
  out["busy"] = state_->busy;
  out["last_tick"] = state_->last_tick ? Json(*state_->last_tick) : Json(nullptr);
  out["error"] = state_->last_error ? Json(*state_->last_error) : Json(nullptr);
  return out;
}

}  // namespace vu::service
