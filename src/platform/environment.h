#pragma once
// The process environment, as a seam: code that reads environment variables
// takes an `Environment` so that tests can supply their own values without
// changing the process.
// Thread-safety: `ProcessEnvironment` only reads; `MapEnvironment` is a value
// that must not be changed while other threads read it.

#include <initializer_list>
#include <map>
#include <optional>
#include <string>

namespace vu::platform {

class Environment {
 public:
  virtual ~Environment() = default;
  virtual std::optional<std::string> get(const std::string& name) const = 0;
};

class ProcessEnvironment final : public Environment {
 public:
  std::optional<std::string> get(const std::string& name) const override;
};

class MapEnvironment final : public Environment {
 public:
  MapEnvironment() = default;
  MapEnvironment(std::initializer_list<std::map<std::string, std::string>::value_type> values) : values_(values) {}
  std::optional<std::string> get(const std::string& name) const override;

 private:
  std::map<std::string, std::string> values_;
};

const Environment& process_environment();

}  // namespace vu::platform
