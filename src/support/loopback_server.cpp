/*
 * Serves HTTP on each address "localhost" resolves to, with one non-blocking listening socket per
 * address, each handed to its own libmicrohttpd daemon. All daemons share one ServerState, reached
 * from on_request through the daemon's callback pointer. on_request checks the Host header, calls
 * the handler and turns its HttpAnswer into a response whose body shares ownership of the answer's
 * string. Every address is bound before any daemon starts, and a socket passes to its daemon only
 * once that daemon is running.
 */
#include "support/loopback_server.hpp"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace talvane {
namespace {

struct ServerState {
  HttpHandler handler;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::string> allowed_hosts;
};

bool same_text_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool host_allowed(const ServerState& state, const char* host) {
  // An empty list answers every Host; otherwise a request without a Host header is refused.
  if (state.allowed_hosts.empty()) return true;
  if (!host) return false;
  return std::any_of(
      state.allowed_hosts.begin(), state.allowed_hosts.end(),
      [&](const std::string& allowed) { return same_text_ignoring_case(allowed, host); });
}

bool same_address(const SocketAddress& a, const SocketAddress& b) {
  // Only the first `length` bytes of the storage are compared, so unused trailing bytes never
  // matter.
  return a.length == b.length && std::memcmp(&a.storage, &b.storage, a.length) == 0;
}

// A listening socket, closed unless handed on.
struct ListenSocket {
  int fd = -1;
  ListenSocket() = default;
  ListenSocket(const ListenSocket&) = delete;
  ListenSocket& operator=(const ListenSocket&) = delete;
  ListenSocket(ListenSocket&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  ~ListenSocket() {
    if (fd >= 0) ::close(fd);
  }
};

Result<ListenSocket> listen_on(const SocketAddress& address, int backlog) {
  auto failure = [&](const char* step) {
    // errno is copied before the message is built, since the string operations may change it.
    int error = errno;
    return Error{"cannot " + std::string(step) + " " + address_text(address) + ": " +
                 std::strerror(error)};
  };
  ListenSocket socket;
  // Close-on-exec keeps the socket out of child processes; non-blocking suits libmicrohttpd's
  // event loop.
  socket.fd =
      ::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  if (socket.fd < 0) return failure("open a socket for");
  int yes = 1;
  if (::setsockopt(socket.fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0)
    return failure("set SO_REUSEADDR on");
  // The IPv4 address is bound on its own socket.
  if (address.storage.ss_family == AF_INET6 &&
      ::setsockopt(socket.fd, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes) != 0)
    return failure("set IPV6_V6ONLY on");
  if (::bind(socket.fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0)
    return failure("bind");
  if (::listen(socket.fd, backlog) != 0) return failure("listen on");
  return socket;
}

// The target as sent: escapes are decoded by the caller, who knows the rules.
size_t keep_escapes(void*, MHD_Connection*, char* text) {
  // Returning the unchanged length tells libmicrohttpd the text was not altered, so percent
  // escapes reach the handler as sent.
  return std::strlen(text);
}

void release_body(void* body) {
  // libmicrohttpd calls this when it frees the response: deleting the heap copy of the shared_ptr
  // drops its reference to the body.
  delete static_cast<std::shared_ptr<const std::string>*>(body);
}

MHD_Response* make_response(HttpAnswer& answer) {
  if (!answer.body || answer.body->empty())
    return MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
  // A heap copy of the pointer travels with the response as the free callback's argument. It keeps
  // the bytes alive without copying them until libmicrohttpd is done.
  auto* body = new std::shared_ptr<const std::string>(std::move(answer.body));
  MHD_Response* response = MHD_create_response_from_buffer_with_free_callback_cls(
      (*body)->size(), const_cast<char*>((*body)->data()), release_body, body);
  // On failure the callback will never run, so the reference is dropped here.
  if (!response) release_body(body);
  return response;
}

MHD_Result on_request(void* data, MHD_Connection* connection, const char* target,
                      const char* method, const char*, const char*, size_t* upload_size,
                      void** request_state) {
  // Its address is only a non-null marker for "headers seen"; nothing is allocated per request, so
  // nothing needs freeing.
  static int headers_read;
  // First call: the headers are in. A body, if any, comes next and is skipped;
  // the answer goes out once the request is complete, so the connection stays
  // usable for the next one.
  if (*request_state == nullptr) {
    *request_state = &headers_read;
    return MHD_YES;
  }
  // Each body chunk is acknowledged by setting the size to zero, which discards it; the answer
  // waits for the final call with no data left.
  if (*upload_size != 0) {
    *upload_size = 0;
    return MHD_YES;
  }
  const auto& state = *static_cast<const ServerState*>(data);
  try {
    const char* host =
        MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST);
    // A Host rejected by host_allowed gets 421 without the handler being called.
    HttpAnswer answer =
        host_allowed(state, host)
            ? state.handler(method, target)
            : HttpAnswer{421, "text/plain; charset=utf-8",
                         shared_text("Misdirected request: this server answers only for its own "
                                     "local address.\n")};
    MHD_Response* response = make_response(answer);
    if (!response) return MHD_NO;
    for (const auto& [name, value] : state.headers)
      MHD_add_response_header(response, name.c_str(), value.c_str());
    if (!answer.content_type.empty())
      MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, answer.content_type.c_str());
    MHD_Result queued =
        MHD_queue_response(connection, static_cast<unsigned>(answer.status), response);
    // Queuing takes its own reference, so releasing ours here does not cut the answer short.
    MHD_destroy_response(response);
    return queued;
  } catch (...) {
    return MHD_NO;  // closes the connection; nothing may unwind into the library
  }
}

}  // namespace

std::string address_text(const SocketAddress& address) {
  char text[INET6_ADDRSTRLEN] = "?";
  std::uint16_t port = 0;
  if (address.storage.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address.storage);
    ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    port = ntohs(v4.sin_port);
    return std::string(text) + ":" + std::to_string(port);
  }
  const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address.storage);
  ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
  port = ntohs(v6.sin6_port);
  return "[" + std::string(text) + "]:" + std::to_string(port);
}

