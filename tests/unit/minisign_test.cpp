// minisign verification against keys and signatures that the minisign tool makes at test time.
#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/minisign.hpp"

namespace talvane {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps CR bytes, so CRLF files reach the parser exactly as they were written.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// minisign key and signature files are Base64 text, and the settings tested below hold those whole
// files Base64-encoded once more. sodium_base64_ENCODED_LEN counts a terminating NUL: 42 key bytes
// give 56 characters plus one, 57 in all.
std::string base64(const std::string& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// The output never needs more room than the text, since decoding shrinks it. Passing nullptr for
// the ignored characters makes any whitespace a decoding failure, which is recorded as a test
// failure.
std::string unbase64(const std::string& text) {
  std::string out(text.size(), '\0');
  std::size_t length = 0;
  EXPECT_EQ(
      sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL),
      0);
  out.resize(length);
  return out;
}

// std::getline drops each '\n' but keeps a '\r', and no empty line follows a final newline:
// "a\r\nb\n" gives "a\r" and "b".
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Every line gets `end`, the last one included, so joined(lines_of(file)) rebuilds a file that
// ended in a newline.
std::string joined(const std::vector<std::string>& lines, const std::string& end = "\n") {
  std::string text;
  for (const auto& line : lines) text += line + end;
  return text;
}

// Applies `change` to the bytes that line `index` of a key or signature file holds in Base64.
std::string with_line_bytes(const std::string& file, std::size_t index,
                            void (*change)(std::string&)) {
  auto lines = lines_of(file);
  std::string bytes = unbase64(lines.at(index));
  change(bytes);
  lines.at(index) = base64(bytes);
  return joined(lines);
}

// Key pairs a and b, and two signatures of the same data by key a, are made once for the whole
// suite in a temporary directory, and every test reads them from there. build.ED is the prehashed
// signature and build.Ed, signed with -l, is the legacy one.
class Minisign : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp replaces the X's in place, so afterwards pattern names the created directory.
    char pattern[] = "/tmp/minisign-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    for (const char* name : {"a", "b"}) {
      run("minisign -G -W -p " + path(std::string(name) + ".pub") + " -s " +
          path(std::string(name) + ".key"));
    }
    data_ = "a host build\n";
    data_ += std::string(70000, '\x5a');  // more than one read block
    write_file(dir_ / "build", data_);
    run("minisign -S -s " + path("a.key") + " -m " + path("build") + " -x " + path("build.ED") +
        " -t 'version 2.1.0 for linux-x86_64'");
    run("minisign -S -l -s " + path("a.key") + " -m " + path("build") + " -x " + path("build.Ed") +
        " -t 'legacy signature'");
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  static std::string path(const std::string& name) { return (dir_ / name).string(); }
  // Output goes to /dev/null and input comes from it, so the tool cannot wait on the terminal; any
  // nonzero exit status fails the test.
  static void run(const std::string& command) {
    ASSERT_EQ(std::system((command + " >/dev/null 2>&1 </dev/null").c_str()), 0) << command;
  }

  // A text that does not parse counts as a test failure, yet an empty key is still returned, so
  // the caller goes on to verify and reports its own error.
  static MinisignPublicKey key(const std::string& text) {
    const auto parsed = parse_minisign_public_key(text);
    EXPECT_TRUE(parsed) << parsed.error;
    return parsed ? *parsed : MinisignPublicKey{};
  }
  static MinisignSignature signature(const std::string& text) {
    const auto parsed = parse_minisign_signature(text);
    EXPECT_TRUE(parsed) << parsed.error;
    return parsed ? *parsed : MinisignSignature{};
  }
  // Only the error code is returned, so the tests compare kinds of failure and not the wording of
  // messages.
  static MinisignError verify(const std::string& key_text, const std::string& signature_text,
                              const std::string& data) {
    return minisign_verify(key(key_text), signature(signature_text), data).code;
  }

  static std::string key_a() { return read_file(dir_ / "a.pub"); }
  static std::string key_b() { return read_file(dir_ / "b.pub"); }
  static std::string prehashed() { return read_file(dir_ / "build.ED"); }
  static std::string legacy() { return read_file(dir_ / "build.Ed"); }

  static inline fs::path dir_;
  static inline std::string data_;
};

