#pragma once
// The common ground of the tests that talk to Google: a temporary data
// directory, the fake Google server, and an HTTP client that reaches and
// trusts it. The fixture starts nothing: a test adds its users first, then
// calls `google_.start()`.

#include <gtest/gtest.h>

#include <filesystem>

#include "net/http_client.h"
#include "platform/environment.h"
#include "support/fake_google.h"
#include "support/test_support.h"

namespace vu::testing {

class FakeGoogleTest : public ::testing::Test {
 protected:
  FakeGoogleTest()
      : home_(std::filesystem::path(tmp_.path()) / "home"), google_(tmp_.path()), env_(google_.environment()),
        http_(env_) {}

  TempDir tmp_;
  std::filesystem::path home_;
  FakeGoogle google_;
  platform::MapEnvironment env_;
  net::HttpClient http_;
};

}  // namespace vu::testing
