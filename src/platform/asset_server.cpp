/*
 * Serves the front-end files compiled into the program over HTTP on localhost. Each GET path is
 * looked up among the embedded assets and answered with its bytes and a MIME type chosen from the
 * path, or with a 404. Binding happens on the calling thread so that a port error reaches the
 * caller; listening then runs on a detached thread.
 */
#include "platform/asset_server.hpp"

#include "support/loopback_server.hpp"  // httplib before any X11 header

#include <thread>

#include "support/log.hpp"
#include "support/mime_types.hpp"

namespace talvane {

struct AssetServer {
  httplib::Server http;
  std::thread thread;
};

Result<AssetServerHandle> start_asset_server(std::span<const EmbeddedAsset> assets,
                                             std::uint16_t port) {
  auto server = std::make_shared<AssetServer>();
  server->http.set_logger([](const httplib::Request&, const httplib::Response&) {});
  server->http.Get(".*", [assets](const httplib::Request& request, httplib::Response& response) {
    // The root path is served as index.html; all other paths are looked up as sent.
    std::string path = request.path == "/" ? "/index.html" : request.path;
    std::optional<std::string> body = find_embedded_asset(path);
    if (!body) {
      response.status = 404;
      response.set_content("Not found: " + path, "text/plain; charset=utf-8");
      return;
    }
    response.set_content(std::move(*body), std::string(mime_type_for(path)));
  });
  Status bound = bind_localhost(server->http, port);
  if (!bound) return Result<AssetServerHandle>::failure(bound.error);
  server->thread = std::thread([server = server.get()] { server->http.listen_after_bind(); });
  server->thread.detach();
  return Result<AssetServerHandle>::success({server});
}

}  // namespace talvane
