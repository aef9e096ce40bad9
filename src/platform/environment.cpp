/*
 * Looks up variables either in the live process environment or in a fixed map, both answering
 * nullopt for an absent name; one shared process instance serves default arguments.
 */
#include "platform/environment.h"

#include <cstdlib>

namespace vu::platform {

std::optional<std::string> ProcessEnvironment::get(const std::string& name) const {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> MapEnvironment::get(const std::string& name) const {
  auto it = values_.find(name);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

const Environment& process_environment() {
  static const ProcessEnvironment environment;
  return environment;
}

}  // namespace vu::platform
