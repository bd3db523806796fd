// The HTTP server under load from other local programs: the kiosk's own
// requests keep being answered, and pipelined requests come back in order.
#include <fcntl.h>
#include <poll.h>

#include <httplib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "loopback_sockets.hpp"
#include "support/loopback_server.hpp"

namespace talvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Answers every request with its target; IPv4 only, like the load below.
struct EchoServer {
  int port = testing::closed_port();
  Result<LoopbackServer> server = Result<LoopbackServer>::failure("not started");

  EchoServer() {
    raise_open_file_limit();
    LoopbackServerOptions options;
    options.port = static_cast<std::uint16_t>(port);
    options.resolve = [](const std::string&, std::uint16_t port) {
      return resolve_host("127.0.0.1", port);
    };
    options.headers = {{"X-Echo", "1"}};
    server = start_loopback_server(options, [](std::string_view method, std::string_view target) {
      return HttpAnswer{200, "text/plain",
                        shared_text(std::string(method) + " " + std::string(target))};
    });
  }
};

// A raw, non-blocking connection to 127.0.0.1.
int connect_raw(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  return fd;
}

bool send_all(int fd, std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      bytes.remove_prefix(static_cast<size_t>(sent));
      continue;
    }
    if (sent < 0 && errno != EAGAIN && errno != EINPROGRESS && errno != ENOTCONN) return false;
    if (Clock::now() > deadline) return false;
    pollfd wait{fd, POLLOUT, 0};
    ::poll(&wait, 1, 10);
  }
  return true;
}

// Reads until `count` complete answers have arrived (each ends with its
// Content-Length body) or the deadline passes.
std::vector<std::string> read_answers(int fd, size_t count, Clock::time_point deadline) {
  std::string buffer;
  std::vector<std::string> bodies;
  while (bodies.size() < count && Clock::now() < deadline) {
    size_t head_end = buffer.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      std::string head = buffer.substr(0, head_end);
      size_t length_at = head.find("Content-Length: ");
      size_t length = length_at == std::string::npos ? 0 : std::stoul(head.substr(length_at + 16));
      if (buffer.size() >= head_end + 4 + length) {
        bodies.push_back(buffer.substr(head_end + 4, length));
        buffer.erase(0, head_end + 4 + length);
        continue;
      }
    }
    pollfd wait{fd, POLLIN, 0};
    ::poll(&wait, 1, 10);
    char chunk[4096];
    ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got == 0) break;
    if (got > 0) buffer.append(chunk, static_cast<size_t>(got));
  }
  return bodies;
}

// The kiosk: fresh connections, as the web view makes them, each request given
// two seconds. Returns how many of `requests` were answered correctly.
int kiosk_requests(int port, int requests, std::chrono::milliseconds pause) {
  int answered = 0;
  for (int i = 0; i < requests; ++i) {
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(2s);
    client.set_read_timeout(2s);
    std::string target = "/kiosk-" + std::to_string(i);
    auto response = client.Get(target);
    if (response && response->status == 200 && response->body == "GET " + target) ++answered;
    std::this_thread::sleep_for(pause);
  }
  return answered;
}

TEST(LoopbackServer, PipelinedRequestsAreAnsweredInOrder) {
  EchoServer echo;
  ASSERT_TRUE(echo.server) << echo.server.error;
  int fd = connect_raw(echo.port);
  const std::string requests =
      "GET /first HTTP/1.1\r\nHost: localhost\r\n\r\n"
      "POST /second?q=1 HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\n\r\nhello"
      "HEAD /third HTTP/1.1\r\nHost: localhost\r\n\r\n"
      "GET /fourth%20x HTTP/1.1\r\nHost: localhost\r\n\r\n";
  auto deadline = Clock::now() + 5s;
  ASSERT_TRUE(send_all(fd, requests, deadline));
  std::string stream;
  while (Clock::now() < deadline && !stream.ends_with("GET /fourth%20x")) {
    pollfd wait{fd, POLLIN, 0};
    ::poll(&wait, 1, 10);
    char chunk[4096];
    ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got == 0) break;
    if (got > 0) stream.append(chunk, static_cast<size_t>(got));
  }
  // Four answers in the order asked; the one to HEAD has a length but no body.
  std::vector<std::string> bodies;
  for (int answer = 0; answer < 4; ++answer) {
    size_t head_end = stream.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << stream;
    std::string head = stream.substr(0, head_end);
    EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
    size_t length_at = head.find("Content-Length: ");
    ASSERT_NE(length_at, std::string::npos) << head;
    size_t length = answer == 2 ? 0 : std::stoul(head.substr(length_at + 16));
    bodies.push_back(answer == 2 ? head.substr(length_at + 16, 2)
                                 : stream.substr(head_end + 4, length));
    stream.erase(0, head_end + 4 + length);
  }
  EXPECT_EQ(bodies,
            (std::vector<std::string>{"GET /first", "POST /second", "11", "GET /fourth%20x"}));
  EXPECT_EQ(stream, "");
  ::close(fd);
}

TEST(LoopbackServer, TheKioskIsServedDuringABurstOf1000Connections) {
  EchoServer echo;
  ASSERT_TRUE(echo.server) << echo.server.error;
  // Other programs open 1000 connections at once; half send a request and
  // never read the answer, half send nothing at all.
  std::vector<int> burst;
  auto deadline = Clock::now() + 10s;
  for (int i = 0; i < 1000; ++i) {
    int fd = connect_raw(echo.port);
    ASSERT_GE(fd, 0);
    burst.push_back(fd);
  }
  for (size_t i = 0; i < burst.size(); i += 2)
    send_all(burst[i], "GET /burst HTTP/1.1\r\nHost: localhost\r\n\r\n", deadline);

  auto started = Clock::now();
  EXPECT_EQ(kiosk_requests(echo.port, 6, 0ms), 6);
  EXPECT_LT(Clock::now() - started, 3s);

  // The requests of the burst were answered too.
  int answered = 0;
  for (size_t i = 0; i < burst.size(); i += 2)
    answered +=
        read_answers(burst[i], 1, Clock::now() + 2s) == std::vector<std::string>{"GET /burst"};
  EXPECT_EQ(answered, 500);
  for (int fd : burst) ::close(fd);
}

TEST(LoopbackServer, TheKioskIsServedAlongside100SlowConnections) {
  EchoServer echo;
  ASSERT_TRUE(echo.server) << echo.server.error;
  // Each sends its request one byte at a time, one byte every 20 ms: about
  // five seconds for the whole request.
  const std::string slow_request =
      "GET /slow HTTP/1.1\r\nHost: localhost\r\nX-Padding: " + std::string(200, 'p') + "\r\n\r\n";
  std::vector<int> slow;
  for (int i = 0; i < 100; ++i) slow.push_back(connect_raw(echo.port));
  std::atomic<bool> sent_all{false};
  std::thread trickle([&] {
    for (char byte : slow_request) {
      for (int fd : slow) ::send(fd, &byte, 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(20ms);
    }
    sent_all = true;
  });

  EXPECT_EQ(kiosk_requests(echo.port, 15, 100ms), 15);
  EXPECT_FALSE(sent_all) << "the kiosk's requests ran after the slow ones, not alongside";
  trickle.join();
  // Complete at last, the slow requests are answered as well.
  int answered = 0;
  for (int fd : slow)
    answered += read_answers(fd, 1, Clock::now() + 2s) == std::vector<std::string>{"GET /slow"};
  EXPECT_EQ(answered, 100);
  for (int fd : slow) ::close(fd);
}

}  // namespace
}  // namespace talvane
