#pragma once
// The local interface server, the window's only source of pages: on every
// request the stored package answers when it passes its manifest check, else
// the front end compiled into the program. A package installed while running
// is served from the next request.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "package_install.hpp"
#include "package_store.hpp"
#include "served_package.hpp"
#include "support/embedded_assets.hpp"
#include "support/loopback_server.hpp"

namespace talvane {

// Bytes of package entries kept in memory after their first read.
inline constexpr std::size_t kPackageCacheBudget = 64 * 1024 * 1024;

struct EmbeddedCache {
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<const std::string>> assets;  // decompressed
};

// What the server answers from. Lives as long as the server.
struct LocalSite {
  PackageStore store;
  std::int64_t protocol_version = 0;
  PackageServices services;                        // for the manifest check's reports
  std::function<void(const std::string&)> report;  // failures while serving; may be empty
  std::span<const EmbeddedAsset> assets;           // the embedded front end

  PackageCache package;
  EmbeddedCache embedded;
};

// The manifest check of the stored package as it is now, run once per file.
bool package_usable(LocalSite& site);

// One request, `target` as sent (the query may be cut off already).
HttpAnswer answer_local_request(LocalSite& site, std::string_view target);

// Binds every address of localhost:port and serves `site` on threads of its
// own; every answer carries `server_proof`. A failure is logged and reported.
Result<LoopbackServer> start_local_server(LocalSite& site, std::uint16_t port,
                                          const std::string& server_proof,
                                          Resolver resolve = resolve_host);

}  // namespace talvane
