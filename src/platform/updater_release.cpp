/*
 * Parses and checks what the update server and the signed build say about a release. The
 * compile-time target and architecture name this build, e.g. "linux-x86_64", and fill the endpoint
 * template. parse_client_release reads the server's JSON answer, preferring a per-platform entry
 * when "platforms" exists. parse_build_comment and check_build_comment read the minisign trusted
 * comment and compare it with the offer. version_line and parse_version_line produce and read the
 * one-line "talvane <version>" form that the --version probe expects.
 */
#include "platform/updater_release.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>
#include <vector>

#include "support/log_text.hpp"
#include "support/semver.hpp"

namespace talvane::shell {
namespace {

#if defined(__linux__)
constexpr const char* kTarget = "linux";
#elif defined(__APPLE__)
constexpr const char* kTarget = "darwin";
#elif defined(_WIN32)
constexpr const char* kTarget = "windows";
#else
#error "no update target for this operating system"
#endif

#if defined(__x86_64__) || defined(_M_X64)
constexpr const char* kArch = "x86_64";
#elif defined(__i386__) || defined(_M_IX86)
constexpr const char* kArch = "x86";
#elif defined(__aarch64__) || defined(_M_ARM64)
constexpr const char* kArch = "aarch64";
#elif defined(__arm__) || defined(_M_ARM)
constexpr const char* kArch = "arm";
#else
#error "no update architecture for this processor"
#endif

// Bytes are compared after tolower. Text shorter than prefix never matches.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

// Length of the placeholder `{{name}}` at the start of `text`, literal or percent-encoded
// (either case of hex digits), or 0.
std::size_t placeholder_length(std::string_view text, std::string_view name) {
  struct Braces {
    std::string_view open, close;
  };
  // Only the braces accept either case; the name must match exactly. So "%7b%7barch%7D%7D" counts,
  // consuming 6 + 4 + 6 = 16 bytes.
  for (const Braces braces : {Braces{"{{", "}}"}, Braces{"%7B%7B", "%7D%7D"}}) {
    if (!starts_with_ignoring_case(text, braces.open)) continue;
    const std::string_view rest = text.substr(braces.open.size());
    if (rest.starts_with(name) &&
        starts_with_ignoring_case(rest.substr(name.size()), braces.close)) {
      return braces.open.size() + name.size() + braces.close.size();
    }
  }
  return 0;
}

// Percent-encodes all but the unreserved characters of RFC 3986, so the value stays one path
// segment: "+", "/", "%", controls and non-ASCII bytes are escaped.
std::string percent_encode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    // Each other byte becomes "%" and two uppercase hex digits of its high and low nibble.
    // "1.0.0+build" becomes "1.0.0%2Bbuild".
    if (std::isalnum(byte) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  return out;
}

// The bounds check comes first, so a short text fails instead of reading past its end. value may
// be partly set when a non-digit fails the read.
bool digits_at(std::string_view text, std::size_t at, std::size_t count, int& value) {
  if (at + count > text.size()) return false;
  value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

int days_in_month(int year, int month) {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The caller checks month is 1 to 12 before this runs. A year divisible by 100 but not by 400 is
  // not leap, so its February has 28 days.
  return month == 2 && leap ? 29 : kDays[static_cast<std::size_t>(month - 1)];
}

// RFC 3339 date-time: YYYY-MM-DD("T"|"t"|" ")HH:MM:SS[.fraction]("Z"|"z"|("+"|"-")HH:MM).
bool is_rfc3339_date_time(std::string_view text) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The first digits_at checks its own bounds; the size check then guards every direct index up to
  // text[18].
  if (!digits_at(text, 0, 4, year) || text.size() < 19 || text[4] != '-' ||
      !digits_at(text, 5, 2, month) || text[7] != '-' || !digits_at(text, 8, 2, day) ||
      (text[10] != 'T' && text[10] != 't' && text[10] != ' ') || !digits_at(text, 11, 2, hour) ||
      text[13] != ':' || !digits_at(text, 14, 2, minute) || text[16] != ':' ||
      !digits_at(text, 17, 2, second)) {
    return false;
  }
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 ||
      minute > 59 || second > 60) {
    return false;
  }
  std::size_t at = 19;
  if (at < text.size() && text[at] == '.') {
    const std::size_t first_digit = ++at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    // A dot needs at least one digit after it; any number of fraction digits is accepted.
    if (at == first_digit) return false;
  }
  const std::string_view offset = text.substr(at);
  if (offset == "Z" || offset == "z") return true;
  int offset_hour = 0, offset_minute = 0;
  // Anything after the seconds or fraction other than Z, z or exactly ±HH:MM refuses the whole
  // text, trailing spaces included.
  return offset.size() == 6 && (offset[0] == '+' || offset[0] == '-') &&
         digits_at(offset, 1, 2, offset_hour) && offset[3] == ':' &&
         digits_at(offset, 4, 2, offset_minute) && offset_hour <= 23 && offset_minute <= 59;
}

Result<ClientRelease> failure(const std::string& why) {
  return Error{"invalid client release document: " + why};
}

// The string under `key` of `object`; absent (or null) gives nullopt, another type an error.
Result<std::optional<std::string>> optional_string(const nlohmann::json& object,
                                                   const std::string& key) {
  const auto found = object.find(key);
  // null counts as absent, so "notes": null and a missing notes key read the same.
  if (found == object.end() || found->is_null()) {
    return std::nullopt;
  }
  if (!found->is_string()) {
    return Error{"\"" + key + "\" is not a string"};
  }
  return found->get<std::string>();
}

}  // namespace

