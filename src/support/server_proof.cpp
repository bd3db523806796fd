/*
 * Makes the per-process proof from kernel random bytes, spelled as hex, and compares a received
 * header value with it.
 */
#include "support/server_proof.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <openssl/crypto.h>

namespace talvane {

Result<std::string> make_server_proof() {
  std::array<unsigned char, 32> bytes{};
  size_t filled = 0;
  while (filled < bytes.size()) {
    ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    // A call interrupted by a signal is retried, and a short read carries on from `filled`. A zero
    // return or any other error ends with errno's message.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return Error{std::string("no random bytes: ") + std::strerror(errno)};
    filled += static_cast<size_t>(got);
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string proof;
  for (unsigned char byte : bytes) {
    proof += digits[byte >> 4];
    proof += digits[byte & 0x0f];
  }
  return proof;
}

bool server_proof_matches(std::string_view expected, const char* received) {
  if (expected.empty() || !received) return false;
  // Lengths are compared before contents, so CRYPTO_memcmp never reads past the end of `received`.
  if (std::strlen(received) != expected.size()) return false;
  return CRYPTO_memcmp(expected.data(), received, expected.size()) == 0;
}

}  // namespace talvane
