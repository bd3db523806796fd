/*
 * Tests parse_semver on one detailed version and on a table of cases shared with the server's and
 * the page's tests, and compare_semver on an ascending list and on explicit pairs from that same
 * table. The parsed helper records a parse failure as a test failure yet still returns a value, so
 * comparisons run on.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "support/semver.hpp"

namespace talvane {
namespace {

SemVer parsed(const std::string& text) {
  const auto version = parse_semver(text);
  EXPECT_TRUE(version) << text << ": " << version.error;
  // A default SemVer stands in after a failure so the calling test continues.
  return version ? *version : SemVer{};
}

TEST(Semver, ParsesTheParts) {
  const SemVer version = parsed("12.0.345-rc.1.x-y+build.007.sha-1");
  EXPECT_EQ(version.major, 12u);
  EXPECT_EQ(version.minor, 0u);
  EXPECT_EQ(version.patch, 345u);
  EXPECT_EQ(version.prerelease, (std::vector<std::string>{"rc", "1", "x-y"}));
  EXPECT_EQ(version.build, "build.007.sha-1");

  // The largest 64-bit unsigned value must parse without overflow.
  const SemVer largest = parsed("18446744073709551615.0.0");
  EXPECT_EQ(largest.major, 18446744073709551615u);
  // "0A" has a leading zero but is not numeric, so it counts as a valid identifier.
  EXPECT_TRUE(parsed("1.0.0-0A.is.legal").prerelease.size() == 3);
}

// The table of cases the server's and the page's tests read too.
nlohmann::json shared_cases() {
  const auto file = std::filesystem::path(TALVANE_TEST_DATA).parent_path().parent_path() /
                    "fixtures" / "semver-cases.json";
  std::ifstream in(file);
  EXPECT_TRUE(in) << "cannot read " << file;
  // With exceptions off, bad JSON yields a discarded value, so the following contains checks fail
  // the test instead of throwing.
  return nlohmann::json::parse(in, nullptr, false);
}

TEST(Semver, AcceptsTheSharedValidCasesAndRefusesTheInvalidOnes) {
  const auto cases = shared_cases();
  ASSERT_TRUE(cases.contains("valid") && cases.contains("invalid"));
  ASSERT_FALSE(cases["valid"].empty() || cases["invalid"].empty());
  for (const auto& [list, accepted] : {std::pair{"valid", true}, std::pair{"invalid", false}}) {
    for (const auto& text : cases[list]) {
      const auto version = parse_semver(text.get<std::string>());
      EXPECT_EQ(static_cast<bool>(version), accepted) << list << ": " << text;
      if (!accepted) {
        EXPECT_FALSE(version.error.empty()) << text;
      }
    }
  }
}

TEST(Semver, PrecedenceFollowsTheSharedOrder) {
  const auto cases = shared_cases();
  ASSERT_TRUE(cases.contains("ascending"));
  const auto ascending = cases["ascending"].get<std::vector<std::string>>();
  ASSERT_FALSE(ascending.empty());
  // Every ordered pair is checked, so the list must be strictly ascending; for instance entries 0
  // and 2 must give -1, entries 2 and 0 give 1, and an entry against itself gives 0.
  for (std::size_t i = 0; i < ascending.size(); ++i) {
    for (std::size_t j = 0; j < ascending.size(); ++j) {
      const int order = compare_semver(parsed(ascending[i]), parsed(ascending[j]));
      const int expected = i < j ? -1 : (i > j ? 1 : 0);
      EXPECT_EQ(order, expected) << ascending[i] << " vs " << ascending[j];
    }
  }
}

TEST(Semver, PrecedenceOfTheSharedPairs) {
  const auto cases = shared_cases();
  ASSERT_TRUE(cases.contains("pairs"));
  ASSERT_FALSE(cases["pairs"].empty());
  // Each pair is [a, b, expected]; checking the reverse order as well requires the comparison to
  // be antisymmetric.
  for (const auto& pair : cases["pairs"]) {
    const auto a = pair.at(0).get<std::string>();
    const auto b = pair.at(1).get<std::string>();
    const int expected = pair.at(2).get<int>();
    EXPECT_EQ(compare_semver(parsed(a), parsed(b)), expected) << a << " vs " << b;
    EXPECT_EQ(compare_semver(parsed(b), parsed(a)), -expected) << b << " vs " << a;
  }
}

}  // namespace
}  // namespace talvane