TEST_F(Minisign, BothAlgorithmsVerifyAndCarryTheTrustedComment) {
  const auto ed = signature(prehashed());
  EXPECT_TRUE(ed.prehashed);
  EXPECT_EQ(ed.trusted_comment, "version 2.1.0 for linux-x86_64");
  const auto verdict = minisign_verify(key(key_a()), ed, data_);
  EXPECT_TRUE(verdict) << verdict.error;
  EXPECT_TRUE(verdict.error.empty());

  const auto legacy_signature = signature(legacy());
  EXPECT_FALSE(legacy_signature.prehashed);
  EXPECT_EQ(legacy_signature.trusted_comment, "legacy signature");
  EXPECT_EQ(minisign_verify(key(key_a()), legacy_signature, data_).code, MinisignError::none);

  // The key line alone, CRLF line ends and no final line end are the same key and signature.
  EXPECT_EQ(verify(lines_of(key_a()).at(1), prehashed(), data_), MinisignError::none);
  // Both files end every line with CRLF here, the last line included, and must still parse.
  EXPECT_EQ(verify(joined(lines_of(key_a()), "\r\n"), joined(lines_of(prehashed()), "\r\n"), data_),
            MinisignError::none);
  // Dropping the final newline leaves a last line without an end, which must still parse.
  std::string unterminated = prehashed();
  unterminated.pop_back();
  EXPECT_EQ(verify(key_a(), unterminated, data_), MinisignError::none);
}

// minisign_verify_base64 takes each file Base64-encoded as a whole. The raw key text, an empty
// value and a newline after the Base64 are each refused as malformed.
TEST_F(Minisign, TheWholeCheckFromBase64Settings) {
  EXPECT_TRUE(minisign_verify_base64(base64(key_a()), base64(prehashed()), data_));
  EXPECT_TRUE(minisign_verify_base64(base64(key_a()), base64(legacy()), data_));
  struct Case {
    std::string key, signature, data;
    MinisignError expected;
  };
  const Case cases[] = {
      {base64(key_b()), base64(prehashed()), data_, MinisignError::key_id_mismatch},
      {base64(key_a()), base64(prehashed()), data_ + "x", MinisignError::invalid_signature},
      {key_a(), base64(prehashed()), data_, MinisignError::malformed_public_key},
      {"", base64(prehashed()), data_, MinisignError::malformed_public_key},
      {base64(key_a()), prehashed(), data_, MinisignError::malformed_signature},
      {base64(key_a()), "", data_, MinisignError::malformed_signature},
      {base64(key_a()) + "\n", base64(prehashed()), data_, MinisignError::malformed_public_key},
      // Base64 of the key line where the key file's text belongs is still a key...
      {base64(lines_of(key_a()).at(1)), base64(prehashed()), data_, MinisignError::none},
      // ...but a key where the signature belongs is not a signature.
      {base64(key_a()), base64(key_a()), data_, MinisignError::malformed_signature},
  };
  for (const Case& c : cases) {
    const auto verdict = minisign_verify_base64(c.key, c.signature, c.data);
    EXPECT_EQ(verdict.code, c.expected) << verdict.error;
    // A message is given exactly when the code is not none.
    EXPECT_EQ(verdict.error.empty(), c.expected == MinisignError::none);
  }
}

// A key holds 2 algorithm bytes, an 8-byte key id and a 32-byte public key, 42 in all. The id is
// checked first, so key b alone yields key_id_mismatch.
TEST_F(Minisign, AnotherKeyIsRefused) {
  for (const std::string& sig : {prehashed(), legacy()}) {
    EXPECT_EQ(verify(key_b(), sig, data_), MinisignError::key_id_mismatch);
    // The right key id with another key's bytes: the signature itself fails.
    const std::string b_key_bytes = unbase64(lines_of(key_b()).at(1)).substr(10);
    // Key a's first 10 bytes joined with key b's 32 key bytes pass the id check, so the failure
    // moves to the Ed25519 check itself.
    auto lines = lines_of(key_a());
    lines.at(1) = base64(unbase64(lines.at(1)).substr(0, 10) + b_key_bytes);
    EXPECT_EQ(verify(joined(lines), sig, data_), MinisignError::invalid_signature);
  }
}

TEST_F(Minisign, TamperingIsFound) {
  std::string tampered_data = data_;
  tampered_data[100] ^= 1;
  const auto change_key_id = [](std::string& bytes) { bytes[2] ^= 1; };
  const auto change_signature = [](std::string& bytes) { bytes[40] ^= 1; };
  const auto change_global = [](std::string& bytes) { bytes[0] ^= 1; };
  for (const std::string& sig : {prehashed(), legacy()}) {
    EXPECT_EQ(verify(key_a(), sig, tampered_data), MinisignError::invalid_signature);
    EXPECT_EQ(verify(key_a(), sig, data_.substr(1)), MinisignError::invalid_signature);
    EXPECT_EQ(verify(key_a(), sig, ""), MinisignError::invalid_signature);

    auto lines = lines_of(sig);
    lines.at(2) += " and more";
    EXPECT_EQ(verify(key_a(), joined(lines), data_), MinisignError::invalid_global_signature);
    lines = lines_of(sig);
    lines.at(2) = "trusted comment: ";
    EXPECT_EQ(verify(key_a(), joined(lines), data_), MinisignError::invalid_global_signature);

    EXPECT_EQ(verify(key_a(), with_line_bytes(sig, 1, change_key_id), data_),
              MinisignError::key_id_mismatch);
    EXPECT_EQ(verify(key_a(), with_line_bytes(sig, 1, change_signature), data_),
              MinisignError::invalid_signature);
    EXPECT_EQ(verify(key_a(), with_line_bytes(sig, 3, change_global), data_),
              MinisignError::invalid_global_signature);
  }
  // A legacy signature relabelled as prehashed, and the other way round, checks another message.
  const auto to_prehashed = [](std::string& bytes) { bytes[1] = 'D'; };
  const auto to_legacy = [](std::string& bytes) { bytes[1] = 'd'; };
  // The second algorithm byte, 'D' for prehashed and 'd' for legacy, tells the verifier whether to
  // hash the data first. A swapped byte therefore checks the wrong message and fails as
  // invalid_signature, not as an unsupported algorithm.
  EXPECT_EQ(verify(key_a(), with_line_bytes(legacy(), 1, to_prehashed), data_),
            MinisignError::invalid_signature);
  EXPECT_EQ(verify(key_a(), with_line_bytes(prehashed(), 1, to_legacy), data_),
            MinisignError::invalid_signature);
}

