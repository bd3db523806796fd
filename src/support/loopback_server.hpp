#pragma once
// An HTTP server on every address that "localhost" resolves to, on threads of
// its own. libmicrohttpd does the HTTP: one event loop per worker thread, so a
// slow or idle connection holds no thread, and pipelined requests are answered
// in order.
#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/result.hpp"

struct MHD_Daemon;

namespace talvane {

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

// Text such as "127.0.0.1:9768" or "[::1]:9768".
std::string address_text(const SocketAddress& address);

// Every address `host` resolves to for TCP, in the resolver's order, without
// repeats.
using Resolver =
    std::function<Result<std::vector<SocketAddress>>(const std::string& host, std::uint16_t port)>;
Result<std::vector<SocketAddress>> resolve_host(const std::string& host, std::uint16_t port);

struct HttpAnswer {
  int status = 500;
  std::string content_type;  // empty: no Content-Type
  // Shared, so that cached bytes go out without a copy; null: no body.
  std::shared_ptr<const std::string> body;
};

std::shared_ptr<const std::string> shared_text(std::string text);

// `target` is the request target as sent, without its query.
using HttpHandler = std::function<HttpAnswer(std::string_view method, std::string_view target)>;

struct LoopbackServerOptions {
  std::uint16_t port = 0;
  Resolver resolve = resolve_host;
  // Event-loop threads per bound address. Answers come from memory and never
  // wait, so one loop keeps up; a second one only adds switching on two cores
  // shared with the web view (p99 of a 100 KB answer 8 ms with two, 5 ms with
  // one, in bench/run).
  unsigned threads = 1;
  // A connection that sends nothing for this long is closed.
  unsigned idle_timeout_seconds = 10;
  // Room for a burst of connections in the kernel until the workers accept them.
  int listen_backlog = 4096;
  unsigned connection_limit = 4096;
  // Added to every answer, the server's own refusals included.
  std::vector<std::pair<std::string, std::string>> headers;
  // The Host header values answered, compared case-insensitively; any other value, or none,
  // gets 421 and a short text, so a page of another name (DNS rebinding) reads nothing. Empty:
  // every Host is answered.
  std::vector<std::string> allowed_hosts;
};

struct DaemonStop {
  void operator()(MHD_Daemon* daemon) const;
};

// Stops serving and closes its sockets when it goes away.
struct LoopbackServer {
  std::shared_ptr<const void> state;  // what the daemons' callbacks use; outlives them
  std::vector<SocketAddress> addresses;
  std::vector<std::unique_ptr<MHD_Daemon, DaemonStop>> daemons;
};

// Binds every address "localhost" resolves to (SO_REUSEADDR only, never
// SO_REUSEPORT, so no other server can share the port) and serves on all of
// them. Any address that cannot be bound fails the start: another program
// must not hold the other address family.
Result<LoopbackServer> start_loopback_server(const LoopbackServerOptions& options,
                                             HttpHandler handler);

// Raises this process's limit of open files to its hard limit, so that a burst
// of connections is queued and answered rather than failing on EMFILE.
void raise_open_file_limit();

}  // namespace talvane
