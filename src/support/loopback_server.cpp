#include "support/loopback_server.hpp"

#include <cerrno>
#include <cstring>

namespace talvane {

Status bind_localhost(httplib::Server& server, std::uint16_t port) {
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&yes), sizeof yes);
  });
  // Headers and body go out as separate writes; with Nagle's algorithm on, the
  // body of every small answer would wait ~40 ms for a delayed acknowledgement.
  server.set_tcp_nodelay(true);
  errno = 0;
  if (!server.bind_to_port("localhost", port)) {
    int error = errno;
    return Status::failure("cannot bind localhost:" + std::to_string(port) +
                           (error ? std::string(": ") + std::strerror(error) : std::string()));
  }
  return Status::success();
}

}  // namespace talvane
