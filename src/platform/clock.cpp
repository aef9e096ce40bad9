/*
 * Reads the system wall clock as fractional epoch seconds; one function-local static instance
 * serves every caller.
 */
#include "platform/clock.h"

#include <chrono>

namespace vu::platform {

double SystemClock::now() const {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

}  // namespace vu::platform
