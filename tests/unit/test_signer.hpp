#pragma once
// A minisign key made with libsodium for a test, and signatures in minisign's file format
// ("ED": Ed25519 over the BLAKE2b-512 hash), so updater tests can sign what they serve.
#include <sodium.h>

#include <array>
#include <string>

namespace talvane::testing {

inline std::string base64_of(const std::string& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

struct TestSigner {
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_key{};
  std::string key_id;

  explicit TestSigner(std::string id = "testkey1") : key_id(std::move(id)) {
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(public_key.data(), secret_key.data());
  }

  // Base64 of the public-key file's text, as the updater_pubkey setting holds it.
  std::string pubkey_setting() const {
    const std::string key = "Ed" + key_id + std::string(public_key.begin(), public_key.end());
    return base64_of("untrusted comment: test key\n" + base64_of(key) + "\n");
  }

  // Base64 of the signature file's text.
  std::string sign(const std::string& data, const std::string& trusted_comment) const {
    std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash(hash.data(), hash.size(),
                       reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr,
                       0);
    std::array<unsigned char, crypto_sign_BYTES> signature{};
    crypto_sign_detached(signature.data(), nullptr, hash.data(), hash.size(), secret_key.data());
    const std::string signature_bytes(signature.begin(), signature.end());
    const std::string global_message = signature_bytes + trusted_comment;
    std::array<unsigned char, crypto_sign_BYTES> global{};
    crypto_sign_detached(global.data(), nullptr,
                         reinterpret_cast<const unsigned char*>(global_message.data()),
                         global_message.size(), secret_key.data());
    return base64_of("untrusted comment: test signature\n" +
                     base64_of("ED" + key_id + signature_bytes) +
                     "\ntrusted comment: " + trusted_comment + "\n" +
                     base64_of(std::string(global.begin(), global.end())) + "\n");
  }
};

}  // namespace talvane::testing
