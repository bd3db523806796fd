#pragma once
// The stored interface package: preparation at start-up and the manifest check.
#include <cstddef>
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

// The stable package the management server publishes now.
struct PublishedPackage {
  std::string url;
  std::string sha256;
};

enum class PublishedError {
  no_server,       // no server_url is configured
  unreachable,     // the request got no answer
  none_published,  // the answer names no stable package
  incomplete,      // the stable package has no url or sha256
};

// Asks <server_url>/updates/spa (with the server key) which package is published. The one
// place that decides it, for the start-up and for the page's get_zip_update.
Result<PublishedPackage, PublishedError> published_package(const Settings& settings,
                                                           const PackageServices& services);

// Asks the management server for the published package and installs it.
void query_published_package(const PackageStore& store, const Settings& settings,
                             const PackageServices& services);

// How much of a page's URL goes into a log line.
inline constexpr std::size_t kLoggedUrlLength = 200;

// The page's request (get_zip_update): installs only when `url` and `sha256` (as lower-case hex)
// are the published package's. Anything else downloads nothing and is logged and reported as
// refused. True when the package is now in place.
bool install_requested_package(const std::string& url, const std::string& sha256,
                               const PackageStore& store, const Settings& settings,
                               const PackageServices& services);

}  // namespace talvane
