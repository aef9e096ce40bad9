/*
 * Makes a throw-away certificate authority and a server certificate for the given host names with
 * OpenSSL, writes them as PEM files, and serves HTTPS on loopback with cpp-httplib using them.
 * TestCertificates must exist first: TlsTestServer loads its files and binds a port in its
 * constructor, handlers are then added, and start() runs the listen loop on its own thread until
 * stop() or destruction. unused_port gives a loopback port with no listener.
 */
#include "support/tls_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>

namespace vu::testing {

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

Key make_key() {
  Key key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  check(key != nullptr, "key");
  return key;
}

// Issuer and subject go into the context so that key-derived values such as the "hash" subject key
// identifier and the "keyid" authority key identifier can be computed; X509_add_ext copies the
// extension, so the local one is freed.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

Cert make_cert(EVP_PKEY* key, const std::string& common_name, X509* issuer, long serial) {
  Cert cert(X509_new(), &X509_free);
  check(cert != nullptr, "x509");
  // Version value 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from an hour ago to two days ahead, so a small clock difference does not reject it.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2 * 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                             -1, 0);
  // With no issuer the certificate names itself as issuer, which makes it self-signed.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  return cert;
}

void write_pem(const std::filesystem::path& path, const std::function<int(FILE*)>& writer) {
  FILE* file = std::fopen(path.c_str(), "w");
  check(file != nullptr, "open pem");
  const int ok = writer(file);
  // The file is closed before the result is checked; PEM writers return 1 on success.
  std::fclose(file);
  check(ok == 1, "write pem");
}

}  // namespace

TestCertificates::TestCertificates(const std::filesystem::path& dir, const std::vector<std::string>& host_names) {
  ca_file = dir / "ca.pem";
  cert_file = dir / "server.pem";
  key_file = dir / "server.key";
  Key ca_key = make_key();
  Cert ca = make_cert(ca_key.get(), "Uplinker Test CA", nullptr, 1);
  add_extension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  add_extension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  check(X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0, "sign ca");

  Key key = make_key();
  // The first host becomes the common name; the certificate is signed with the CA key, and its
  // serial 2 differs from the CA's 1.
  Cert cert = make_cert(key.get(), host_names.front(), ca.get(), 2);
  std::string names;
  // Hosts {a, b} give "DNS:a,DNS:b".
  for (const auto& host : host_names) names += (names.empty() ? "DNS:" : ",DNS:") + host;
  add_extension(cert.get(), ca.get(), NID_subject_alt_name, names);
  add_extension(cert.get(), ca.get(), NID_basic_constraints, "CA:FALSE");
  add_extension(cert.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  add_extension(cert.get(), ca.get(), NID_authority_key_identifier, "keyid");
  check(X509_sign(cert.get(), ca_key.get(), EVP_sha256()) > 0, "sign server");

  write_pem(ca_file, [&](FILE* f) { return PEM_write_X509(f, ca.get()); });
  write_pem(cert_file, [&](FILE* f) { return PEM_write_X509(f, cert.get()); });
  // The private key is written without a cipher or passphrase, so the server loads it directly.
  write_pem(key_file, [&](FILE* f) { return PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
}

TlsTestServer::TlsTestServer(const TestCertificates& certificates)
    : server_(std::make_unique<httplib::SSLServer>(certificates.cert_file.c_str(), certificates.key_file.c_str())) {
  if (!server_->is_valid()) throw std::runtime_error("TLS test server could not load its certificate");
  // Answers leave at once, as from a real front end; with Nagle's algorithm a
  // small answer on a kept-alive connection waits for the client's delayed
  // acknowledgement.
  server_->set_tcp_nodelay(true);
  // Bound at once, so that the port (and the connect-to entries) are known
  // before handlers are added and the server starts.
  port_ = server_->bind_to_any_port("127.0.0.1");
  // bind_to_any_port returns the chosen port, or a negative value when binding failed.
  if (port_ <= 0) throw std::runtime_error("TLS test server could not bind");
}

TlsTestServer::~TlsTestServer() { stop(); }

void TlsTestServer::start() {
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // Waits at most 500 × 10 ms = 5 s for the listen loop to run, then returns either way.
  for (int i = 0; i < 500 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void TlsTestServer::stop() {
  // joinable makes a second stop, or a stop without start, do nothing, so the destructor can
  // always call it.
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

std::string TlsTestServer::connect_to(const std::string& host) const {
  return host + ":443:127.0.0.1:" + std::to_string(port_);
}

int unused_port() {
  // Binds port 0 so the kernel picks a free port, reads it back, and closes the socket without
  // listening.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);  // nothing listens there now
  return ntohs(address.sin_port);
}

}  // namespace vu::testing
