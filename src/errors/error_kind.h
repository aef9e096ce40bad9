#pragma once
// Names and locations of failures, for diagnostic events.
//
// A diagnostic records only a failure's kind and where it arose, never its
// message, a URL or a response body. The kind comes from this explicit
// mapping, never from the compiler's type information.

#include <exception>
#include <string>
#include <vector>

namespace vu::errors {

// The kind name of a failure: the system's own errors by type name
// ("InvalidInput", "Busy", "CaptionUncertain"...); errno-based errors as
// "FileNotFoundError", "PermissionError", "BlockingIOError", "FileExistsError",
// "IsADirectoryError", "NotADirectoryError", "TimeoutError" or "OSError";
// JSON parse failures as "JSONDecodeError"; anything else "RuntimeError".
std::string kind_name(const std::exception& failure);
std::string kind_name(const std::exception_ptr& failure);

// At most `limit` places of the failure's propagation path, from where it is
// being handled (the caller of this function) down to where it arose,
// outermost first, each "file_basename:line:function". Empty for failures
// that were not raised by this system's code.
std::vector<std::string> diagnostic_locations(const std::exception& failure, std::size_t limit = 8);

}  // namespace vu::errors
