/*
 * Reads minisign public keys and signatures, given as text or as Base64 of that text, and checks
 * data or a file against them with libsodium. Parsing splits the text into lines, decodes the
 * Base64 lines to fixed sizes and copies out the algorithm tag, key id and key or signature bytes.
 * Verification first checks that libsodium started and that the key ids match. It then checks the
 * Ed25519 signature over the data itself, or over its 64-byte BLAKE2b hash for the prehashed form,
 * and finally the global signature over the signature bytes followed by the trusted comment.
 */
#include "support/minisign.hpp"

#include <sodium.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

namespace talvane {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

bool sodium_ready() {
  // sodium_init runs once, on first use, through the static's thread-safe initialization; a
  // failure is remembered and makes every later check_key fail.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Lines of a key or signature file: "\n" or "\r\n" ends each, and one final line end is
// optional. Nothing may follow the last line but that line end.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Only a "\r" directly before "\n" is dropped, so "a\r\nb\n" gives "a" and "b"; a trailing
    // "\n" ends the loop with no empty line after it.
    if (end != text.npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == text.npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Strict Base64 (standard alphabet, padded, no whitespace) of exactly N bytes.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> decode_exact(std::string_view base64) {
  std::array<std::uint8_t, N> bytes{};
  std::size_t length = 0;
  // The output buffer holds exactly N bytes, so longer input fails inside sodium_base642bin and
  // shorter input fails the length test.
  if (base64.empty() ||
      sodium_base642bin(bytes.data(), bytes.size(), base64.data(), base64.size(), nullptr, &length,
                        nullptr, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      length != N) {
    return std::nullopt;
  }
  return bytes;
}

std::optional<std::string> decode_text(std::string_view base64) {
  // This leaves room for the largest possible decode plus slack: 8 Base64 characters give 9 bytes
  // of room for at most 6 decoded bytes, trimmed to the real length below.
  std::string text(base64.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  if (base64.empty() || sodium_base642bin(reinterpret_cast<unsigned char*>(text.data()),
                                          text.size(), base64.data(), base64.size(), nullptr,
                                          &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  text.resize(length);
  return text;
}

}  // namespace

MinisignResult<MinisignPublicKey> parse_minisign_public_key(std::string_view text) {
  const auto malformed = [](const std::string& why) {
    return Error{MinisignError::malformed_public_key, "malformed minisign public key: " + why};
  };
  const auto lines = split_lines(text);
  std::string_view key_line;
  // Two shapes are accepted: an untrusted comment line followed by the key line, or the key line
  // alone. An empty text has no lines and is malformed.
  if (lines.size() == 2 && lines[0].starts_with(kUntrustedPrefix)) {
    key_line = lines[1];
  } else if (lines.size() == 1 && !lines[0].starts_with(kUntrustedPrefix)) {
    key_line = lines[0];
  } else {
    return malformed("expected an untrusted comment line and a key line");
  }
  const auto bytes = decode_exact<42>(key_line);
  if (!bytes) return malformed("the key line is not Base64 of 42 bytes");
  // The 42 bytes are read as a two-byte algorithm tag, then the key id from offset 2 and the key
  // from offset 10.
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') return malformed("not an Ed25519 key");
  MinisignPublicKey key;
  std::memcpy(key.key_id.data(), bytes->data() + 2, key.key_id.size());
  std::memcpy(key.key.data(), bytes->data() + 10, key.key.size());
  return key;
}

MinisignResult<MinisignSignature> parse_minisign_signature(std::string_view text) {
  const auto malformed = [](const std::string& why) {
    return Error{MinisignError::malformed_signature, "malformed minisign signature: " + why};
  };
  const auto lines = split_lines(text);
  if (lines.size() != 4) return malformed("expected four lines");
  if (!lines[0].starts_with(kUntrustedPrefix)) return malformed("no untrusted comment line");
  if (!lines[2].starts_with(kTrustedPrefix)) return malformed("no trusted comment line");
  // The second line holds the tag, key id and signature; the fourth holds the global signature
  // alone.
  const auto signature = decode_exact<74>(lines[1]);
  if (!signature) return malformed("the signature line is not Base64 of 74 bytes");
  const auto global = decode_exact<64>(lines[3]);
  if (!global) return malformed("the global signature line is not Base64 of 64 bytes");

  MinisignSignature parsed;
  const auto algorithm = std::string_view(reinterpret_cast<const char*>(signature->data()), 2);
  // The tag picks what was signed: "ED" means a BLAKE2b hash of the data, "Ed" the data itself.
  if (algorithm == "ED") {
    parsed.prehashed = true;
  } else if (algorithm == "Ed") {
    parsed.prehashed = false;
  } else {
    return Error{MinisignError::unsupported_algorithm, "unsupported minisign signature algorithm"};
  }
  std::memcpy(parsed.key_id.data(), signature->data() + 2, parsed.key_id.size());
  std::memcpy(parsed.signature.data(), signature->data() + 10, parsed.signature.size());
  // The comment text after its prefix is kept byte for byte because the global signature covers
  // it.
  parsed.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  parsed.global_signature = *global;
  return parsed;
}

namespace {

// The checks after the message is known: the file's signature, then the global signature over
// signature and trusted comment.
MinisignStatus verify_message(const MinisignPublicKey& key, const MinisignSignature& signature,
                              const unsigned char* message, std::size_t message_size) {
  if (crypto_sign_verify_detached(signature.signature.data(), message, message_size,
                                  key.key.data()) != 0) {
    return Error{MinisignError::invalid_signature, "the signature does not match the file"};
  }
  // The global signature covers the signature bytes followed directly by the trusted comment, with
  // nothing between them.
  std::vector<unsigned char> global_message(signature.signature.begin(), signature.signature.end());
  global_message.insert(global_message.end(), signature.trusted_comment.begin(),
                        signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), global_message.data(),
                                  global_message.size(), key.key.data()) != 0) {
    return Error{MinisignError::invalid_global_signature,
                 "the global signature does not match the trusted comment"};
  }
  return {};
}

// The checks before the message is read: libsodium runs, and the signature names this key.
MinisignStatus check_key(const MinisignPublicKey& key, const MinisignSignature& signature) {
  // If libsodium did not start, nothing is verified and the result is invalid_signature.
  if (!sodium_ready()) return Error{MinisignError::invalid_signature, "libsodium did not start"};
  if (signature.key_id != key.key_id)
    return Error{MinisignError::key_id_mismatch, "the file was signed with another key"};
  return {};
}

Error<MinisignError> unreadable(const std::filesystem::path& file) {
  return Error{MinisignError::invalid_signature, "cannot read " + file.string()};
}

}  // namespace

MinisignStatus minisign_verify(const MinisignPublicKey& key, const MinisignSignature& signature,
                               std::string_view data) {
  // The key-id and libsodium checks come first, so a wrong key fails without hashing the data.
  if (MinisignStatus usable = check_key(key, signature); !usable) return usable;
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  if (!signature.prehashed) return verify_message(key, signature, bytes, data.size());
  // crypto_generichash is BLAKE2b; the full 64-byte output is what the prehashed form signs.
  static_assert(crypto_generichash_BYTES_MAX == 64);
  std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
  crypto_generichash(hash.data(), hash.size(), bytes, data.size(), nullptr, 0);
  return verify_message(key, signature, hash.data(), hash.size());
}

MinisignStatus minisign_verify_file(const MinisignPublicKey& key,
                                    const MinisignSignature& signature,
                                    const std::filesystem::path& file) {
  if (MinisignStatus usable = check_key(key, signature); !usable) return usable;
  std::ifstream in(file, std::ios::binary);
  if (!in) return unreadable(file);
  if (!signature.prehashed) {
    // The legacy form signs the whole file, so it is read whole.
    const std::string data{std::istreambuf_iterator<char>(in), {}};
    // The whole file is held in memory here. A read error, unlike end of file, sets badbit and is
    // reported as unreadable.
    if (in.bad()) return unreadable(file);
    return verify_message(key, signature, reinterpret_cast<const unsigned char*>(data.data()),
                          data.size());
  }
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  // The prehashed form streams the file through the hash in 64 KiB pieces, so memory use stays
  // fixed whatever the file size.
  std::vector<char> piece(1 << 16);
  while (in) {
    // The last read may come up short and set failbit; gcount still counts its bytes, which are
    // hashed before the loop ends.
    in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(piece.data()),
                              static_cast<unsigned long long>(in.gcount()));
  }
  if (in.bad()) return unreadable(file);
  std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
  crypto_generichash_final(&state, hash.data(), hash.size());
  return verify_message(key, signature, hash.data(), hash.size());
}

MinisignResult<MinisignPublicKey> parse_minisign_public_key_base64(std::string_view base64) {
  // The Base64 wraps the whole key file, comment line included, and the decoded text goes through
  // the same parser as a file's.
  const auto text = decode_text(base64);
  if (!text) return Error{MinisignError::malformed_public_key, "the public key is not Base64"};
  return parse_minisign_public_key(*text);
}

MinisignResult<MinisignSignature> parse_minisign_signature_base64(std::string_view base64) {
  const auto text = decode_text(base64);
  if (!text) return Error{MinisignError::malformed_signature, "the signature is not Base64"};
  return parse_minisign_signature(*text);
}

MinisignStatus minisign_verify_base64(std::string_view public_key_base64,
                                      std::string_view signature_base64, std::string_view data) {
  const auto key = parse_minisign_public_key_base64(public_key_base64);
  // Errors keep the parser's code and message.
  if (!key) return Error{key.code, key.error};
  const auto signature = parse_minisign_signature_base64(signature_base64);
  if (!signature) return Error{signature.code, signature.error};
  return minisign_verify(*key, *signature, data);
}

}  // namespace talvane
