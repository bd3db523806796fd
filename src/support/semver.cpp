/*
 * Parses strict SemVer 2.0.0 text and orders versions by precedence. parse_semver peels the text
 * from the right: build metadata after the first '+', then the pre-release after the first '-' of
 * what remains, then exactly three dot-separated numbers. split_identifiers and parse_number check
 * each part, and every failure message quotes the whole input. compare_semver compares the three
 * numbers, then the pre-release identifiers pair by pair through compare_identifiers. Build
 * metadata is kept only as text and never compared.
 */
#include "support/semver.hpp"

#include <algorithm>
#include <limits>

namespace talvane {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool all_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), is_digit);
}

// A numeric identifier: "0" or digits without a leading zero.
bool is_numeric_identifier(std::string_view text) {
  return !text.empty() && all_digits(text) && (text.size() == 1 || text[0] != '0');
}

Result<std::uint64_t> parse_number(std::string_view text, const char* what) {
  if (!is_numeric_identifier(text)) {
    return Error{std::string("invalid ") + what + " number"};
  }
  std::uint64_t value = 0;
  for (const char c : text) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Rejects any value for which value * 10 + digit would pass the uint64 maximum
    // 18446744073709551615. For example, 1844674407370955161 still accepts a next digit of 5 but
    // not 6.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      return Error{std::string(what) + " number too large"};
    }
    value = value * 10 + digit;
  }
  return value;
}

// Dot-separated, non-empty identifiers of [0-9A-Za-z-]; numeric ones without leading zeros
// when `numeric_strict` (pre-release), any digits in build metadata.
Result<std::vector<std::string>> split_identifiers(std::string_view text, bool numeric_strict) {
  std::vector<std::string> parts;
  // An empty text, a leading or trailing dot, or two dots in a row each produce an empty part,
  // which fails.
  while (true) {
    const auto dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    if (part.empty()) return Error{"empty identifier"};
    if (!std::all_of(part.begin(), part.end(), is_identifier_char)) {
      return Error{"invalid character in an identifier"};
    }
    // Only parts made entirely of digits are checked for a leading zero. So "01" fails in a
    // pre-release, while "0a" passes there and build metadata accepts "01".
    if (numeric_strict && all_digits(part) && !is_numeric_identifier(part)) {
      return Error{"leading zero in a numeric identifier"};
    }
    parts.emplace_back(part);
    if (dot == text.npos) break;
    text.remove_prefix(dot + 1);
  }
  return parts;
}

int compare_identifiers(const std::string& a, const std::string& b) {
  const bool a_numeric = all_digits(a);
  const bool b_numeric = all_digits(b);
  if (a_numeric && b_numeric) {
    // No leading zeros, so the longer is the larger; no limit on size.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  }
  // Numeric identifiers rank below alphanumeric ones, so "alpha.1" < "alpha.beta".
  if (a_numeric != b_numeric) return a_numeric ? -1 : 1;
  // Other identifiers compare as ASCII text, so "Beta" < "alpha" because upper-case letters sort
  // first.
  const int order = a.compare(b);
  return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

}  // namespace

Result<SemVer> parse_semver(std::string_view text) {
  const auto fail = [&](const std::string& why) {
    return Error{"invalid version \"" + std::string(text) + "\": " + why};
  };
  std::string_view rest = text;
  SemVer version;
  // '+' is split off first because build metadata may contain '-'. In "1.0.0+build-7" the dash
  // belongs to the metadata.
  if (const auto plus = rest.find('+'); plus != rest.npos) {
    const auto build = split_identifiers(rest.substr(plus + 1), false);
    if (!build) return fail("build metadata: " + build.error);
    version.build = std::string(rest.substr(plus + 1));
    rest = rest.substr(0, plus);
  }
  // The first dash is taken, so in "1.0.0-rc-1" the pre-release is the single identifier "rc-1".
  if (const auto dash = rest.find('-'); dash != rest.npos) {
    auto prerelease = split_identifiers(rest.substr(dash + 1), true);
    if (!prerelease) return fail("pre-release: " + prerelease.error);
    version.prerelease = std::move(*prerelease);
    rest = rest.substr(0, dash);
  }
  const auto first_dot = rest.find('.');
  const auto second_dot = first_dot == rest.npos ? rest.npos : rest.find('.', first_dot + 1);
  if (second_dot == rest.npos) return fail("expected MAJOR.MINOR.PATCH");
  const auto major = parse_number(rest.substr(0, first_dot), "major");
  const auto minor = parse_number(rest.substr(first_dot + 1, second_dot - first_dot - 1), "minor");
  const auto patch = parse_number(rest.substr(second_dot + 1), "patch");
  // All three numbers are parsed before any is checked, and the first failure in major, minor,
  // patch order is the one reported.
  for (const auto* part : {&major, &minor, &patch}) {
    if (!*part) return fail(part->error);
  }
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

int compare_semver(const SemVer& a, const SemVer& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // A pre-release comes before its release.
  if (a.prerelease.empty() || b.prerelease.empty()) {
    if (a.prerelease.empty() == b.prerelease.empty()) return 0;
    return a.prerelease.empty() ? 1 : -1;
  }
  const std::size_t common = std::min(a.prerelease.size(), b.prerelease.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (const int order = compare_identifiers(a.prerelease[i], b.prerelease[i]); order != 0) {
      return order;
    }
  }
  // When all shared identifiers are equal, the longer list ranks higher, so "alpha" < "alpha.1".
  if (a.prerelease.size() == b.prerelease.size()) return 0;
  return a.prerelease.size() < b.prerelease.size() ? -1 : 1;
}

}  // namespace talvane
