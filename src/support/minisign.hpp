#pragma once
// minisign signatures: the public-key and signature files, and verification with libsodium.
// Verification fails closed: every check has its own error, and only a signature whose key id,
// signature and global signature all check out is accepted.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace talvane {

enum class MinisignError {
  none,                      // verified
  malformed_public_key,      // not a minisign public key (text or bytes)
  malformed_signature,       // not a minisign signature file
  unsupported_algorithm,     // neither "Ed" (legacy) nor "ED" (BLAKE2b-prehashed)
  key_id_mismatch,           // signed with another key
  invalid_signature,         // the file does not match the signature
  invalid_global_signature,  // the trusted comment (or signature) was altered
};

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = true;  // "ED": Ed25519 over the BLAKE2b-512 hash of the file
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// Every parse and check fails with its own code and message; MinisignError::none
// is the code of success.
template <class T>
using MinisignResult = Result<T, MinisignError>;
using MinisignStatus = BasicStatus<MinisignError>;

// The text of a public-key file (an untrusted-comment line and the key line), or the key line
// alone.
MinisignResult<MinisignPublicKey> parse_minisign_public_key(std::string_view text);
// The text of a signature file: untrusted comment, signature, trusted comment, global signature.
MinisignResult<MinisignSignature> parse_minisign_signature(std::string_view text);

MinisignStatus minisign_verify(const MinisignPublicKey& key, const MinisignSignature& signature,
                               std::string_view data);

// The same check over a file, read piece by piece for a prehashed signature.
MinisignStatus minisign_verify_file(const MinisignPublicKey& key,
                                    const MinisignSignature& signature,
                                    const std::filesystem::path& file);

// Base64 of a public-key file's text, and of a signature file's text.
MinisignResult<MinisignPublicKey> parse_minisign_public_key_base64(std::string_view base64);
MinisignResult<MinisignSignature> parse_minisign_signature_base64(std::string_view base64);

// The whole check from the updater's settings: `public_key_base64` is Base64 of a public-key
// file's text, `signature_base64` Base64 of a signature file's text.
MinisignStatus minisign_verify_base64(std::string_view public_key_base64,
                                      std::string_view signature_base64, std::string_view data);

}  // namespace talvane
