#pragma once
// The local interface server, the window's only source of pages: on every
// request the stored package answers when it passes its manifest check, else
// the front end compiled into the program. A package installed while running
// is served from the next request.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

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

// The policy every answer carries. The front end's own index.html adds a meta policy with
// default-src and connect-src; a browser enforces both.
inline constexpr char kContentSecurityPolicy[] =
    "script-src 'self'; style-src 'self'; img-src 'self' data: blob:; font-src 'self' data:; "
    "media-src 'self'; object-src 'none'; frame-src 'none'; worker-src 'self'; "
    "form-action 'none'; base-uri 'none'; frame-ancestors 'none'";

// The Host values the server answers: "localhost", "127.0.0.1" and "[::1]" with the port.
std::vector<std::string> local_host_names(std::uint16_t port);

// Binds every address of localhost:port and serves `site` on threads of its
// own; every answer carries `server_proof` and the policy headers, and only
// requests for our own names are answered. A failure is logged and reported.
Result<LoopbackServer> start_local_server(LocalSite& site, std::uint16_t port,
                                          const std::string& server_proof,
                                          Resolver resolve = resolve_host);

struct KeepServingOptions {
  Resolver resolve = resolve_host;
  // How often a failed bind is tried again, and how often the failure is logged again.
  std::chrono::milliseconds retry_interval{2000};
  std::chrono::milliseconds log_interval{60000};
  // Runs on the retrying thread once a retry has bound the port.
  std::function<void()> on_bound;
};

// The server once it is bound, and the thread that keeps trying until then.
class KeptLocalServer {
 public:
  KeptLocalServer() = default;
  KeptLocalServer(const KeptLocalServer&) = delete;
  KeptLocalServer& operator=(const KeptLocalServer&) = delete;
  ~KeptLocalServer();  // stops the retries and the server

  bool serving() const;

 private:
  friend std::unique_ptr<KeptLocalServer> keep_local_server(LocalSite&, std::uint16_t,
                                                            const std::string&, KeepServingOptions);
  mutable std::mutex mutex_;
  std::condition_variable stop_;
  bool stopping_ = false;
  std::optional<LoopbackServer> server_;
  std::thread retries_;
};

// Starts the local server at once; when the port (or one of its addresses) is held by another
// program, logs and reports that once and keeps trying on a thread of its own, logging again at
// most once per log interval, until it is bound: then it logs that and runs `on_bound`. The
// window meanwhile shows what it can; the caller sends it home from `on_bound`.
std::unique_ptr<KeptLocalServer> keep_local_server(LocalSite& site, std::uint16_t port,
                                                   const std::string& server_proof,
                                                   KeepServingOptions options = {});

}  // namespace talvane
