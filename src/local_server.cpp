/*
 * Answers each request to the local server from the stored interface package while it passes its
 * manifest check, and otherwise from the front end embedded in the program. answer_local_request
 * rejects targets not starting with "/", then gets the current package through checked_package. It
 * hands off to answer_from_package for entries under "spa", or to answer_from_embedded, whose
 * decompressed assets are cached per path in the site. start_local_server binds once and logs and
 * reports a failure. keep_local_server instead returns a KeptLocalServer whose thread retries the
 * bind under the object's mutex until it succeeds or the destructor stops it.
 */
#include "local_server.hpp"

#include "package_startup.hpp"
#include "support/log.hpp"
#include "support/mime_types.hpp"
#include "support/log_text.hpp"
#include "support/percent_decode.hpp"
#include "support/server_proof.hpp"

namespace talvane {
namespace {

constexpr char kPlainText[] = "text/plain; charset=utf-8";

// The manifest check is passed as a callback to current_package, together with the site's cache
// and the store's current package, rather than run here.
std::shared_ptr<OpenPackage> checked_package(LocalSite& site) {
  return current_package(site.package, site.store.package(), [&site] {
    return manifest_check(site.protocol_version, site.store, site.services);
  });
}

HttpAnswer answer_from_package(LocalSite& site, OpenPackage& package, std::string_view target) {
  // The target always starts with "/", so "/index.html" becomes the entry "spa/index.html".
  const std::string entry = "spa" + decode_request_path(target);
  // A package marked usable whose archive could not be opened answers 500 with no body; the open
  // error goes only to the report callback.
  if (!package.archive) {
    if (site.report)
      site.report("[ZIPHTTP] Cannot open the interface package: " + package.open_error);
    return {500, "", nullptr};
  }
  EntryRead read = read_package_entry(package, entry, kPackageCacheBudget);
  // Decoded names may hold line breaks: escaped, they cannot forge log lines.
  const std::string logged = escape_control_characters(entry);
  // The 404 body carries the unescaped entry name, as plain text; only the log line is escaped.
  if (read.code == EntryError::not_found) {
    log_line("[ZIPHTTP] File not found in the interface package: " + logged);
    return {404, kPlainText, shared_text("File not found: " + entry)};
  }
  log_line("[ZIPHTTP] File found and served: " + logged);
  if (!read) {
    if (site.report)
      site.report("[ZIPHTTP] Cannot read " + logged + ": " + escape_control_characters(read.error));
    return {500, "", nullptr};
  }
  // The MIME type comes from the entry name's extension.
  return {200, std::string(mime_type_for(entry)), std::move(*read)};
}

std::shared_ptr<const std::string> embedded_asset(LocalSite& site, const std::string& path) {
  // The lock spans the cache lookup, find_embedded_asset and the insert. Each found path is
  // therefore stored once, and later requests share that one buffer.
  std::lock_guard lock(site.embedded.mutex);
  if (auto known = site.embedded.assets.find(path); known != site.embedded.assets.end())
    return known->second;
  std::optional<std::string> bytes = find_embedded_asset(site.assets, path);
  // A miss is not cached, so every request for an unknown path searches the embedded assets again.
  if (!bytes) return nullptr;
  auto content = shared_text(std::move(*bytes));
  site.embedded.assets.emplace(path, content);
  return content;
}

HttpAnswer answer_from_embedded(LocalSite& site, std::string_view target) {
  std::string path = decode_request_path(target);
  // Only the embedded front end maps "/" to its index; the package branch would look up the entry
  // "spa/".
  if (path == "/") path = "/index.html";
  std::shared_ptr<const std::string> content = embedded_asset(site, path);
  if (!content) return {404, kPlainText, shared_text("Not found: " + path)};
  return {200, std::string(mime_type_for(path)), std::move(content)};
}

}  // namespace

bool package_usable(LocalSite& site) {
  std::shared_ptr<OpenPackage> package = checked_package(site);
  return package && package->usable;
}

HttpAnswer answer_local_request(LocalSite& site, std::string_view target) {
  // Only an origin-form target names a file; anything else could reach entries
  // beside spa/ ("-private.txt" would read "spa-private.txt").
  if (target.empty() || target.front() != '/')
    return {400, kPlainText, shared_text("Bad request: the target must start with \"/\"")};
  std::shared_ptr<OpenPackage> package = checked_package(site);
  // Decided per request: a missing or unusable package falls back to the embedded files.
  if (package && package->usable) return answer_from_package(site, *package, target);
  return answer_from_embedded(site, target);
}

std::vector<std::string> local_host_names(std::uint16_t port) {
  const std::string suffix = ":" + std::to_string(port);
  return {"localhost" + suffix, "127.0.0.1" + suffix, "[::1]" + suffix};
}

namespace {

Result<LoopbackServer> bind_local_server(LocalSite& site, std::uint16_t port,
                                         const std::string& server_proof, Resolver resolve) {
  LoopbackServerOptions options;
  options.port = port;
  options.resolve = std::move(resolve);
  options.headers = {{kServerProofHeader, server_proof},
                     {"Content-Security-Policy", kContentSecurityPolicy},
                     {"X-Frame-Options", "DENY"},
                     {"X-Content-Type-Options", "nosniff"}};
  options.allowed_hosts = local_host_names(port);
  // The handler holds `site` by reference and ignores the method, so the site must outlive the
  // server.
  return start_loopback_server(options, [&site](std::string_view, std::string_view target) {
    return answer_local_request(site, target);
  });
}

constexpr char kFailedToStart[] = "Interface package server FAILED to start: ";

std::string seconds_text(std::chrono::milliseconds duration) {
  // 2000 ms reads "2 s"; 2500 ms reads "2500 ms".
  if (duration.count() % 1000 == 0) return std::to_string(duration.count() / 1000) + " s";
  return std::to_string(duration.count()) + " ms";
}

}  // namespace

Result<LoopbackServer> start_local_server(LocalSite& site, std::uint16_t port,
                                          const std::string& server_proof, Resolver resolve) {
  Result<LoopbackServer> server = bind_local_server(site, port, server_proof, std::move(resolve));
  // The failed result is still returned; the caller decides what to do without a server.
  if (!server) {
    log_line(std::string("[ZIPHTTP] ") + kFailedToStart + server.error);
    if (site.report) site.report(kFailedToStart + server.error);
  }
  return server;
}

// stopping_ is set under the mutex so the retry thread's wait predicate cannot miss it. The join
// then ensures no thread writes server_ while the members are destroyed.
KeptLocalServer::~KeptLocalServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stop_.notify_all();
  if (retries_.joinable()) retries_.join();
}

