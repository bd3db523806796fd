#pragma once
// The stored interface package: preparation at start-up and the manifest check.
#include <cstdint>
#include <filesystem>
#include <string>

#include "support/result.hpp"
#include "package_install.hpp"

namespace talvane {

// True when the stored package may be used with this host: its manifest's
// min_protocol.crab equals the protocol version.
bool manifest_check(std::int64_t protocol_version, const PackageStore& store,
                    const PackageServices& services);

// Makes sure the store's folder exists, clears what interrupted installations
// left, and fetches the published package when the stored one is missing or
// unusable. Fails only when the folder cannot be made.
Status prepare_interface_package(std::int64_t protocol_version, const PackageStore& store,
                                 const Settings& settings, const PackageServices& services);

// Asks the management server for the published package and installs it.
void query_published_package(const PackageStore& store, const Settings& settings,
                             const PackageServices& services);

// A path as a quoted string with backslashes and quotes escaped.
std::string quoted_path(const std::filesystem::path& path);

}  // namespace talvane
