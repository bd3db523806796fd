/*
 * Keeps one running instance per key and user over an abstract Unix socket. claim_single_instance
 * tries to bind the hashed name; on success it starts a detached thread in serve that accepts
 * hand-overs for the rest of the process. If the name is taken, it connects, checks the peer's
 * user through SO_PEERCRED, and writes its args and cwd as one JSON object. It then closes, so the
 * holder sees end of stream. serve reads each connection to its end, refuses peers of other users,
 * and drops anything but {"args": [strings], "cwd": string} before calling on_message.
 */
#include "platform/single_instance.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/log.hpp"
#include "support/sha256.hpp"

namespace talvane {
namespace {

// 1 MiB; a larger hand-over is dropped whole.
constexpr size_t kMaxMessage = 1 << 20;

// An abstract socket: no file to clean up, and the kernel frees the name when
// the holder dies, so a crashed instance never blocks the next start.
sockaddr_un socket_address(const std::string& key, socklen_t& length) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string name = single_instance_socket_name(key);
  // sun_path[0] stays zero from value-initialisation, which makes the name abstract; the copied
  // name carries no terminating NUL.
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  // The length counts the leading NUL plus the name's bytes, because an abstract name is exactly
  // that many bytes. For the 48-character name this is the offset of sun_path plus 49.
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return address;
}

bool write_all(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    // MSG_NOSIGNAL keeps a peer that already closed from raising SIGPIPE. The failing send returns
    // an error instead, and write_all reports false.
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

std::string read_all(int fd) {
  std::string data;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    // The message ends when the peer closes its side. A read error also ends it, keeping what
    // arrived.
    if (n <= 0) break;
    data.append(buffer, static_cast<size_t>(n));
    // Passing the limit returns an empty string, which fails to parse and is logged as malformed.
    if (data.size() > kMaxMessage) return {};
  }
  return data;
}

// The user of the process at the other end of a connected socket.
std::optional<uid_t> peer_uid(int fd) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return std::nullopt;
  return credentials.uid;
}

// Only processes of the same user may hand over arguments.
bool same_user(int fd) {
  return peer_uid(fd) == getuid();
}

void serve(int listener, std::function<void(InstanceMessage)> on_message) {
  for (;;) {
    int client = ::accept(listener, nullptr, nullptr);
    if (client < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      log_error_line(std::string("[MAIN] single-instance listener stopped: ") +
                     std::strerror(errno));
      return;
    }
    if (!same_user(client)) {
      log_error_line("[MAIN] refused a second-instance hand-over from another user");
      ::close(client);
      continue;
    }
    std::string text = read_all(client);
    ::close(client);
    // With exceptions off, bad text becomes a discarded value that is_object rejects, so it takes
    // the malformed branch instead of throwing.
    nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
    InstanceMessage message;
    bool valid = json.is_object() && json.contains("args") && json["args"].is_array() &&
                 json.contains("cwd") && json["cwd"].is_string();
    if (valid) {
      // Every element is checked to be a string before the vector conversion below.
      for (const auto& arg : json["args"]) valid = valid && arg.is_string();
    }
    if (!valid) {
      log_error_line("[MAIN] ignored a malformed second-instance hand-over");
      continue;
    }
    message.args = json["args"].get<std::vector<std::string>>();
    message.cwd = json["cwd"].get<std::string>();
    on_message(std::move(message));
  }
}

}  // namespace

std::string single_instance_socket_name(const std::string& key) {
  // The uid is part of the hashed text, so two users with the same key get different names. The
  // name is "talvane-" plus 40 hex digits.
  return "talvane-" + sha256_hex(key + "\n" + std::to_string(getuid())).substr(0, 40);
}

Result<InstanceRole> claim_single_instance(const std::string& key, const InstanceMessage& self,
                                           std::function<void(InstanceMessage)> on_message) {
  socklen_t length = 0;
  sockaddr_un address = socket_address(key, length);

  // Up to three rounds of bind-then-connect cover a holder that exits between a failed bind and
  // the connect. Each failed round waits 50 ms.
  for (int attempt = 0; attempt < 3; ++attempt) {
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) return Error{std::strerror(errno)};
    // After bind and listen succeed, the listener thread owns the socket and on_message; this
    // process is primary.
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
        ::listen(listener, 16) == 0) {
      std::thread(serve, listener, std::move(on_message)).detach();
      return InstanceRole::primary;
    }
    ::close(listener);

    int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client < 0) return Error{std::strerror(errno)};
    // A refused connect means nobody listens any more, so the loop goes round to bind again.
    if (::connect(client, reinterpret_cast<sockaddr*>(&address), length) == 0) {
      // Any local program may bind an abstract name first. Ours runs as this user; a
      // listener of another user gets nothing and does not stop this start.
      if (std::optional<uid_t> holder = peer_uid(client); holder != getuid()) {
        ::close(client);
        log_error_line("[MAIN] The single-instance channel is held by a program of another user (" +
                       (holder ? "uid " + std::to_string(*holder) : std::string("uid unknown")) +
                       "); it is ignored and this start goes on as the only instance.");
        return InstanceRole::primary;
      }
      nlohmann::json json = {{"args", self.args}, {"cwd", self.cwd}};
      // The replace handler turns invalid UTF-8 in args into U+FFFD instead of letting dump throw.
      // A failed write also leads to another round.
      bool sent =
          write_all(client, json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
      ::close(client);
      if (sent) return InstanceRole::secondary;
    } else {
      ::close(client);
    }
    // The holder went away between our bind and connect: try to become primary.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return Error{"cannot claim or reach the running instance"};
}

}  // namespace talvane