bool KeptLocalServer::serving() const {
  std::lock_guard lock(mutex_);
  return server_.has_value();
}

std::unique_ptr<KeptLocalServer> keep_local_server(LocalSite& site, std::uint16_t port,
                                                   const std::string& server_proof,
                                                   KeepServingOptions options) {
  auto kept = std::make_unique<KeptLocalServer>();
  // The first attempt runs on the calling thread; on success, no retry thread is started.
  Result<LoopbackServer> first = bind_local_server(site, port, server_proof, options.resolve);
  if (first) {
    kept->server_ = std::move(*first);
    return kept;
  }
  log_line(std::string("[ZIPHTTP] ") + kFailedToStart + first.error + "; trying again every " +
           seconds_text(options.retry_interval) + ".");
  if (site.report) site.report(kFailedToStart + first.error);

  // The thread uses a raw pointer; the destructor joins it before the object goes away.
  KeptLocalServer* self = kept.get();
  kept->retries_ = std::thread([self, &site, port, server_proof, options] {
    using Clock = std::chrono::steady_clock;
    auto last_logged = Clock::now();
    std::unique_lock lock(self->mutex_);
    for (;;) {
      // wait_for releases the lock while waiting and returns true only once stopping_ is set. A
      // timeout with stopping_ still false leads to a bind attempt.
      if (self->stop_.wait_for(lock, options.retry_interval, [self] { return self->stopping_; }))
        return;
      Result<LoopbackServer> server = bind_local_server(site, port, server_proof, options.resolve);
      if (server) {
        self->server_ = std::move(*server);
        log_line("[ZIPHTTP] Interface package server started: the port is free again.");
        // The unlock comes before on_bound, so a callback that calls serving() does not block on
        // this non-recursive mutex.
        lock.unlock();
        if (options.on_bound) options.on_bound();
        return;
      }
      // With the defaults (2 s retries, 60 s logs), about one failure line is written per 30
      // attempts.
      if (Clock::now() - last_logged >= options.log_interval) {
        last_logged = Clock::now();
        log_line("[ZIPHTTP] Interface package server still cannot start: " + server.error);
      }
    }
  });
  return kept;
}

}  // namespace talvane
