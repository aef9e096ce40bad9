#pragma once
// Random identifiers and tokens from OpenSSL's RAND_bytes.
// Thread-safety: safe from any thread.

#include <cstddef>
#include <string>

namespace vu::crypto {

// `count` random bytes; throws std::runtime_error when the generator fails.
std::string random_bytes(std::size_t count);
// A version-4 UUID as 32 lowercase hexadecimal digits, without dashes.
std::string random_uuid_hex();

}  // namespace vu::crypto
