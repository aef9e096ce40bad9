/*
 * Produces random bytes from OpenSSL and turns 16 of them into a version-4 UUID written as 32 hex
 * digits.
 */
#include "crypto/random.h"

#include <openssl/rand.h>

#include <stdexcept>

namespace vu::crypto {

std::string random_bytes(std::size_t count) {
  // A count of zero returns an empty string without calling the generator.
  std::string out(count, '\0');
  if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1)
    throw std::runtime_error("random generator failed");
  return out;
}

std::string random_uuid_hex() {
  std::string bytes = random_bytes(16);
  bytes[6] = static_cast<char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // High nibble first, so byte 0xA5 becomes "a5"; 16 bytes give 32 characters.
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0x0F]);
  }
  return out;
}

}  // namespace vu::crypto
