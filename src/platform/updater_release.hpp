#pragma once
// The client update check's wire format: the endpoint template and the client release document.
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

}  // namespace talvane::shell
