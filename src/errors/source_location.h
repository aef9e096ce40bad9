#pragma once
// Where an error was raised. std::source_location where the standard library
// has it; otherwise (clang 14 over libstdc++ 12, which the fuzzing build
// uses) the same facts from the compiler's builtins, which, as default
// arguments, also take the location of the caller.

#include <version>

#if defined(__cpp_lib_source_location)
#include <source_location>

namespace vu::errors {
using SourceLocation = std::source_location;
}  // namespace vu::errors

#else

namespace vu::errors {

class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          const char* function = __builtin_FUNCTION(),
                                          unsigned line = __builtin_LINE()) noexcept {
    SourceLocation where;
    where.file_ = file;
    where.function_ = function;
    where.line_ = line;
    return where;
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr const char* function_name() const noexcept { return function_; }
  constexpr unsigned line() const noexcept { return line_; }
  constexpr unsigned column() const noexcept { return 0; }

 private:
  const char* file_ = "";
  const char* function_ = "";
  unsigned line_ = 0;
};

}  // namespace vu::errors

#endif
