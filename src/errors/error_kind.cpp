/*
 * Maps exceptions to kind names such as FileNotFoundError or JSONDecodeError, and turns the stack
 * captured at a throw into "file:line:function" locations. Kinds come first from the Kinded
 * interface, then from the errno of system errors, then from JSON parse errors. Locations come
 * from Traced exceptions: frames shared with the handler's own stack are cut off, and so is the
 * error-raising machinery at the top.
 */
#include "errors/error_kind.h"

#include <boost/stacktrace.hpp>
#include <cerrno>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string_view>
#include <system_error>

#include "errors/errors.h"

namespace vu::errors {

namespace {

std::string errno_kind(int value) {
  switch (value) {
    case ENOENT: return "FileNotFoundError";
    // EACCES and EPERM both map to PermissionError; an unlisted errno maps to OSError.
    case EACCES:
    case EPERM: return "PermissionError";
    case EAGAIN: return "BlockingIOError";
    case EEXIST: return "FileExistsError";
    case EISDIR: return "IsADirectoryError";
    case ENOTDIR: return "NotADirectoryError";
    case ETIMEDOUT: return "TimeoutError";
    default: return "OSError";
  }
}

std::string_view base_name(std::string_view path) {
  auto slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// "ns::Type::member(int) const" -> "ns::Type::member"; keeps "operator()".
std::string function_name(std::string name) {
  // Spaces in "(anonymous namespace)" would otherwise be mistaken for the return-type boundary
  // below.
  static constexpr std::string_view kAnonymous = "(anonymous namespace)";
  for (auto at = name.find(kAnonymous); at != std::string::npos; at = name.find(kAnonymous))
    name.replace(at, kAnonymous.size(), "{anonymous}");
  std::size_t search_from = 0;
  // Starts the search after "operator()", so its parentheses are not taken as the parameter list.
  if (auto op = name.find("operator()"); op != std::string::npos) search_from = op + 10;
  int angle = 0;
  // Cuts at the first '(' outside template brackets, so "f<void(int)>(int)" keeps "f<void(int)>".
  for (std::size_t i = search_from; i < name.size(); ++i) {
    if (name[i] == '<') ++angle;
    else if (name[i] == '>' && angle > 0) --angle;
    else if (name[i] == '(' && angle == 0) {
      name.resize(i);
      break;
    }
  }
  // A compiler's function text ("void ns::f") starts with the return type.
  angle = 0;
  // Scanning backwards, the text after the last space outside angle brackets is kept, unless that
  // space comes before "operator". For example, "void ns::f<std::pair<int, int>>" gives
  // "ns::f<std::pair<int, int>>".
  for (std::size_t i = name.size(); i-- > 0;) {
    if (name[i] == '>') ++angle;
    else if (name[i] == '<' && angle > 0) --angle;
    else if (name[i] == ' ' && angle == 0 && name.compare(i + 1, 8, "operator") != 0) return name.substr(i + 1);
  }
  return name;
}

// Frames with no known source file also count as machinery, so they are skipped at the top.
bool is_error_machinery(std::string_view file) {
  auto base = base_name(file);
  return file.empty() || base == "errors.cpp" || base == "errors.h";
}

// Not inlined, so that skipping one frame drops this function and nothing more. Any failure gives
// an empty list, and then no frames are treated as shared.
[[gnu::noinline]] std::vector<const void*> current_frames() {
  std::vector<const void*> frames;
  try {
    // Skips this function's frame and keeps at most 64 frames.
    boost::stacktrace::stacktrace trace(1, 64);
    for (const auto& frame : trace) frames.push_back(frame.address());
  } catch (...) {
    frames.clear();
  }
  return frames;
}

}  // namespace

std::string kind_name(const std::exception& failure) {
  // A Kinded exception's own kind wins over every other test.
  if (const auto* kinded = dynamic_cast<const Kinded*>(&failure)) return std::string(kinded->kind());
  if (const auto* system = dynamic_cast<const std::system_error*>(&failure)) {
    const auto& category = system->code().category();
    // Only generic and system categories carry errno values; any other category gives "OSError".
    if (category == std::generic_category() || category == std::system_category())
      return errno_kind(system->code().value());
    return "OSError";
  }
  if (dynamic_cast<const nlohmann::json::parse_error*>(&failure)) return "JSONDecodeError";
  return "RuntimeError";
}

// A thrown value that is not a std::exception gives "RuntimeError".
std::string kind_name(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return kind_name(e);
  } catch (...) {
    return "RuntimeError";
  }
}

std::vector<std::string> diagnostic_locations(const std::exception& failure, std::size_t limit) {
  const auto* traced = dynamic_cast<const Traced*>(&failure);
  // Returns nothing for exceptions captured without frames, or when the limit is zero.
  if (traced == nullptr || limit == 0) return {};
  const auto& thrown = traced->frames();
  // Frames shared with the handler's own stack lie above the handler: the
  // outermost frames of both stacks are the same return addresses.
  const auto here = current_frames();
  std::size_t shared = 0;
  while (shared < thrown.size() && shared < here.size() &&
         thrown[thrown.size() - 1 - shared] == here[here.size() - 1 - shared])
    ++shared;
  std::vector<std::string> innermost_first;
  bool seen_site = false;
  // Walks innermost first and stops at `limit` entries, so the innermost frames are the ones kept.
  for (std::size_t i = 0; i + shared < thrown.size() && innermost_first.size() < limit; ++i) {
    // Captured addresses are return addresses; the call itself lies one byte
    // earlier, and after a call that never returns the return address may
    // already belong to the next function.
    boost::stacktrace::frame frame(static_cast<const char*>(thrown[i]) - 1);
    std::string file = frame.source_file();
    // Skips error-machinery frames only until the first real frame; after that, only frames
    // without a source file are dropped.
    if (!seen_site && is_error_machinery(file)) continue;
    seen_site = true;
    if (file.empty()) continue;
    innermost_first.push_back(std::string(base_name(file)) + ":" +
                              std::to_string(frame.source_line()) + ":" +
                              function_name(frame.name()));
  }
  // Falls back to the recorded throw site when no frame could be resolved.
  if (innermost_first.empty()) {
    const auto& where = traced->where();
    innermost_first.push_back(std::string(base_name(where.file_name())) + ":" +
                              std::to_string(where.line()) + ":" +
                              function_name(where.function_name()));
  }
  // Reversed, so the result lists the outermost location first.
  return {innermost_first.rbegin(), innermost_first.rend()};
}

}  // namespace vu::errors
