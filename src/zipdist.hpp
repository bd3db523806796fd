#pragma once
// The stored interface package: preparation at start-up and the manifest check.
#include <cstdint>

#include "support/result.hpp"
#include "updater.hpp"

namespace talvane {

// Makes sure the application data folder exists and a usable package is in
// place when it can be had. Fails only when the folder cannot be made.
Status prepare_interface_package(std::int64_t protocol_version, const PackageSettings& settings);

// True when the stored package may be used with this host.
bool manifest_check(std::int64_t protocol_version);

}  // namespace talvane
