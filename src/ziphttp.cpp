/*
 * Serves the stored interface package over HTTP on localhost. Every request, of any method or
 * path, goes through the pre-routing handler to answer_package_request. That function opens the
 * archive anew, maps the path under spa, and turns the lookup and read outcomes into 200, 404 or
 * 500 answers. Each connection runs on its own detached thread.
 */
#include "ziphttp.hpp"

#include "support/loopback_server.hpp"

#include <thread>

#include "support/log.hpp"
#include "support/mime_types.hpp"
#include "support/percent_decode.hpp"
#include "support/zip_reader.hpp"
#include "package_store.hpp"

namespace talvane {
namespace fs = std::filesystem;
namespace {

// Every connection gets a thread of its own: the page's requests never wait
// for each other and there is no pool to size.
struct ThreadPerConnection : httplib::TaskQueue {
  // Detached threads are never joined and shutdown waits for nothing, so requests may still be
  // running after the server stops.
  void enqueue(std::function<void()> task) override { std::thread(std::move(task)).detach(); }
  void shutdown() override {}
};

}  // namespace

PackageAnswer answer_package_request(const fs::path& package, const std::string& target,
                                     const std::function<void(const std::string&)>& report) {
  // A decoded path of /index.html becomes the entry spa/index.html.
  const std::string entry = "spa" + decode_request_path(target);
  // Because the archive is opened per request, a package replaced on disk is picked up by the next
  // request.
  Result<ZipArchive> archive = zip_open(package);
  if (!archive) {
    if (report) report("[ZIPHTTP] Cannot open the interface package: " + archive.error);
    // An empty content type means set_content is skipped, so the 500 goes out without a body.
    return {500, "", ""};
  }
  if (!archive->lookup(entry)) {
    log_line("[ZIPHTTP] File not found in the interface package: " + entry);
    return {404, "text/plain; charset=utf-8", "File not found: " + entry};
  }
  log_line("[ZIPHTTP] File found and served: " + entry);
  EntryBytes bytes = archive->read_entry(entry);
  if (!bytes) {
    if (report) report("[ZIPHTTP] Cannot read " + entry + ": " + bytes.message);
    return {500, "", ""};
  }
  return {200, std::string(mime_type_for(entry)), std::move(bytes.bytes)};
}

void serve_interface_package(std::uint16_t port, const PackageStore& store,
                             const std::function<void(const std::string&)>& report) {
  auto fail = [&](const std::string& error) {
    log_line("[ZIPHTTP] Interface package server FAILED to start: " + error);
    if (report) report("Interface package server FAILED to start: " + error);
  };
  const fs::path package = store.package();

  httplib::Server server;
  server.new_task_queue = [] { return new ThreadPerConnection; };
  // Every method, every target: one answer from the package.
  server.set_pre_routing_handler(
      [package, report](const httplib::Request& request, httplib::Response& response) {
        PackageAnswer answer = answer_package_request(package, request.target, report);
        response.status = answer.status;
        if (!answer.content_type.empty()) {
          response.set_content(std::move(answer.body), answer.content_type);
        }
        // Returning Handled stops routing here, so no route handler is ever consulted.
        return httplib::Server::HandlerResponse::Handled;
      });
  Status bound = bind_localhost(server, port);
  if (!bound) return fail(bound.error);
  // Only a listening loop that ends with false is reported; a loop that returns true reports
  // nothing.
  if (!server.listen_after_bind()) fail("the listening loop ended");
}

}  // namespace talvane
