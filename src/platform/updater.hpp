#pragma once
// The shell's client updater: asks the update endpoint for a newer build, streams it into a
// file beside the program, checks its minisign signature and signed comment, asks the new
// program its version and only then puts it in place of the running one.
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

#ifndef _WIN32
#include "platform/self_install_linux.hpp"
#endif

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
  std::filesystem::path executable;  // the running program's file, where it is replaced
};

// Fails without an endpoint, without a public key or with one that is not a minisign key,
// or with a version that is not SemVer. Makes no request.
Result<Updater> make_updater(const UpdaterPlugin& plugin, std::string app_version,
                             std::vector<std::string> args,
                             std::optional<std::string> ca_file = std::nullopt,
                             UpdaterLimits limits = {});

// One GET on the expanded endpoint. Nothing when the answer is 204 or offers a
// version that is not newer than the running one.
Result<std::optional<ClientRelease>> updater_check(const Updater& updater);

#ifndef _WIN32
// The release's file, streamed into an install temporary beside the program. A build over
// the size limit is refused from its Content-Length before the body is read, or as it passes
// the limit. `on_chunk` gets the running total and the announced length after every received
// piece; `on_finish` runs after the last.
using DownloadProgress =
    std::function<void(std::uint64_t total, std::optional<std::uint64_t> content_length)>;
Result<InstallTemporary> updater_download(const Updater& updater, const ClientRelease& release,
                                          const DownloadProgress& on_chunk,
                                          const std::function<void()>& on_finish);

// The signature, then the signed comment: this version, this platform.
Status updater_verify(const Updater& updater, const ClientRelease& release,
                      const InstallTemporary& build);

// Seals the verified file and runs it with --version: it must print "talvane <offered version>"
// and end well within the limit.
Status updater_probe(const Updater& updater, const ClientRelease& release, InstallTemporary& build);

// Puts the probed build in place of the running program.
Status updater_install(const Updater& updater, InstallTemporary& build);

// Starts the installed program in place of this one; returns only on failure.
Status updater_restart(const Updater& updater);
#endif

}  // namespace talvane::shell
