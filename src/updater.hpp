#pragma once
// Installing an interface package: download, digest check, then replace.
#include <functional>
#include <string>

#include "platform/message_box.hpp"
#include "support/http_client.hpp"

namespace talvane {

// Where packages come from; all of it belongs to the deployment.
struct PackageSettings {
  std::string server_url;   // management server base URL
  std::string server_key;   // "Authorization" of the update query
  std::string package_key;  // "Authorization" of the package download
};

// What the package work needs from outside; tests swap the box and the report.
struct PackageServices {
  std::function<Result<HttpResponse>(const HttpRequest&)> send = http_send;
  std::function<void(const MessageBoxSpec&)> message_box = show_message_box;
  std::function<void(const std::string&)> report;  // crash-report message, level info
};

inline constexpr char kPackageFile[] = "interface.zip";
inline constexpr char kPreviousPackageFile[] = "interface.zip.old";
inline constexpr char kUpdateFailureTitle[] = "Update failure";

// True when the package at `url` matched `sha256` and is now in place.
// Installations never interleave.
bool install_package(const std::string& url, const std::string& sha256,
                     const PackageSettings& settings, const PackageServices& services);

}  // namespace talvane
