#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "support/crash_dsn.hpp"

namespace talvane {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(CrashDsn, ParsesTheForms) {
  struct Case {
    std::string dsn;
    std::string key, secret, host;
    int port;
    std::string path, project, url;
  };
  const Case cases[] = {
      {"https://abc123@o1.ingest.example.io/42", "abc123", "", "o1.ingest.example.io", 0, "", "42",
       "https://o1.ingest.example.io/api/42/envelope/"},
      {"http://abc:s3cret@localhost:9000/7", "abc", "s3cret", "localhost", 9000, "", "7",
       "http://localhost:9000/api/7/envelope/"},
      {"https://abc@example.com/sentry/sub/1234", "abc", "", "example.com", 0, "/sentry/sub",
       "1234", "https://example.com/sentry/sub/api/1234/envelope/"},
      {"http://abc@[::1]:8080/3", "abc", "", "::1", 8080, "", "3",
       "http://[::1]:8080/api/3/envelope/"},
      {"HTTPS://abc@example.com/5?timeout=2", "abc", "", "example.com", 0, "", "5",
       "https://example.com/api/5/envelope/"},
      {"https://abc@[2001:db8::1]/9#fragment", "abc", "", "2001:db8::1", 0, "", "9",
       "https://[2001:db8::1]/api/9/envelope/"},
      {"https://abc@example.com:65535/1", "abc", "", "example.com", 65535, "", "1",
       "https://example.com:65535/api/1/envelope/"},
  };
  for (const Case& c : cases) {
    const auto dsn = parse_sentry_dsn(c.dsn);
    ASSERT_TRUE(dsn) << c.dsn << ": " << dsn.error;
    EXPECT_EQ(dsn->public_key, c.key) << c.dsn;
    EXPECT_EQ(dsn->secret_key, c.secret) << c.dsn;
    EXPECT_EQ(dsn->host, c.host) << c.dsn;
    EXPECT_EQ(dsn->port, c.port) << c.dsn;
    EXPECT_EQ(dsn->path, c.path) << c.dsn;
    EXPECT_EQ(dsn->project_id, c.project) << c.dsn;
    EXPECT_EQ(sentry_envelope_url(*dsn), c.url) << c.dsn;
  }
}

TEST(CrashDsn, RefusesBadDsnsWithAClearReason) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "it is empty"},
      {"abc@example.com/42", "no scheme"},
      {"ftp://abc@example.com/42", "unsupported scheme \"ftp\""},
      {"https://example.com/42", "no public key"},
      {"https://@example.com/42", "public key is empty"},
      {"https://:secret@example.com/42", "public key is empty"},
      {"https://abc@/42", "no host"},
      {"https://abc@:9000/42", "no host"},
      {"https://abc@[::1/42", "unclosed"},
      {"https://abc@[::1]x/42", "unexpected text after the host"},
      {"https://abc@example.com:0/42", "invalid port \"0\""},
      {"https://abc@example.com:65536/42", "invalid port \"65536\""},
      {"https://abc@example.com:999999/42", "invalid port \"999999\""},
      {"https://abc@example.com:http/42", "invalid port \"http\""},
      {"https://abc@example.com:/42", "invalid port \"\""},
      {"https://abc@example.com", "no project id"},
      {"https://abc@example.com/", "no project id"},
      {"https://abc@example.com/42/", "no project id"},
      {"https://abc@example.com/project", "project id \"project\" is not a number"},
      {"https://abc@example.com/42 ", "spaces or control characters"},
      {"https://abc\r\n@example.com/42", "spaces or control characters"},
  };
  for (const auto& [text, reason] : cases) {
    const auto dsn = parse_sentry_dsn(text);
    ASSERT_FALSE(dsn) << text;
    EXPECT_THAT(dsn.error, StartsWith("invalid crash-report DSN: ")) << text;
    EXPECT_THAT(dsn.error, HasSubstr(reason)) << text;
  }
}

TEST(CrashDsn, AuthHeaderCarriesTheKeysAndTheClient) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://pub@example.com/1",
       "Sentry sentry_version=7, sentry_client=talvane-native/1.0, sentry_key=pub"},
      {"https://pub:sec@example.com/1",
       "Sentry sentry_version=7, sentry_client=talvane-native/1.0, sentry_key=pub, "
       "sentry_secret=sec"},
  };
  for (const auto& [text, header] : cases) {
    const auto dsn = parse_sentry_dsn(text);
    ASSERT_TRUE(dsn) << text;
    EXPECT_EQ(sentry_auth_header(*dsn, "talvane-native/1.0"), header) << text;
  }
}

}  // namespace
}  // namespace talvane
