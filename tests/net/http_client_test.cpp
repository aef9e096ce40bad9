/*
 * Tests HttpClient against a local TLS server that answers under real host names. The fixture
 * makes test certificates for two names, registers routes that greet, redirect, stall, hash a
 * streamed body and echo the method, size and headers, then starts the server. Each test builds a
 * MapEnvironment whose VU_CONNECT_TO sends both names to that server and whose VU_CA_FILE trusts
 * the test CA, so certificate and host-name checks run as they would against the real hosts. The
 * tests cover refused trust and names, unfollowed redirects, stall and connect time-outs,
 * file-region streaming, interrupts, and kept handles reused across requests and threads.
 */
#include "net/http_client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "crypto/sha256.h"
#include "platform/interrupt.h"
#include "support/test_support.h"
#include "support/tls_server.h"

namespace vu::net {
namespace {

namespace fs = std::filesystem;

class HttpClientTest : public ::testing::Test {
 protected:
  // Members are built in declaration order: certificates_ needs tmp_.path() and server_ needs
  // certificates_, so the three fields must stay declared in this order.
  HttpClientTest() : certificates_(tmp_.path(), {"www.googleapis.com", "api.telegram.org"}), server_(certificates_) {
    auto& http = server_.http();
    http.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("X-Test", "Value");
      res.set_content("hi", "text/plain");
    });
    http.Get("/redirect", [](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", "https://api.telegram.org/hello");
    });
    http.Get("/stall", [](const httplib::Request&, httplib::Response& res) {
      // 2.5 s is longer than the 1 s stall time-outs set below, so those requests fail. The
      // request in KeptHandlesCarryNothingOver that sets no time-out succeeds only if its time-out
      // is longer than this.
      std::this_thread::sleep_for(std::chrono::milliseconds(2500));
      res.set_content("late", "text/plain");
    });
    // The body is read in chunks through the content reader, hashed and counted. The reply "<hex
    // digest> <byte count>" lets a test check exactly which bytes of a file region arrived.
    // Returning true asks for the next chunk.
    http.Post("/digest", [](const httplib::Request&, httplib::Response& res, const httplib::ContentReader& reader) {
      crypto::Sha256 hash;
      std::size_t total = 0;
      reader([&](const char* data, std::size_t n) {
        hash.update(data, n);
        total += n;
        return true;
      });
      res.set_content(hash.hex_digest() + " " + std::to_string(total), "text/plain");
    });
    // Empty brackets mean no X-Extra header arrived, which is how KeptHandlesCarryNothingOver
    // spots a header left over from an earlier request.
    http.Get("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.method + " " + std::to_string(req.body.size()) + " [" + req.get_header_value("X-Extra") + "]",
                      "text/plain");
    });
    // Echoes Content-Range so that an empty PUT with only headers can be checked.
    http.Put("/digest", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.method + " " + std::to_string(req.body.size()) + " " + req.get_header_value("Content-Range"),
                      "text/plain");
    });
    server_.start();
  }

  // With trust false, VU_CA_FILE is left out, so the client gets no test CA and must refuse the
  // server's certificate.
  platform::MapEnvironment env(bool trust = true) const {
    const std::string hosts =
        server_.connect_to("www.googleapis.com") + "," + server_.connect_to("api.telegram.org");
    if (!trust) return {{"VU_CONNECT_TO", hosts}};
    return {{"VU_CONNECT_TO", hosts}, {"VU_CA_FILE", certificates_.ca_file.string()}};
  }
  // The parse result is dereferenced unchecked, so only valid URLs may be passed.
  static HttpRequest get(const std::string& url) {
    HttpRequest request;
    request.url = *ParsedUrl::parse(url);
    return request;
  }

  vu::testing::TempDir tmp_;
  vu::testing::TestCertificates certificates_;
  vu::testing::TlsTestServer server_;
};

TEST_F(HttpClientTest, VerifiedTlsUnderTheRealHostName) {
  const auto trusted = env();
  const auto response = HttpClient(trusted).send(get("https://www.googleapis.com/hello"));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "hi");
  // Header lookup ignores case: "x-test" and "X-TEST" both find the "X-Test" the server set, and
  // an absent name gives nullopt.
  EXPECT_EQ(response.header("x-test"), "Value");
  EXPECT_EQ(response.header("X-TEST"), "Value");
  EXPECT_EQ(response.header("missing"), std::nullopt);

  // Without the test trust store the certificate is refused.
  const auto untrusted = env(false);
  EXPECT_THROW(HttpClient(untrusted).send(get("https://www.googleapis.com/hello")), TransportError);

  // A name the certificate does not hold is refused, even when trusted.
  platform::MapEnvironment other{{"VU_CONNECT_TO", server_.connect_to("example.org")},
                                 {"VU_CA_FILE", certificates_.ca_file.string()}};
  // example.org is routed to the same server, but the certificate holds only the two fixture
  // names, so the host-name check fails even though the CA is trusted.
  EXPECT_THROW(HttpClient(other).send(get("https://example.org/hello")), TransportError);

  // Only https is spoken.
  EXPECT_THROW(HttpClient(trusted).send(get("http://www.googleapis.com/hello")), errors::LocalError);
}