Result<std::vector<SocketAddress>> resolve_host(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  int code = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (code != 0) return Error{"cannot resolve " + host + ": " + ::gai_strerror(code)};
  std::vector<SocketAddress> addresses;
  for (addrinfo* entry = found; entry; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
    SocketAddress address;
    std::memcpy(&address.storage, entry->ai_addr, entry->ai_addrlen);
    address.length = entry->ai_addrlen;
    // A linear scan keeps the first of repeated addresses and the resolver's order; for example,
    // ::1 listed twice is kept once.
    bool seen = false;
    for (const SocketAddress& known : addresses) seen = seen || same_address(known, address);
    if (!seen) addresses.push_back(address);
  }
  ::freeaddrinfo(found);
  return addresses;
}

std::shared_ptr<const std::string> shared_text(std::string text) {
  return std::make_shared<const std::string>(std::move(text));
}

void DaemonStop::operator()(MHD_Daemon* daemon) const {
  MHD_stop_daemon(daemon);
}

Result<LoopbackServer> start_loopback_server(const LoopbackServerOptions& options,
                                             HttpHandler handler) {
  Result<std::vector<SocketAddress>> resolved = options.resolve("localhost", options.port);
  if (!resolved) return Error{resolved.error};
  if (resolved->empty()) return Error{"localhost resolves to no address"};

  // Every address is bound before any is served: all or nothing.
  std::vector<ListenSocket> sockets;
  // If any bind fails, the sockets already in `sockets` are closed by their destructors on return.
  for (const SocketAddress& address : *resolved) {
    Result<ListenSocket> socket = listen_on(address, options.listen_backlog);
    if (!socket) return Error{socket.error};
    sockets.push_back(std::move(*socket));
  }

  auto state = std::make_shared<ServerState>(
      ServerState{std::move(handler), options.headers, options.allowed_hosts});
  // state is stored in the server before any daemon starts. It is declared before daemons, so it
  // is destroyed after them and the raw pointer given to each daemon stays valid.
  LoopbackServer server;
  server.state = state;
  server.addresses = *resolved;
  const unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_TURBO;
  for (ListenSocket& socket : sockets) {
    // The port argument is 0 because the daemon uses the given listening socket; keep_escapes
    // leaves percent escapes for the handler.
    MHD_Daemon* daemon = MHD_start_daemon(
        flags, 0, nullptr, nullptr, &on_request, state.get(), MHD_OPTION_LISTEN_SOCKET,
        static_cast<MHD_socket>(socket.fd), MHD_OPTION_THREAD_POOL_SIZE, options.threads,
        MHD_OPTION_CONNECTION_TIMEOUT, options.idle_timeout_seconds, MHD_OPTION_CONNECTION_LIMIT,
        options.connection_limit, MHD_OPTION_UNESCAPE_CALLBACK, &keep_escapes, nullptr,
        MHD_OPTION_END);
    // If a later daemon fails to start, the daemons already started are stopped when `server` is
    // destroyed, and the sockets still owned here are closed.
    if (!daemon) return Error{"cannot start the HTTP workers on the bound sockets"};
    socket.fd = -1;  // the daemon closes it when it stops
    server.daemons.emplace_back(daemon);
  }
  return server;
}

void raise_open_file_limit() {
  rlimit limit{};
  // Nothing changes when the limit cannot be read or the soft limit already equals the hard one; a
  // setrlimit failure is ignored.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace talvane
