#pragma once
// Installing a client update on Linux: the build replaces the program's own
// executable file, in steps the client update runs in a row.
#include <cstdint>
#include <functional>
#include <optional>

#include "platform/self_install_linux.hpp"
#include "platform/updater.hpp"

namespace talvane::shell {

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

}  // namespace talvane::shell
