/*
 * Tests the release helpers: the UpdateTarget for the running build, placeholder expansion in an
 * update endpoint template, and parsing a release JSON document for one platform key. Endpoint
 * cases feed a fixed target and varying versions to expand_update_endpoint and compare whole URLs.
 * Parse cases cover the per-platform and flat document shapes, then a table of bad bodies whose
 * error text must contain a given fragment. Each pub_date is placed in a minimal, otherwise valid
 * document, so only the date decides acceptance.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/updater_release.hpp"

namespace talvane::shell {
namespace {

// The build's own key is checked only on the two Linux architectures listed. On other platforms
// only the version and the hand-built key are compared.
TEST(UpdaterRelease, ThisBuildsTargetNamesItsPlatform) {
  const UpdateTarget target = this_build_target("2.0.0");
  EXPECT_EQ(target.current_version, "2.0.0");
#if defined(__linux__) && defined(__x86_64__)
  EXPECT_EQ(platform_key(target), "linux-x86_64");
#elif defined(__linux__) && defined(__aarch64__)
  EXPECT_EQ(platform_key(target), "linux-aarch64");
#endif
  // platform_key joins target and arch with a dash, so a braced UpdateTarget of target, arch and
  // version gives "windows-x86"; the version plays no part.
  EXPECT_EQ(platform_key({"windows", "x86", "1.0.0"}), "windows-x86");
}

TEST(UpdaterRelease, ExpandsTheEndpointTemplate) {
  struct Case {
    std::string template_text;
    std::string version;
    std::string expected;
  };
  // Every case expands with target "linux" and arch "x86_64". Placeholders are recognised both
  // literally and percent-encoded, in either hex case. The version is percent-encoded on the way
  // in: "+" becomes %2B, space %20, "/" %2F, byte 0x01 %01 and "%" %25, while "-" and "." stay. In
  // "{{{arch}}}" only the inner placeholder matches, so the outer braces remain around "x86_64".
  const Case cases[] = {
      {"https://m.example/updates/desktop/{{target}}/{{arch}}/{{current_version}}", "2.0.0",
       "https://m.example/updates/desktop/linux/x86_64/2.0.0"},
      {"https://m.example/updates/desktop/%7B%7Btarget%7D%7D/%7B%7Barch%7D%7D/"
       "%7B%7Bcurrent_version%7D%7D",
       "2.0.0", "https://m.example/updates/desktop/linux/x86_64/2.0.0"},
      {"https://m.example/%7b%7btarget%7d%7d/%7B%7barch%7d%7D", "2.0.0",
       "https://m.example/linux/x86_64"},
      {"https://m.example/{{current_version}}", "2.0.0-rc.1+build.5",
       "https://m.example/2.0.0-rc.1%2Bbuild.5"},
      {"https://m.example/{{current_version}}", "2 0/\x01%", "https://m.example/2%200%2F%01%25"},
      {"https://m.example/"
       "{{target}}?t={{target}}&v={{current_version}}&v2=%7B%7Bcurrent_version%7D%7D",
       "1.0.0+x", "https://m.example/linux?t=linux&v=1.0.0%2Bx&v2=1.0.0%2Bx"},
      // Anything that is not exactly a placeholder stays as it is.
      {"https://m.example/{{Target}}/{target}/{{arch}/%7B%7Btarget}}/{{{arch}}}", "1.0.0",
       "https://m.example/{{Target}}/{target}/{{arch}/%7B%7Btarget}}/{x86_64}"},
      {"", "1.0.0", ""},
      {"{{", "1.0.0", "{{"},
  };
  // The template is printed with any mismatch so the failing row can be told apart from the
  // others.
  for (const Case& c : cases) {
    EXPECT_EQ(expand_update_endpoint(c.template_text, {"linux", "x86_64", c.version}), c.expected)
        << c.template_text;
  }
  // A value that looks like a placeholder is not expanded again.
  EXPECT_EQ(expand_update_endpoint("/{{target}}/{{arch}}", {"{{arch}}", "x86", "1.0.0"}),
            "/{{arch}}/x86");
}

// With "platforms", url and signature come from the entry under the key passed in. The other
// platform entry and the unknown "extra" field are ignored.
TEST(UpdaterRelease, ParsesReleaseDocuments) {
  const auto with_platforms = parse_client_release(
      R"({"version": "2.1.0", "notes": "Fixes", "pub_date": "2026-12-15T10:20:30.123Z",
          "platforms": {"linux-x86_64": {"url": "https://m.example/b/1", "signature": "c2ln"},
                        "windows-x86_64": {"url": "https://m.example/b/2", "signature": "d2lu"}},
          "extra": [1, 2]})",
      "linux-x86_64");
  ASSERT_TRUE(with_platforms) << with_platforms.error;
  EXPECT_EQ(with_platforms->version, "2.1.0");
  EXPECT_EQ(with_platforms->notes, "Fixes");
  EXPECT_EQ(with_platforms->pub_date, "2026-12-15T10:20:30.123Z");
  EXPECT_EQ(with_platforms->url, "https://m.example/b/1");
  EXPECT_EQ(with_platforms->signature, "c2ln");

  // "name" stands in for "version", and the version may carry prerelease and build parts. Absent
  // notes and pub_date come back as nullopt, not as empty strings.
  const auto flat = parse_client_release(
      R"({"name": "3.0.0-beta.2+7", "url": "https://m.example/flat", "signature": "ZmxhdA=="})",
      "linux-x86_64");
  ASSERT_TRUE(flat) << flat.error;
  EXPECT_EQ(flat->version, "3.0.0-beta.2+7");
  EXPECT_EQ(flat->notes, std::nullopt);
  EXPECT_EQ(flat->pub_date, std::nullopt);
  EXPECT_EQ(flat->url, "https://m.example/flat");
  EXPECT_EQ(flat->signature, "ZmxhdA==");
}

// Accepted forms: lowercase "t" and "z", a space as the separator, a seconds field of 60, a
// fraction of any length, and offsets up to 23:59. February 29 is accepted in a leap year,
// including a century year divisible by 400.
TEST(UpdaterRelease, AcceptsRfc3339DateTimes) {
  for (const std::string date :
       {"2026-12-15T10:20:30Z", "2026-12-15t10:20:30z", "2026-12-15 10:20:30+01:00",
        "2024-02-29T23:59:60.5-23:59", "2000-02-29T00:00:00.000000001+00:00"}) {
    // The platform key "k" does not matter here, because the document is flat.
    const auto release = parse_client_release(
        R"({"version":"1.0.0","url":"u","signature":"s","pub_date":")" + date + "\"}", "k");
    EXPECT_TRUE(release) << date << ": " << release.error;
  }
}

TEST(UpdaterRelease, RefusesBadDocuments) {
  struct Case {
    std::string body;
    std::string error_part;
  };
  // ok_tail supplies url and signature and closes the object, so the version or field-type fault
  // is the only thing wrong in those rows.
  const std::string ok_tail = R"(, "url": "u", "signature": "s"})";
  // Empty, HTML and unterminated bodies count as "not JSON", while valid JSON of another kind is
  // "not a JSON object". A version with a leading "v", or with only two parts, is refused with the
  // offending text in the message. An empty signature counts as missing. A top-level signature
  // does not fill in one missing from the platform's entry.
  const Case cases[] = {
      {"", "not JSON"},
      {"<html>Bad gateway</html>", "not JSON"},
      {R"({"version": "1.0.0")", "not JSON"},
      {R"(["1.0.0"])", "not a JSON object"},
      {R"("1.0.0")", "not a JSON object"},
      {"null", "not a JSON object"},
      {R"({"url": "u", "signature": "s"})", "version"},
      {R"({"version": 2})", "\"version\" is not a string"},
      {R"({"version": "v1.0.0")" + ok_tail, "v1.0.0"},
      {R"({"name": "1.0")" + ok_tail, "1.0"},
      {R"({"version": "1.0.0", "notes": 5)" + ok_tail, "\"notes\" is not a string"},
      {R"({"version": "1.0.0", "pub_date": 1765794030)" + ok_tail, "\"pub_date\" is not a string"},
      {R"({"version": "1.0.0", "url": "u"})", "no \"signature\""},
      {R"({"version": "1.0.0", "signature": "s"})", "no \"url\""},
      {R"({"version": "1.0.0", "url": 7, "signature": "s"})", "\"url\" is not a string"},
      {R"({"version": "1.0.0", "url": "u", "signature": ""})", "no \"signature\""},
      {R"({"version": "1.0.0", "platforms": {"windows-x86_64": {"url": "u", "signature": "s"}}})",
       "no entry for the platform \"linux-x86_64\""},
      {R"({"version": "1.0.0", "platforms": {"linux-x86_64": {"url": "u"}}, "signature": "s"})",
       "no \"signature\" for \"linux-x86_64\""},
      {R"({"version": "1.0.0", "platforms": {"linux-x86_64": "u"}})", "not an object"},
      {R"({"version": "1.0.0", "platforms": []})", "\"platforms\" is not an object"},
      {R"({"version": "1.0.0", "platforms": {"linux-x86_64": {"url": ["u"], "signature": "s"}}})",
       "\"url\" is not a string for \"linux-x86_64\""},
  };
  for (const Case& c : cases) {
    const auto release = parse_client_release(c.body, "linux-x86_64");
    EXPECT_FALSE(release) << c.body;
    // Matching a fragment with find, rather than the whole message, pins only the part each row is
    // about.
    EXPECT_NE(release.error.find(c.error_part), std::string::npos)
        << c.body << " -> " << release.error;
  }

  // Refused: no time or no offset, a time without seconds, an empty fraction, month 13 or 0, day
  // 0, February 29 in a common year, April 31, hour 24, minute 60, second 61, an offset without a
  // colon or of 24 hours, another separator, a trailing space, a two-digit year, an HTTP-style
  // date, a "UTC" suffix, and February 29 in a century year not divisible by 400.
  for (const std::string date : {"",
                                 "2026-12-15",
                                 "2026-12-15T10:20:30",
                                 "2026-12-15T10:20Z",
                                 "2026-12-15T10:20:30.Z",
                                 "2026-13-15T10:20:30Z",
                                 "2026-02-29T10:20:30Z",
                                 "2026-04-31T10:20:30Z",
                                 "2026-12-15T24:00:00Z",
                                 "2026-12-15T10:60:30Z",
                                 "2026-12-15T10:20:61Z",
                                 "2026-12-15T10:20:30+0100",
                                 "2026-12-15T10:20:30+24:00",
                                 "2026-12-15X10:20:30Z",
                                 "2026-12-15T10:20:30Z ",
                                 "26-12-15T10:20:30Z",
                                 "Tue, 15 Dec 2026 10:20:30 GMT",
                                 "2026-12-15T10:20:30UTC",
                                 "2026-00-10T10:20:30Z",
                                 "2026-12-00T10:20:30Z",
                                 "1900-02-29T00:00:00Z"}) {
    const auto release = parse_client_release(
        R"({"version":"1.0.0","url":"u","signature":"s","pub_date":")" + date + "\"}", "k");
    EXPECT_FALSE(release) << "accepted pub_date \"" << date << "\"";
    // The error must name pub_date, which shows the refusal came from the date check and not from
    // some other field.
    EXPECT_NE(release.error.find("pub_date"), std::string::npos) << release.error;
  }
}

}  // namespace
}  // namespace talvane::shell
