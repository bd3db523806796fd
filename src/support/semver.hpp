#pragma once
// Semantic versions (SemVer 2.0.0): parsing and precedence.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace talvane {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> prerelease;  // dot-separated identifiers, empty for a release
  std::string build;                    // metadata after "+"; no part of precedence
};

// Strict SemVer 2.0.0: no leading "v", no leading zeros in numbers, no empty identifiers.
Result<SemVer> parse_semver(std::string_view text);

// Precedence: negative when a < b, zero when equal (build metadata ignored), positive when a > b.
int compare_semver(const SemVer& a, const SemVer& b);

}  // namespace talvane