TEST_F(HttpClientTest, RedirectsAreReturnedNotFollowed) {
  const auto e = env();
  // The 302 comes back as the response itself, with its Location header intact and an empty body.
  // The client does not follow it to the second host.
  const auto response = HttpClient(e).send(get("https://www.googleapis.com/redirect"));
  EXPECT_EQ(response.status, 302);
  EXPECT_EQ(response.header("location"), "https://api.telegram.org/hello");
  EXPECT_EQ(response.body, "");
}

TEST_F(HttpClientTest, StalledAndRefusedConnectionsAreTransportErrors) {
  const auto e = env();
  auto request = get("https://www.googleapis.com/stall");
  // One second against the handler's 2.5 s sleep, so the transfer must end as a timed-out
  // TransportError.
  request.stall_timeout = std::chrono::seconds(1);
  try {
    HttpClient(e).send(request);
    FAIL() << "a stalled answer was accepted";
  } catch (const TransportError& error) {
    EXPECT_TRUE(error.timed_out());
    // The host name must not appear in the error text.
    EXPECT_EQ(std::string(error.what()).find("googleapis"), std::string::npos);  // no address in the message
  }

  // Nothing listens on unused_port(), so the connection is refused. The 2 s connect time-out
  // bounds the wait if it is not refused at once.
  platform::MapEnvironment refused{
      {"VU_CONNECT_TO", "www.googleapis.com:443:127.0.0.1:" + std::to_string(vu::testing::unused_port())},
      {"VU_CA_FILE", certificates_.ca_file.string()}};
  auto quick = get("https://www.googleapis.com/hello");
  quick.connect_timeout = std::chrono::seconds(2);
  EXPECT_THROW(HttpClient(refused).send(quick), TransportError);
}

TEST_F(HttpClientTest, FileRegionIsStreamed) {
  const auto path = tmp_ / "video.bin";
  // 8 MiB (8388608 bytes) of (i * 7919) % 251. The pattern repeats only every 251 bytes, so a
  // region read from the wrong offset gives a different digest.
  std::string content(8 << 20, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7919) % 251);
  vu::testing::write_file(path, content);
  const int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);

  const auto e = env();
  auto request = get("https://www.googleapis.com/digest");
  request.method = "POST";
  // Offset 1 MiB, length 5 MiB. The server must report the SHA-256 of content bytes 1048576 to
  // 6291455 and a count of 5242880.
  request.file_body = FileRegion{fd, 1 << 20, 5 << 20};
  const auto response = HttpClient(e).send(request);
  EXPECT_EQ(response.body, crypto::sha256_hex(std::string_view(content).substr(1 << 20, 5 << 20)) + " " +
                               std::to_string(5 << 20));
  // The file was opened at offset 0 and must still be there after the send.
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 0);  // the descriptor's offset is not moved

  // An empty PUT with headers, as a session status query sends it.
  auto status = get("https://www.googleapis.com/digest");
  status.method = "PUT";
  status.headers = {{"Content-Range", "bytes */42"}};
  EXPECT_EQ(HttpClient(e).send(status).body, "PUT 0 bytes */42");

  // A region beyond the end of the file fails instead of sending less.
  request.file_body = FileRegion{fd, 7 << 20, 2 << 20};
  EXPECT_THROW(HttpClient(e).send(request), std::system_error);
  ::close(fd);
}

TEST_F(HttpClientTest, InterruptStopsATransfer) {
  const auto e = env();
  // Sets the interrupt flag 300 ms in, while the stall handler is still sleeping, so send must
  // stop with errors::Interrupted and not wait for the 2.5 s answer.
  std::thread interrupter([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    platform::request_interrupt();
  });
  EXPECT_THROW(HttpClient(e).send(get("https://www.googleapis.com/stall")), errors::Interrupted);
  interrupter.join();
  // The flag is process-wide. Clearing it keeps later tests in the same runner from being
  // interrupted.
  platform::clear_interrupt();
}

// One client keeps its finished handles for the next requests (and their
// connections); a kept handle must carry nothing of the request before it,
// and several threads may share the client.
TEST_F(HttpClientTest, KeptHandlesCarryNothingOver) {
  const auto e = env();
  // One const client for every request below, including those from several threads.
  const HttpClient client(e);
  auto post = get("https://www.googleapis.com/digest");
  post.method = "POST";
  post.body = "payload";
  post.headers = {{"X-Extra", "first"}};
  // The digest of the 7-byte "payload" followed by its length.
  EXPECT_EQ(client.send(post).body, crypto::sha256_hex("payload") + " 7");
  // "GET 0 []" shows that the POST's method, body and X-Extra header did not stay on the reused
  // handle.
  EXPECT_EQ(client.send(get("https://www.googleapis.com/echo")).body, "GET 0 []");

  // After a transfer that failed on a stall, the next request is sound and
  // gets the full stall time-out again.
  auto stalled = get("https://www.googleapis.com/stall");
  stalled.stall_timeout = std::chrono::seconds(1);
  EXPECT_THROW(client.send(stalled), TransportError);
  auto patient = get("https://www.googleapis.com/stall");
  // No stall_timeout is set here. The reused handle must not keep the 1 s limit of the failed
  // transfer, or the 2.5 s answer would time out.
  EXPECT_EQ(client.send(patient).body, "late");

  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        auto request = get(t % 2 ? "https://www.googleapis.com/echo" : "https://api.telegram.org/echo");
        request.headers = {{"X-Extra", std::to_string(t)}};
        if (client.send(request).body == "GET 0 [" + std::to_string(t) + "]") ++good;
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(good.load(), 40);
}

}  // namespace
}  // namespace vu::net