// A key file must be exactly an "untrusted comment:" line and one line of strict Base64 that
// decodes to 42 bytes starting with "Ed". Empty or extra lines, spaces, wrong lengths, a bad
// character, an "ED" algorithm and a bare CR as a line end are all refused.
TEST_F(Minisign, MalformedFilesAreRefused) {
  const auto key_lines = lines_of(key_a());
  const std::string key_line = key_lines.at(1);
  const std::string key_bytes = unbase64(key_line);
  const std::string malformed_keys[] = {
      "",
      "\n",
      key_lines.at(0) + "\n",
      key_lines.at(0) + "\n\n",
      key_lines.at(0) + "\n" + key_line + "\n\n",
      key_lines.at(0) + "\n" + key_line + "\nextra\n",
      "comment: x\n" + key_line + "\n",
      key_lines.at(0) + "\n" + key_line.substr(1) + "\n",
      key_lines.at(0) + "\n" + key_line + "A\n",
      key_lines.at(0) + "\n " + key_line + "\n",
      key_lines.at(0) + "\n" + key_line + " \n",
      key_lines.at(0) + "\n" + base64(key_bytes.substr(0, 41)) + "\n",
      key_lines.at(0) + "\n" + base64(key_bytes + "x") + "\n",
      key_lines.at(0) + "\n" + base64("ED" + key_bytes.substr(2)) + "\n",
      key_lines.at(0) + "\n" + std::string(key_line).replace(4, 1, "*") + "\n",
      key_lines.at(0) + "\r" + key_line,
  };
  for (const std::string& text : malformed_keys) {
    const auto parsed = parse_minisign_public_key(text);
    EXPECT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.code, MinisignError::malformed_public_key) << text;
    EXPECT_FALSE(parsed.error.empty());
  }

  const auto sig = lines_of(prehashed());
  const std::string sig_bytes = unbase64(sig.at(1));
  struct Case {
    std::string text;
    MinisignError expected;
  };
  // Copies the four lines, replaces one of them, and rejoins them with a final newline.
  const auto with = [&](std::size_t index, const std::string& line) {
    auto lines = sig;
    lines.at(index) = line;
    return joined(lines);
  };
  const Case cases[] = {
      {"", MinisignError::malformed_signature},
      {joined({sig.at(0), sig.at(1), sig.at(2)}), MinisignError::malformed_signature},
      {joined({sig.at(1), sig.at(2), sig.at(3)}), MinisignError::malformed_signature},
      {prehashed() + "\n", MinisignError::malformed_signature},
      {prehashed() + "more\n", MinisignError::malformed_signature},
      {with(0, "comment: x"), MinisignError::malformed_signature},
      {with(2, "trusted: x"), MinisignError::malformed_signature},
      {with(1, sig.at(1).substr(4)), MinisignError::malformed_signature},
      {with(1, sig.at(1) + "===="), MinisignError::malformed_signature},
      {with(1, base64(sig_bytes.substr(0, 73))), MinisignError::malformed_signature},
      {with(1, base64(sig_bytes + "x")), MinisignError::malformed_signature},
      {with(3, sig.at(3).substr(0, sig.at(3).size() - 4)), MinisignError::malformed_signature},
      {with(3, base64(unbase64(sig.at(3)) + "x")), MinisignError::malformed_signature},
      {with(3, "not base64!"), MinisignError::malformed_signature},
      {with(1, base64("EX" + sig_bytes.substr(2))), MinisignError::unsupported_algorithm},
      {with(1, base64("ed" + sig_bytes.substr(2))), MinisignError::unsupported_algorithm},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_minisign_signature(c.text);
    EXPECT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.code, c.expected) << c.text;
    EXPECT_FALSE(parsed.error.empty());
  }
}

}  // namespace
}  // namespace talvane
