/*
 * Tests the error types. It checks each type's code and default message, the retry and scope
 * defaults, and that a handler for a base type catches its subtypes. It also checks that kind_name
 * maps any exception to a fixed name: the project's own errors, JSON parse errors, standard errors
 * and errno-based system errors, plus a non-exception payload. Last, it checks that
 * diagnostic_locations reports the frames from the handler down to the throw site, without the
 * message, capped at eight by default.
 */
#include "errors/error_kind.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>

#include "errors/errors.h"
#include "text/json_text.h"

namespace vu::errors {
namespace {

// TemporaryFailure defaults to no retry delay. QuotaWait defaults to a 3600-second delay with
// channel scope.
TEST(ErrorFamily, CodesMessagesAndDefaults) {
  EXPECT_EQ(TemporaryFailure().message(), "暂时网络或服务故障");
  EXPECT_EQ(TemporaryFailure().retry_after(), 0);
  QuotaWait quota;
  EXPECT_EQ(quota.message(), "配额等待");
  EXPECT_EQ(quota.retry_after(), 3600);
  EXPECT_EQ(quota.scope(), QuotaScope::channel);
  EXPECT_EQ(to_string(QuotaWait("m", 10, QuotaScope::project).scope()), "project");

  // Every type built with message "m" keeps that message. Cancelled reports the code
  // "user_abandoned", not a name derived from its type.
  const std::vector<std::pair<std::shared_ptr<UplinkerError>, const char*>> cases = {
      {std::make_shared<UplinkerError>("m"), "uplinker_error"},
      {std::make_shared<AuthRequired>("m"), "auth_required"},
      {std::make_shared<PermissionDenied>("m"), "permission_denied"},
      {std::make_shared<ChannelMismatch>("m"), "channel_mismatch"},
      {std::make_shared<TemporaryFailure>("m"), "temporary_failure"},
      {std::make_shared<QuotaWait>("m"), "quota_wait"},
      {std::make_shared<Uncertain>("m"), "uncertain"},
      {std::make_shared<CaptionUncertain>("m"), "caption_uncertain"},
      {std::make_shared<Cancelled>("m"), "user_abandoned"},
      {std::make_shared<InvalidInput>("m"), "invalid_input"},
      {std::make_shared<Busy>("m"), "busy"},
  };
  for (const auto& [error, code] : cases) {
    EXPECT_EQ(error->code(), code);
    EXPECT_EQ(error->message(), "m");
  }

  // Handlers for a base type catch the subtypes.
  EXPECT_THROW(throw ChannelMismatch("m"), PermissionDenied);
  EXPECT_THROW(throw QuotaWait(), TemporaryFailure);
  EXPECT_THROW(throw CaptionUncertain("m"), Uncertain);
}

// Each kind is checked through a catch of std::exception, so kind_name must work from the dynamic
// type.
TEST(KindName, NamesEveryFamilyExplicitly) {
  auto kind_of = [](auto thrower) {
    try {
      thrower();
    } catch (const std::exception& e) {
      return kind_name(e);
    }
    return std::string("nothing thrown");
  };
  EXPECT_EQ(kind_of([] { throw InvalidInput("m"); }), "InvalidInput");
  EXPECT_EQ(kind_of([] { throw CaptionUncertain("m"); }), "CaptionUncertain");
  EXPECT_EQ(kind_of([] { throw QuotaWait(); }), "QuotaWait");
  EXPECT_EQ(kind_of([] { throw Busy("m"); }), "Busy");
  EXPECT_EQ(kind_of([] { throw LocalError("m"); }), "LocalError");
  EXPECT_EQ(kind_of([] { throw text::JsonDecodeError("m"); }), "JSONDecodeError");
  // A parse failure thrown by nlohmann::json maps to the same name as the project's own
  // JsonDecodeError.
  EXPECT_EQ(kind_of([] { auto v = nlohmann::json::parse("{"); (void)v; }), "JSONDecodeError");
  EXPECT_EQ(kind_of([] { throw std::runtime_error("m"); }), "RuntimeError");
  EXPECT_EQ(kind_of([] { (void)std::filesystem::file_size("/nonexistent/x"); }), "FileNotFoundError");
  // OsError and std::system_error carrying the same errno map to the same name. ENOSPC has no
  // specific name and falls back to OSError.
  const std::pair<int, const char*> errnos[] = {
      {ENOENT, "FileNotFoundError"}, {EACCES, "PermissionError"},   {EPERM, "PermissionError"},
      {EAGAIN, "BlockingIOError"},   {EEXIST, "FileExistsError"},   {EISDIR, "IsADirectoryError"},
      {ENOTDIR, "NotADirectoryError"}, {ETIMEDOUT, "TimeoutError"}, {ENOSPC, "OSError"},
  };
  for (const auto& [number, name] : errnos) {
    EXPECT_EQ(kind_of([n = number] { throw OsError(n, "op"); }), name);
    EXPECT_EQ(kind_of([n = number] { throw std::system_error(n, std::system_category()); }), name);
  }
  EXPECT_EQ(kind_name(std::make_exception_ptr(Busy("m"))), "Busy");
  // A thrown value that is not an exception still gets a name, RuntimeError.
  EXPECT_EQ(kind_name(std::make_exception_ptr(42)), "RuntimeError");
}

// noinline keeps each function as its own frame. The message holds text that the test then checks
// is absent from every location.
[[gnu::noinline]] void innermost_thrower() { throw InvalidInput("secret text https://example.invalid/x"); }
[[gnu::noinline]] void middle_caller() {
  innermost_thrower();
  asm volatile("");  // keeps the call from becoming a tail call
}

// Checks that the path ends at the throw site as "file:line" with the function name, and that it
// includes the middle frame. It must not include any gtest frames above the handler or any text
// from the message.
TEST(DiagnosticLocations, PathFromHandlerToThrowSiteWithoutMessage) {
  std::vector<std::string> locations;
  try {
    middle_caller();
  } catch (const std::exception& e) {
    locations = diagnostic_locations(e);
  }
  ASSERT_FALSE(locations.empty());
  std::string all;
  for (const auto& l : locations) all += l + "\n";
  SCOPED_TRACE(all);
  ASSERT_LE(locations.size(), 8u);
  // Innermost last: the throw site; no message, address or body.
  EXPECT_NE(locations.back().find("error_kind_test.cpp:"), std::string::npos) << locations.back();
  EXPECT_NE(locations.back().find("innermost_thrower"), std::string::npos) << locations.back();
  for (const auto& l : locations) {
    EXPECT_EQ(l.find("secret"), std::string::npos);
    EXPECT_EQ(l.find("https"), std::string::npos);
  }
  // Outermost first: the handler's frame comes before the throw site.
  bool saw_middle = false;
  for (const auto& l : locations)
    if (l.find("middle_caller") != std::string::npos) saw_middle = true;
  EXPECT_TRUE(saw_middle);
  // Frames above the handler are not part of the path.
  for (const auto& l : locations) EXPECT_EQ(l.find("testing::"), std::string::npos) << l;
}

// recurse(20) stacks 21 frames of recurse between the handler and the throw, which is more than
// the cap.
[[gnu::noinline]] void recurse(int depth) {
  if (depth == 0) throw Busy("m");
  recurse(depth - 1);
  asm volatile("");
}

// The default keeps the innermost eight frames, and an explicit limit of 3 gives three.
TEST(DiagnosticLocations, KeepsAtMostTheInnermostEight) {
  try {
    recurse(20);
  } catch (const std::exception& e) {
    auto locations = diagnostic_locations(e);
    EXPECT_EQ(locations.size(), 8u);
    EXPECT_EQ(diagnostic_locations(e, 3).size(), 3u);
  }
  // A standard exception that was never thrown yields an empty list.
  EXPECT_TRUE(diagnostic_locations(std::runtime_error("not ours")).empty());
}

}  // namespace
}  // namespace vu::errors