UpdateTarget this_build_target(std::string current_version) {
  return UpdateTarget{kTarget, kArch, std::move(current_version)};
}

std::string platform_key(const UpdateTarget& target) {
  return target.target + "-" + target.arch;
}

std::string expand_update_endpoint(std::string_view endpoint_template, const UpdateTarget& target) {
  // Only the version is percent-encoded; target and arch come from the constants above.
  const std::string version = percent_encode(target.current_version);
  const std::array<std::pair<std::string_view, std::string_view>, 3> variables = {{
      {"target", target.target},
      {"arch", target.arch},
      {"current_version", version},
  }};
  std::string out;
  std::size_t at = 0;
  // At each position the three placeholders are tried in turn, and one byte is copied when none
  // matches, so unknown placeholders stay literal. "/{{target}}-{{arch}}/{{current_version}}" with
  // version 1.0.0 on a Linux x86_64 build gives "/linux-x86_64/1.0.0".
  while (at < endpoint_template.size()) {
    const std::string_view rest = endpoint_template.substr(at);
    std::size_t consumed = 0;
    for (const auto& [name, value] : variables) {
      consumed = placeholder_length(rest, name);
      if (consumed != 0) {
        out += value;
        break;
      }
    }
    if (consumed == 0) {
      out += rest.front();
      consumed = 1;
    }
    at += consumed;
  }
  return out;
}

Result<ClientRelease> parse_client_release(std::string_view body, std::string_view platform) {
  const auto document = nlohmann::json::parse(body, nullptr, false);
  if (document.is_discarded()) return failure("not JSON");
  if (!document.is_object()) return failure("not a JSON object");

  ClientRelease release;
  // A "version" key is used even when null or of another type; "name" is read only when "version"
  // is absent.
  const std::string version_key = document.contains("version") ? "version" : "name";
  const auto version = optional_string(document, version_key);
  if (!version) return failure(version.error);
  if (!*version) return failure("no \"version\"");
  if (const auto parsed = parse_semver(**version); !parsed) return failure(parsed.error);
  release.version = **version;

  auto notes = optional_string(document, "notes");
  if (!notes) return failure(notes.error);
  release.notes = std::move(*notes);
  auto pub_date = optional_string(document, "pub_date");
  if (!pub_date) return failure(pub_date.error);
  if (*pub_date && !is_rfc3339_date_time(**pub_date)) {
    return failure("\"pub_date\" is not an RFC 3339 date and time: \"" + **pub_date + "\"");
  }
  release.pub_date = std::move(*pub_date);

  // Without "platforms", or with it null, url and signature come from the top level of the
  // document.
  const nlohmann::json* download = &document;
  std::string where;
  if (const auto platforms = document.find("platforms");
      platforms != document.end() && !platforms->is_null()) {
    if (!platforms->is_object()) return failure("\"platforms\" is not an object");
    const auto entry = platforms->find(std::string(platform));
    if (entry == platforms->end()) {
      return failure("no entry for the platform \"" + std::string(platform) + "\"");
    }
    if (!entry->is_object()) {
      return failure("the entry for \"" + std::string(platform) + "\" is not an object");
    }
    download = &*entry;
    where = " for \"" + std::string(platform) + "\"";
  }
  // Both fields must be non-empty strings. where adds the platform to the message when a platform
  // entry supplied them.
  for (const auto& [key, field] :
       {std::pair{"url", &release.url}, std::pair{"signature", &release.signature}}) {
    const auto value = optional_string(*download, key);
    if (!value) return failure(value.error + where);
    if (!*value || (*value)->empty()) return failure(std::string("no \"") + key + "\"" + where);
    *field = **value;
  }
  return release;
}

