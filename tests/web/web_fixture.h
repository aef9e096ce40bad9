#pragma once
// A web application served on a free loopback port for real HTTP tests: a
// temporary data directory, its own assets folder, an environment the test
// controls, and plain and raw clients.

#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <string>
#include <thread>

#include "files/private_files.h"
#include "support/test_support.h"
#include "text/json_text.h"
#include "web/web_app.h"

namespace vu::web::testing_support {

using text::Json;
namespace fs = std::filesystem;

struct RawResponse {
  int status = 0;
  std::string head;  // status line and headers
  std::string body;
};

class WebTest : public ::testing::Test {
 protected:
  WebTest();
  ~WebTest() override;

  // Builds and serves the app (without its supervisor unless asked).
  void start(bool start_worker = false, service::RuntimeTiming timing = {});
  void stop();

  // A request with the app's token (unless `with_token` is false) and a
  // JSON body.
  httplib::Result call(const std::string& method, const std::string& path, const std::string& body = "",
                       httplib::Headers headers = {}, bool with_token = true);
  Json call_json(const std::string& method, const std::string& path, const Json& body, int expected_status = 200);
  // Exactly `request` on a fresh connection; the answer read to its end.
  RawResponse raw(const std::string& request);

  // An authorised token record for `account` bound to `channel`.
  void authorize(const std::string& account, const std::string& channel);
  fs::path home() const { return dir_ / "home"; }

  vu::testing::TempDir tmp_;
  fs::path dir_;
  fs::path assets_;
  platform::MapEnvironment env_;
  std::optional<platform::MapEnvironment> env_override_;
  std::unique_ptr<WebApp> app_;
  auth::LoginOptions login_;
  service::AdapterFactory adapter_factory_;
  std::thread server_;
  int port_ = 0;
};

}  // namespace vu::web::testing_support
