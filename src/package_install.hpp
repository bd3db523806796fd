#pragma once
// Installing an interface package: download, digest check, then replace.
#include <functional>
#include <string>

#include "package_store.hpp"
#include "platform/system.hpp"
#include "settings.hpp"
#include "support/http_client.hpp"

namespace talvane {

// What the package work needs from outside; tests swap the box and the report.
// main gives it the running machine's box (System::message_box).
struct PackageServices {
  std::function<Result<HttpResponse>(const HttpRequest&)> send = http_send;
  std::function<void(const MessageBoxSpec&)> message_box;
  std::function<void(const std::string&)> report;  // crash-report message, level info
};

inline constexpr char kUpdateFailureTitle[] = "Update failure";
// New packages are written as "interface.zip.<n>.part" before they replace the current one.
inline constexpr char kTemporarySuffix[] = ".part";

// A GET of `url` as the package work sends it: the deployment's CA bundle and download limit,
// and credentials (the caller's keys) only for the management server's origin.
HttpRequest management_request(const std::string& url, const Settings& settings);

// True when the package at `url` matched `sha256` and is now in place.
// Installations never interleave.
bool install_package(const std::string& url, const std::string& sha256, const PackageStore& store,
                     const Settings& settings, const PackageServices& services);

// Removes temporary files an interrupted installation left behind. Call before
// any installation can run.
void remove_stale_temporaries(const PackageStore& store);

}  // namespace talvane
