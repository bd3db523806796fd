/*
 * Hashes the bytes with OpenSSL's one-shot SHA256 and spells the 32-byte digest in hex, high
 * nibble first, so byte 0xAB becomes "ab".
 */
#include "support/sha256.hpp"

#include <openssl/sha.h>

namespace talvane {

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * SHA256_DIGEST_LENGTH);
  for (unsigned char byte : digest) {
    hex.push_back(digits[byte >> 4]);
    hex.push_back(digits[byte & 0x0f]);
  }
  return hex;
}

}  // namespace talvane
