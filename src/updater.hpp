#pragma once
// Installing an interface package: download, digest check, then replace.
#include <string>

namespace talvane {

// Where packages come from; all of it belongs to the deployment.
struct PackageSettings {
  std::string server_url;   // management server base URL
  std::string server_key;   // "Authorization" of the update query
  std::string package_key;  // "Authorization" of the package download
};

// True when the package at `url` matched `sha256` and is now in place.
bool install_package(const std::string& url, const std::string& sha256,
                     const PackageSettings& settings);

}  // namespace talvane
