#pragma once
// SHA-256 through OpenSSL's EVP interface, as lowercase hexadecimal.
// Thread-safety: a `Sha256` is used by one thread at a time; the free
// function is pure.

#include <memory>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace vu::crypto {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, std::size_t size);
  void update(std::string_view data) { update(data.data(), data.size()); }
  // 64 lowercase hexadecimal digits. The object cannot be updated afterwards.
  std::string hex_digest();

 private:
  evp_md_ctx_st* context_;
};

std::string sha256_hex(std::string_view data);

}  // namespace vu::crypto
