#pragma once
// The client update check's wire format: the endpoint template and the client release document.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace talvane::shell {

struct UpdateTarget {
  std::string target;           // "linux", "darwin", "windows"
  std::string arch;             // "x86", "x86_64", "arm", "aarch64"
  std::string current_version;  // the running build's version
};

// This build's operating system and processor, in the template's words.
UpdateTarget this_build_target(std::string current_version);

// "<target>-<arch>", the key of the release document's `platforms`.
std::string platform_key(const UpdateTarget& target);

// Replaces {{target}}, {{arch}} and {{current_version}}, in their literal and their
// percent-encoded ("%7B%7Btarget%7D%7D") forms. The version is percent-encoded with control
// characters and "+" escaped.
std::string expand_update_endpoint(std::string_view endpoint_template, const UpdateTarget& target);

struct ClientRelease {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;  // RFC 3339, checked
  std::string url;
  std::string signature;  // Base64 of the signature file's text
};

// The body of a 2xx answer other than 204. With `platforms`, the entry under `platform`
// (missing: an error); otherwise `url` and `signature` at the top level.
Result<ClientRelease> parse_client_release(std::string_view body, std::string_view platform);

// The largest build the updater downloads unless the deployment sets max_build_mb.
inline constexpr std::uint64_t kDefaultMaxBuildBytes = 200ull * 1024 * 1024;

// What a build's signed trusted comment says: "talvane <version> <target>-<arch> <name>".
struct SignedBuild {
  std::string version;
  std::string platform;  // "<target>-<arch>"
  std::string name;      // the published file's name; may contain spaces
};

Result<SignedBuild> parse_build_comment(std::string_view trusted_comment);

// The signed comment must name the offered version and this build's platform; each mismatch
// has its own error.
Status check_build_comment(std::string_view trusted_comment, std::string_view offered_version,
                           std::string_view platform);

// The one line `talvane --version` prints (without its line end), and its reading: exactly
// "talvane <version>" with a semantic version, then at most one line end.
std::string version_line(std::string_view version);
Result<std::string> parse_version_line(std::string_view output);

}  // namespace talvane::shell