namespace {

constexpr std::string_view kProgram = "talvane";
// How much of an unsigned text an error message shows.
constexpr std::size_t kShownBytes = 120;

bool has_control_character(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

}  // namespace

Result<SignedBuild> parse_build_comment(std::string_view comment) {
  auto refuse = [&](const std::string& why) {
    return Error{"the signed trusted comment " + quoted_text(comment, kShownBytes) +
                 " is not \"talvane <version> <target>-<arch> <name>\": " + why};
  };
  if (has_control_character(comment)) return refuse("it contains control characters");
  std::vector<std::string_view> words;
  std::string_view rest = comment;
  // The first three spaces end the program, version and platform words; the rest, spaces included,
  // is the name. "talvane 1.2.3 linux-x86_64 my build" gives the name "my build".
  for (int i = 0; i < 3; ++i) {
    const std::size_t space = rest.find(' ');
    if (space == std::string_view::npos) return refuse("too few words");
    words.push_back(rest.substr(0, space));
    rest.remove_prefix(space + 1);
  }
  if (words[0] != kProgram) return refuse("it does not start with \"talvane \"");
  if (!parse_semver(words[1])) return refuse("the version is not a semantic version");
  const std::size_t dash = words[2].find('-');
  // The platform needs text on both sides of its first dash: "linux-x86_64" passes, while "-x86"
  // and "linux-" do not.
  if (dash == 0 || dash == std::string_view::npos || dash + 1 == words[2].size())
    return refuse("the platform is not <target>-<arch>");
  if (rest.empty() || words[1].empty()) return refuse("no name");
  return SignedBuild{std::string(words[1]), std::string(words[2]), std::string(rest)};
}

Status check_build_comment(std::string_view comment, std::string_view offered_version,
                           std::string_view platform) {
  Result<SignedBuild> build = parse_build_comment(comment);
  if (!build) return Error{build.error};
  // Versions compare as strings, so "1.2.3+a" signed and "1.2.3+b" offered do not match. The
  // unsigned offered text is shown through loggable_text.
  if (build->version != offered_version)
    return Error{"the build was signed as version " + build->version + " but offered as " +
                 loggable_text(offered_version, kShownBytes)};
  if (build->platform != platform)
    return Error{"the build was signed for " + build->platform + ", not for " +
                 std::string(platform)};
  return {};
}

std::string version_line(std::string_view version) {
  return std::string(kProgram) + " " + std::string(version);
}

Result<std::string> parse_version_line(std::string_view output) {
  std::string_view line = output;
  // One trailing newline is allowed. A "\r" or any earlier line break remains and is refused as a
  // control character. "talvane 1.2.3\n" gives "1.2.3".
  if (line.ends_with('\n')) line.remove_suffix(1);
  const std::string prefix = std::string(kProgram) + " ";
  if (!line.starts_with(prefix) || has_control_character(line))
    return Error{"the new program printed " + quoted_text(output, kShownBytes) +
                 ", not one line \"talvane <version>\""};
  const std::string_view version = line.substr(prefix.size());
  if (!parse_semver(version))
    return Error{"the new program printed " + quoted_text(output, kShownBytes) +
                 ", whose version is not a semantic version"};
  return std::string(version);
}

}  // namespace talvane::shell
