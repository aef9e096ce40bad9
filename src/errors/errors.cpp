/*
 * Implements the constructors of the error family. Each one passes its message and throw site up
 * the chain to Traced, and Traced captures up to 64 return addresses of the stack when the error
 * object is built. The four Traced-derived families therefore carry the same trace data:
 * UplinkerError and its subclasses, LocalError, OsError and Interrupted. throw_errno reads errno
 * at the moment it is called, so it has to run before anything else can change errno.
 */
#include "errors/errors.h"

#include <boost/stacktrace.hpp>
#include <cerrno>

namespace vu::errors {

namespace {

// Kept out of line so that the capture has one stable frame to skip.
[[gnu::noinline]] std::shared_ptr<const std::vector<const void*>> capture_frames() {
  auto frames = std::make_shared<std::vector<const void*>>();
  try {
    // Skipping one frame leaves out capture_frames itself, which is why it must stay out of line.
    // The first stored address is then the Traced constructor, and depth is capped at 64 frames.
    boost::stacktrace::stacktrace trace(1, 64);
    frames->reserve(trace.size());
    for (const auto& frame : trace) frames->push_back(frame.address());
  } catch (...) {
    // A trace is a convenience for diagnostics; failing to take one must not
    // replace the error being raised.
    frames->clear();
  }
  // On failure this is an empty vector, never null, so frames() can dereference it without a
  // check.
  return frames;
}

}  // namespace

Traced::Traced(errors::SourceLocation where) : where_(where), frames_(capture_frames()) {}

const std::vector<const void*>& Traced::frames() const noexcept { return *frames_; }

UplinkerError::UplinkerError(std::string message, errors::SourceLocation where)
    : Traced(where), message_(std::move(message)) {}

TemporaryFailure::TemporaryFailure(std::string message, double retry_after,
                                   errors::SourceLocation where)
    : UplinkerError(std::move(message), where), retry_after_(retry_after < 0 ? 0 : retry_after) {}

std::string_view to_string(QuotaScope scope) noexcept {
  // Any value other than project, channel included, reads as "channel".
  return scope == QuotaScope::project ? "project" : "channel";
}

QuotaWait::QuotaWait(std::string message, double retry_after, QuotaScope scope,
                     errors::SourceLocation where)
    : TemporaryFailure(std::move(message), retry_after, where), scope_(scope) {}

LocalError::LocalError(const std::string& detail, errors::SourceLocation where)
    : std::runtime_error(detail), Traced(where) {}

OsError::OsError(int error_number, const std::string& what, errors::SourceLocation where)
    : std::system_error(error_number, std::generic_category(), what), Traced(where) {}

void throw_errno(const std::string& what, errors::SourceLocation where) {
  // errno is read here, so the call must follow the failing system call directly, with nothing in
  // between that could overwrite errno.
  throw OsError(errno, what, where);
}

Interrupted::Interrupted(errors::SourceLocation where) : Traced(where) {}

}  // namespace vu::errors
