#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/semver.hpp"

namespace talvane {
namespace {

SemVer parsed(const std::string& text) {
  const auto version = parse_semver(text);
  EXPECT_TRUE(version) << text << ": " << version.error;
  return version ? *version : SemVer{};
}

TEST(Semver, ParsesTheParts) {
  const SemVer version = parsed("12.0.345-rc.1.x-y+build.007.sha-1");
  EXPECT_EQ(version.major, 12u);
  EXPECT_EQ(version.minor, 0u);
  EXPECT_EQ(version.patch, 345u);
  EXPECT_EQ(version.prerelease, (std::vector<std::string>{"rc", "1", "x-y"}));
  EXPECT_EQ(version.build, "build.007.sha-1");

  const SemVer largest = parsed("18446744073709551615.0.0");
  EXPECT_EQ(largest.major, 18446744073709551615u);
  EXPECT_TRUE(parsed("1.0.0-0A.is.legal").prerelease.size() == 3);
}

TEST(Semver, PrecedenceFollowsTheStandardsExamples) {
  const std::vector<std::string> ascending = {
      "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
      "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
      "1.0.0-rc.1",  "1.0.0",         "2.0.0",
      "2.1.0",       "2.1.1",         "10.0.0",
  };
  for (std::size_t i = 0; i < ascending.size(); ++i) {
    for (std::size_t j = 0; j < ascending.size(); ++j) {
      const int order = compare_semver(parsed(ascending[i]), parsed(ascending[j]));
      const int expected = i < j ? -1 : (i > j ? 1 : 0);
      EXPECT_EQ(order, expected) << ascending[i] << " vs " << ascending[j];
    }
  }
}

TEST(Semver, PrecedenceEdges) {
  struct Case {
    std::string a, b;
    int expected;
  };
  const Case cases[] = {
      // Build metadata is no part of precedence.
      {"1.0.0+build.1", "1.0.0+build.2", 0},
      {"1.0.0-rc.1+a", "1.0.0-rc.1", 0},
      // Numeric identifiers compare as numbers, however long; before alphanumeric ones.
      {"1.0.0-99999999999999999999999", "1.0.0-100000000000000000000000", -1},
      {"1.0.0-2", "1.0.0-10", -1},
      {"1.0.0-999", "1.0.0-a", -1},
      // Alphanumeric identifiers compare in ASCII order.
      {"1.0.0-Beta", "1.0.0-alpha", -1},
      {"1.0.0-a-b", "1.0.0-a", 1},
      {"0.9.9", "0.10.0", -1},
      {"2.0.0", "1.99.99", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compare_semver(parsed(c.a), parsed(c.b)), c.expected) << c.a << " vs " << c.b;
    EXPECT_EQ(compare_semver(parsed(c.b), parsed(c.a)), -c.expected) << c.b << " vs " << c.a;
  }
}

TEST(Semver, RefusesInvalidVersions) {
  const std::string invalid[] = {
      "",
      "1",
      "1.0",
      "1.0.0.0",
      "v1.0.0",
      "=1.0.0",
      " 1.0.0",
      "1.0.0 ",
      "1.0.0\n",
      "01.0.0",
      "1.00.0",
      "1.0.01",
      "1.0.0-01",
      "1.0.0-alpha.01",
      "1.0.0-",
      "1.0.0-alpha..1",
      "1.0.0-alpha.",
      "1.0.0+",
      "1.0.0+build..1",
      "1.0.0+a+b",
      "1.0.0-al_pha",
      "1.0.0-ä",
      "1..0",
      ".1.0.0",
      "1.0.-0",
      "-1.0.0",
      "+1.0.0",
      "1.0.0junk",
      "1.0.x",
      "18446744073709551616.0.0",
      "1.99999999999999999999.0",
  };
  for (const std::string& text : invalid) {
    const auto version = parse_semver(text);
    EXPECT_FALSE(version) << "accepted \"" << text << "\"";
    EXPECT_FALSE(version.error.empty()) << text;
  }
}

}  // namespace
}  // namespace talvane
