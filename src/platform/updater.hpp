#pragma once
// The shell's client updater: asks the update endpoint for a newer build. Installing it is the
// platform's part: on Linux (updater_linux.hpp) it is streamed into a file beside the program,
// its minisign signature and signed comment are checked, the new program is asked its version
// and only then put in place of the running one.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell.hpp"
#include "platform/updater_release.hpp"
#include "support/http_client.hpp"
#include "support/minisign.hpp"
#include "support/result.hpp"

namespace talvane::shell {

struct UpdaterLimits {
  std::uint64_t max_answer_bytes = kDefaultMaxBodyBytes;  // of the check's answer
  std::uint64_t max_build_bytes = kDefaultMaxBuildBytes;  // of the build
  // How long the new program may take to print its version.
  std::chrono::milliseconds version_probe{10'000};
};

struct Updater {
  UpdaterConfig config;
  MinisignPublicKey public_key;         // config.pubkey, read once
  std::vector<HttpHeader> headers;      // sent with every request
  std::vector<HttpHeader> credentials;  // sent only to URLs of `credentials_origin`'s origin
  std::string credentials_origin;
  UpdaterLimits limits;
  std::string app_version;
  std::vector<std::string> args;  // handed to the new build when it starts
  std::optional<std::string> ca_file;
  std::filesystem::path executable;  // the running program's file, where a build is installed
};

// Fails without an endpoint, without a public key or with one that is not a minisign key,
// or with a version that is not SemVer. Makes no request.
Result<Updater> make_updater(const UpdaterPlugin& plugin, std::string app_version,
                             std::vector<std::string> args,
                             std::optional<std::string> ca_file = std::nullopt,
                             UpdaterLimits limits = {});

// A GET as the updater sends it: its headers, the keys only to their origin, the answer
// limit, and no time limit but the client's stall limit.
HttpRequest updater_request(const Updater& updater, std::string url, const char* accept);

// One GET on the expanded endpoint. Nothing when the answer is 204 or offers a
// version that is not newer than the running one.
Result<std::optional<ClientRelease>> updater_check(const Updater& updater);

}  // namespace talvane::shell
