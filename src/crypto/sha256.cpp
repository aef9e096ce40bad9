/*
 * Wraps an OpenSSL EVP digest context for incremental SHA-256 and renders the result as lowercase
 * hex.
 */
#include "crypto/sha256.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace vu::crypto {

namespace {
void check(int ok) {
  if (ok != 1) throw std::runtime_error("SHA-256 computation failed");
}
}  // namespace

// The context is freed here on failure, because the destructor does not run when a constructor
// throws.
Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  if (context_ == nullptr) throw std::bad_alloc();
  if (EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(context_);
    throw std::runtime_error("SHA-256 computation failed");
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(context_); }

void Sha256::update(const void* data, std::size_t size) { check(EVP_DigestUpdate(context_, data, size)); }

// Finalises the context; SHA-256 gives 32 bytes, so 64 hex characters.
std::string Sha256::hex_digest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  check(EVP_DigestFinal_ex(context_, digest, &length));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0F]);
  }
  return out;
}

// One-shot form: hashes the whole view in a single update.
std::string sha256_hex(std::string_view data) {
  Sha256 hash;
  hash.update(data);
  return hash.hex_digest();
}

}  // namespace vu::crypto
