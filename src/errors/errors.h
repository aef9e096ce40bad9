#pragma once
// The error family of the system.
//
// Every failure that is reported to a person or stored on a task is one of the
// `UplinkerError` types below. Each type has a fixed snake_case `code()` and
// carries a Chinese message written by the system itself; remote response
// bodies, tokens and upload-session addresses never enter a message.
//
// Local failures (an invalid argument or value, an operating-system error, a
// database error) are not part of the family: `LocalError` and
// `OsError` (a std::system_error) are thrown for them.
//
// All our exception types record where they were thrown (see `Traced`), so an
// unexpected failure can be recorded as a diagnostic without its message.
// Thread-safety: the types are immutable values after construction.

#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "errors/source_location.h"

namespace vu::errors {

// Names a failure's kind for diagnostics ("InvalidInput", "FileNotFoundError").
// Any exception type can implement it; see `kind_name` in error_kind.h.
class Kinded {
 public:
  virtual ~Kinded() = default;
  virtual std::string_view kind() const noexcept = 0;
};

// Records the throw site and, where the toolchain provides one, a stack trace
// captured at construction. Copies share the captured trace.
class Traced {
 public:
  explicit Traced(errors::SourceLocation where);
  const errors::SourceLocation& where() const noexcept { return where_; }
  // Return addresses of the stack at construction, innermost first; empty
  // when no trace could be captured.
  const std::vector<const void*>& frames() const noexcept;

 private:
  errors::SourceLocation where_;
  std::shared_ptr<const std::vector<const void*>> frames_;
};

class UplinkerError : public std::exception, public Kinded, public Traced {
 public:
  explicit UplinkerError(std::string message,
                         errors::SourceLocation where = errors::SourceLocation::current());
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }
  virtual std::string_view code() const noexcept { return "uplinker_error"; }
  std::string_view kind() const noexcept override { return "UplinkerError"; }

 private:
  std::string message_;
};

#define VU_DECLARE_ERROR(Type, Base, Code)                                         \
  class Type : public Base {                                                      \
   public:                                                                        \
    explicit Type(std::string message,                                            \
                  errors::SourceLocation where = errors::SourceLocation::current())  \
        : Base(std::move(message), where) {}                                      \
    std::string_view code() const noexcept override { return Code; }             \
    std::string_view kind() const noexcept override { return #Type; }            \
  }

VU_DECLARE_ERROR(AuthRequired, UplinkerError, "auth_required");
VU_DECLARE_ERROR(PermissionDenied, UplinkerError, "permission_denied");
VU_DECLARE_ERROR(ChannelMismatch, PermissionDenied, "channel_mismatch");
VU_DECLARE_ERROR(Uncertain, UplinkerError, "uncertain");
VU_DECLARE_ERROR(CaptionUncertain, Uncertain, "caption_uncertain");
VU_DECLARE_ERROR(Cancelled, UplinkerError, "user_abandoned");
VU_DECLARE_ERROR(InvalidInput, UplinkerError, "invalid_input");
VU_DECLARE_ERROR(Busy, UplinkerError, "busy");

#undef VU_DECLARE_ERROR

// Network trouble, server errors or rate limiting: try again after
// `retry_after()` seconds at the earliest.
class TemporaryFailure : public UplinkerError {
 public:
  explicit TemporaryFailure(std::string message = "暂时网络或服务故障", double retry_after = 0,
                            errors::SourceLocation where = errors::SourceLocation::current());
  double retry_after() const noexcept { return retry_after_; }
  std::string_view code() const noexcept override { return "temporary_failure"; }
  std::string_view kind() const noexcept override { return "TemporaryFailure"; }

 private:
  double retry_after_;
};

enum class QuotaScope { channel, project };
std::string_view to_string(QuotaScope scope) noexcept;

// A quota or upload limit was reached; `scope()` says whose.
class QuotaWait : public TemporaryFailure {
 public:
  explicit QuotaWait(std::string message = "配额等待", double retry_after = 3600,
                     QuotaScope scope = QuotaScope::channel,
                     errors::SourceLocation where = errors::SourceLocation::current());
  QuotaScope scope() const noexcept { return scope_; }
  std::string_view code() const noexcept override { return "quota_wait"; }
  std::string_view kind() const noexcept override { return "QuotaWait"; }

 private:
  QuotaScope scope_;
};

// An invalid local value or argument (an illegal task update, a bad account
// alias, a bad chunk size...). Reported as "local_error", never with its text.
// Other local failure types of the system (unreadable JSON, database errors)
// derive from it and name their own kind.
class LocalError : public std::runtime_error, public Kinded, public Traced {
 public:
  explicit LocalError(const std::string& detail,
                      errors::SourceLocation where = errors::SourceLocation::current());
  std::string_view kind() const noexcept override { return "LocalError"; }
};

// An operating-system failure raised by our own code, with its errno.
class OsError : public std::system_error, public Traced {
 public:
  OsError(int error_number, const std::string& what,
          errors::SourceLocation where = errors::SourceLocation::current());
};

// Throws `OsError` for the current errno. `what` names the operation for
// developers; it is never shown to a user.
[[noreturn]] void throw_errno(const std::string& what,
                              errors::SourceLocation where = errors::SourceLocation::current());

// The process was interrupted (SIGINT) while a command ran.
class Interrupted : public std::exception, public Kinded, public Traced {
 public:
  explicit Interrupted(errors::SourceLocation where = errors::SourceLocation::current());
  const char* what() const noexcept override { return "interrupted"; }
  std::string_view kind() const noexcept override { return "KeyboardInterrupt"; }
};

}  // namespace vu::errors
