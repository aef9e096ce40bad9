#pragma once
// A TLS server on loopback for tests, with certificates the test makes
// itself: a throw-away CA and a server certificate for the real host names
// (api.telegram.org, www.googleapis.com...). Clients reach it through
// VU_CONNECT_TO and trust it through VU_CA_FILE, so the code under test keeps
// its real host names, https and port 443.

#include <httplib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vu::testing {

struct TestCertificates {
  // Writes ca.pem, server.pem and server.key into `dir`.
  TestCertificates(const std::filesystem::path& dir, const std::vector<std::string>& host_names);
  std::filesystem::path ca_file;
  std::filesystem::path cert_file;
  std::filesystem::path key_file;
};

class TlsTestServer {
 public:
  explicit TlsTestServer(const TestCertificates& certificates);
  ~TlsTestServer();
  TlsTestServer(const TlsTestServer&) = delete;
  TlsTestServer& operator=(const TlsTestServer&) = delete;

  // The port is bound at construction; register handlers before start().
  httplib::SSLServer& http() { return *server_; }
  void start();
  void stop();
  int port() const { return port_; }
  // The VU_CONNECT_TO entry that sends `host`:443 here.
  std::string connect_to(const std::string& host) const;

 private:
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
};

// A loopback port on which nothing listens (connections are refused).
int unused_port();

}  // namespace vu::testing
