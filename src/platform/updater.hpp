#pragma once
// The shell's client updater: asks the update endpoint for a newer build, downloads
// it, checks its minisign signature and installs it with this system's installer.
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
#include "support/result.hpp"

namespace talvane::shell {

struct Updater {
  UpdaterConfig config;
  std::vector<HttpHeader> headers;      // sent with every request
  std::vector<HttpHeader> credentials;  // sent only to URLs of `credentials_origin`'s origin
  std::string credentials_origin;
  std::uint64_t max_body_bytes = kDefaultMaxBodyBytes;  // of the check's answer and the build
  std::string app_version;
  std::vector<std::string> args;  // handed to the new build when it starts
  std::optional<std::string> ca_file;
  std::filesystem::path executable;  // the running program's file, where it is replaced
};

// Also removes what an interrupted install left beside the program.
// Fails without an endpoint, without a public key, or with a version that is not SemVer.
Result<Updater> make_updater(const UpdaterPlugin& plugin, std::string app_version,
                             std::vector<std::string> args,
                             std::optional<std::string> ca_file = std::nullopt,
                             std::uint64_t max_body_bytes = kDefaultMaxBodyBytes);

// One GET on the expanded endpoint. Nothing when the answer is 204 or offers a
// version that is not newer than the running one.
Result<std::optional<ClientRelease>> updater_check(const Updater& updater);

// The release's file, whole, in memory. `on_chunk` gets the running total and the
// announced length after every received piece; `on_finish` runs after the last.
using DownloadProgress =
    std::function<void(std::uint64_t total, std::optional<std::uint64_t> content_length)>;
Result<std::string> updater_download(const Updater& updater, const ClientRelease& release,
                                     const DownloadProgress& on_chunk,
                                     const std::function<void()>& on_finish);

Status updater_verify(const Updater& updater, const ClientRelease& release, std::string_view bytes);

// This system's installer. On Windows a successful install ends the process; on
// Linux it returns once the new program is in place, for `updater_restart`.
Status updater_install(const Updater& updater, std::string_view bytes);

// Starts the installed program in place of this one; returns only on failure.
Status updater_restart(const Updater& updater);

}  // namespace talvane::shell
