/*
 * Tests http_send and its helpers against real peers on loopback. LoopbackServer runs a
 * cpp-httplib server on a free port in its own thread. SilentServer's listening socket and
 * StallingPeer let a test read the exact bytes sent, or face a peer that stops answering. Each
 * test builds an HttpRequest, sends it synchronously, then inspects the status, body and headers,
 * or the HttpError code and message, and often what the server counted or recorded. KeyRecorder
 * notes which credential headers each hop of a redirect chain carried. Timing tests bound elapsed
 * time on both sides, so a limit that never fires fails the test instead of hanging it.
 */
#include <httplib.h>

#include <gtest/gtest.h>

#include "loopback_sockets.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>

#include "support/http_client.hpp"

namespace talvane {
namespace {

using namespace std::chrono_literals;

// A real HTTP server on a free loopback port for the length of one test.
struct LoopbackServer {
  httplib::Server server;
  int port = 0;
  std::thread thread;
  // Atomic because the server thread increments it while the test reads it.
  std::atomic<int> requests{0};

  LoopbackServer() {
    // The pre-routing handler sees every request, even one with no route. Returning Unhandled lets
    // routing go on after the count.
    server.set_pre_routing_handler([this](const httplib::Request&, httplib::Response&) {
      ++requests;
      return httplib::Server::HandlerResponse::Unhandled;
    });
  }
  void start() {
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(1ms);  // stop() before this is lost
  }
  // Stop before join: listen_after_bind returns only once the server is stopped, so joining first
  // would block forever.
  ~LoopbackServer() {
    server.stop();
    if (thread.joinable()) thread.join();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }
};

using testing::closed_port;
using testing::SilentServer;

TEST(HttpClient, SendsTheRequestAndReadsStatusBodyAndHeaders) {
  LoopbackServer server;
  server.server.Put("/echo", [](const httplib::Request& request, httplib::Response& response) {
    response.status = 201;
    response.set_header("X-Answer", "yes");
    response.set_content(
        request.method + " " + request.body + " x-test=" + request.get_header_value("X-Test"),
        "text/plain");
  });
  server.start();

  HttpRequest request;
  request.method = "PUT";
  request.url = server.url("/echo");
  request.headers = {{"X-Test", "42"}};
  request.body = "payload";
  const auto result = http_send(request);

  ASSERT_TRUE(result) << result.error;
  EXPECT_EQ(result->status, 201);
  EXPECT_EQ(result->body, "PUT payload x-test=42");
  // Lookup ignores case: "x-answer" finds X-Answer. A header the server never sent gives nullopt,
  // not an empty string.
  EXPECT_EQ(http_header(*result, "x-answer"), "yes");
  EXPECT_EQ(http_header(*result, "Content-Type"), "text/plain");
  EXPECT_EQ(http_header(*result, "X-Missing"), std::nullopt);
}

TEST(HttpClient, SendsAHeaderWithAnEmptyValue) {
  // The parsing server drops empty headers, so read the raw request.
  SilentServer raw;
  std::string received;
  // Accepts the one connection and reads until the blank line ending the headers. The request has
  // no body, so that is all of it.
  std::thread answer([&] {
    const int connection = ::accept(raw.fd, nullptr, nullptr);
    char buffer[4096];
    while (received.find("\r\n\r\n") == std::string::npos) {
      const auto n = ::read(connection, buffer, sizeof buffer);
      if (n <= 0) break;
      received.append(buffer, n);
    }
    const std::string reply = "HTTP/1.1 204 No Content\r\n\r\n";
    (void)!::write(connection, reply.data(), reply.size());
    ::close(connection);
  });
  HttpRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(raw.port) + "/";
  request.headers = {{"X-Empty", ""}};
  const auto result = http_send(request);
  // Joined before received is read, so the thread has finished appending to it.
  answer.join();
  ASSERT_TRUE(result) << result.error;
  EXPECT_EQ(result->status, 204);
  // The name and colon with nothing after, not even a space.
  EXPECT_NE(received.find("\r\nX-Empty:\r\n"), std::string::npos) << received;
}

TEST(HttpClient, FollowsRedirectsOnlyWhenAsked) {
  LoopbackServer server;
  server.server.Get("/old", [](const httplib::Request&, httplib::Response& response) {
    response.set_redirect("/new");
  });
  server.server.Get("/new", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("arrived", "text/plain");
  });
  server.start();

  struct Case {
    bool follow;
    long status;
    std::string body;
    std::optional<std::string> location;
  };
  // When followed, the final answer is the landing page, with no Location. When not followed, the
  // 302 itself comes back with an empty body and Location /new.
  for (const auto& c : {Case{true, 200, "arrived", std::nullopt}, Case{false, 302, "", "/new"}}) {
    HttpRequest request;
    request.url = server.url("/old");
    request.follow_redirects = c.follow;
    const auto result = http_send(request);
    ASSERT_TRUE(result) << result.error;
    EXPECT_EQ(result->status, c.status) << "follow=" << c.follow;
    EXPECT_EQ(result->body, c.body) << "follow=" << c.follow;
    EXPECT_EQ(http_header(*result, "Location"), c.location) << "follow=" << c.follow;
  }
}

TEST(HttpClient, RefusesHeadersWithLineBreaksOrNulAndSendsNothing) {
  LoopbackServer server;
  server.server.Get("/", [](const httplib::Request&, httplib::Response&) {});
  server.start();

  // Line breaks and NUL in a value or a name, an empty name, and a space or colon in a name. The
  // NUL strings pass an explicit length so the byte is kept.
  const std::vector<HttpHeader> refused = {
      {"X-Evil", "a\r\nX-Injected: 1"},
      {"X-Evil", "a\nb"},
      {"X-Evil", std::string("a\0b", 3)},
      {"X-Evil\r\nX-Injected", "1"},
      {"X-Ev\nil", "1"},
      {std::string("X\0", 2), "1"},
      {"", "1"},
      {"X Evil", "1"},
      {"X-Evil:", "1"},
  };
  for (const auto& header : refused) {
    HttpRequest request;
    request.url = server.url("/");
    // A valid header comes first, so the check must cover every header, not just the first.
    request.headers = {{"User-Agent", "test"}, header};
    const auto result = http_send(request);
    EXPECT_FALSE(result) << "name=" << header.name;
    EXPECT_EQ(result.code, HttpError::refused) << result.error;
    EXPECT_NE(result.error.find("refused"), std::string::npos) << result.error;
    // The message carries no newline, so logging it adds no extra line.
    EXPECT_EQ(result.error.find('\n'), std::string::npos) << result.error;
  }
  // The server counted nothing: refusal happens before any request is sent.
  EXPECT_EQ(server.requests, 0);
}

TEST(HttpClient, ConnectionRefusedCarriesLibcurlsText) {
  HttpRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/";
  const auto result = http_send(request);
  ASSERT_FALSE(result);
  // closed_port gives a port with no listener. The error is unreachable, and the message keeps
  // libcurl's connect text.
  EXPECT_EQ(result.code, HttpError::unreachable);
  EXPECT_NE(result.error.find("Failed to connect to 127.0.0.1 port"), std::string::npos)
      << result.error;
}

TEST(HttpClient, CancelEndsATransferThatHasNoTimeLimit) {
  SilentServer silent;
  const auto started = std::chrono::steady_clock::now();
  HttpRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(silent.port) + "/";
  // No time limit is set, so only this callback can end the wait; it turns true once 300 ms have
  // passed.
  request.cancel = [&] { return std::chrono::steady_clock::now() - started > 300ms; };
  const auto result = http_send(request);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.code, HttpError::cancelled);
  EXPECT_NE(result.error.find("aborted"), std::string::npos) << result.error;
  // At least 300 ms because cancel is false until then. Under 3 s shows the transfer ended soon
  // after.
  EXPECT_GE(elapsed, 300ms);
  EXPECT_LT(elapsed, 3s);
}

TEST(HttpClient, TotalTimeoutEndsASilentTransfer) {
  SilentServer silent;
  HttpRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(silent.port) + "/";
  // The peer never answers, so only the total timeout can end the transfer, after 300 ms.
  request.total_timeout = 300ms;
  const auto result = http_send(request);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.code, HttpError::timed_out);
  EXPECT_NE(result.error.find("timed out"), std::string::npos) << result.error;
}

// Serves one raw connection: reads the request, writes `answer`, then keeps the
// connection open without a further byte until the client gives up.
struct StallingPeer {
  SilentServer socket;
  std::thread thread;

  // The thread captures answer by value, so the caller's string may go out of scope.
  explicit StallingPeer(std::string answer) {
    thread = std::thread([this, answer] {
      const int connection = ::accept(socket.fd, nullptr, nullptr);
      // If accept fails the thread ends at once, and the destructor's join still returns.
      if (connection < 0) return;
      std::string received;
      char buffer[4096];
      while (received.find("\r\n\r\n") == std::string::npos) {
        const auto n = ::read(connection, buffer, sizeof buffer);
        if (n <= 0) break;
        received.append(buffer, n);
      }
      (void)!::write(connection, answer.data(), answer.size());
      // Drains without replying until the client closes its end and read returns 0.
      while (::read(connection, buffer, sizeof buffer) > 0) {
      }
      ::close(connection);
    });
  }
  // Waits for the thread, so it returns only after the client has closed the connection.
  ~StallingPeer() { thread.join(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(socket.port) + "/"; }
};

TEST(HttpClient, StallLimitEndsATransferThatStopsSendingWhateverThePhase) {
  struct Case {
    const char* name;
    std::string answer;  // sent before the peer falls silent
  };
  // Silence before any answer, after headers promising 100 bytes, and after 10 of those 100: the
  // stall limit must fire in each phase.
  const std::vector<Case> cases = {
      {"no answer at all", ""},
      {"headers only", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n"},
      {"part of the body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StallingPeer peer(c.answer);
    HttpRequest request;
    request.url = peer.url();
    request.stall_limit = 500ms;
    request.total_timeout = 20s;  // only so a broken limit fails instead of hanging
    const auto started = std::chrono::steady_clock::now();
    const auto result = http_send(request);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(result);
    EXPECT_EQ(result.code, HttpError::stalled);
    // The exact message names the limit in milliseconds.
    EXPECT_EQ(result.error, "no data received for 500 ms");
    EXPECT_GE(elapsed, 500ms);
    // At least the 500 ms limit, and far below the 20 s total timeout.
    EXPECT_LT(elapsed, 3s);
  }
}

TEST(HttpClient, StallLimitLetsASlowButSteadyTransferFinish) {
  const std::string content = "0123456789";
  LoopbackServer server;
  server.server.Get("/trickle", [&](const httplib::Request&, httplib::Response& response) {
    response.set_chunked_content_provider("text/plain",
                                          [&](size_t offset, httplib::DataSink& sink) {
                                            // offset counts bytes already written; at 10 the body
                                            // is complete.
                                            if (offset == content.size()) {
                                              sink.done();
                                              return true;
                                            }
                                            // One byte every 150 ms: ten bytes take about 1.5 s in
                                            // all, yet no gap comes near the 1 s stall limit.
                                            std::this_thread::sleep_for(150ms);
                                            sink.write(content.data() + offset, 1);
                                            return true;
                                          });
  });
  server.start();

  HttpRequest request;
  request.url = server.url("/trickle");
  request.stall_limit = 1s;  // shorter than the whole transfer, longer than any pause
  request.total_timeout = 20s;
  const auto started = std::chrono::steady_clock::now();
  const auto result = http_send(request);
  ASSERT_TRUE(result) << result.error;
  EXPECT_EQ(result->body, content);
  // Over 1 s shows the whole transfer outlasted the stall limit and still succeeded.
  EXPECT_GT(std::chrono::steady_clock::now() - started, 1s);
}

TEST(HttpClient, ReportsEveryChunkWithTheAnnouncedLength) {
  const std::string content(300'000, 'z');
  LoopbackServer server;
  server.server.Get("/sized", [&](const httplib::Request&, httplib::Response& response) {
    response.set_content(content, "application/octet-stream");
  });
  server.server.Get("/chunked", [&](const httplib::Request&, httplib::Response& response) {
    response.set_chunked_content_provider(
        "application/octet-stream", [&](size_t offset, httplib::DataSink& sink) {
          if (offset < content.size()) {
            // At most 50 000 bytes per write: six writes for the 300 000 bytes, with no
            // Content-Length.
            sink.write(content.data() + offset, std::min<size_t>(50'000, content.size() - offset));
          } else {
            sink.done();
          }
          return true;
        });
  });
  server.start();

  struct Case {
    std::string path;
    std::optional<std::uint64_t> announced;
  };
  for (const auto& c : {Case{"/sized", content.size()}, Case{"/chunked", std::nullopt}}) {
    std::vector<HttpChunk> seen;
    std::string joined;
    HttpRequest request;
    request.url = server.url(c.path);
    request.on_chunk = [&](const HttpChunk& chunk) {
      joined.append(chunk.data);
      // Keeps only the counters; the data goes into joined instead of into each record.
      seen.push_back({{}, chunk.total_received, chunk.content_length});
    };
    const auto result = http_send(request);
    ASSERT_TRUE(result) << result.error;
    ASSERT_FALSE(seen.empty()) << c.path;
    EXPECT_EQ(joined, content) << c.path;
    EXPECT_EQ(result->body, content) << c.path;
    // total_received is cumulative, so the last chunk's value is the whole size.
    EXPECT_EQ(seen.back().total_received, content.size()) << c.path;
    // content_length is the same on every chunk: the announced length, or empty for the chunked
    // answer.
    for (const auto& chunk : seen) EXPECT_EQ(chunk.content_length, c.announced) << c.path;
  }
}

TEST(HttpClient, TrustsTheNamedCaFileForHttps) {
  // The bundle is loaded before the handshake, so a silent peer is enough to see it used.
  SilentServer server;
  HttpRequest request;
  request.url = "https://127.0.0.1:" + std::to_string(server.port) + "/";
  // A path that does not exist. An error naming it shows this file was used for the request.
  request.ca_file = "/nonexistent/talvane-ca.pem";
  // Bounds the wait in case the file is never consulted and the handshake hangs on the silent
  // peer.
  request.stall_limit = 3s;
  const auto result = http_send(request);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error.find("/nonexistent/talvane-ca.pem"), std::string::npos) << result.error;
}

TEST(HttpClient, OriginsAreSchemeHostAndPortAsLibcurlReadsThem) {
  struct Case {
    std::string url;
    std::optional<std::string> origin;
  };
  // Expected forms: scheme and host in lower case, the default port written out, and path, query,
  // fragment and user info dropped. IPv6 brackets are kept, and the host after @ is the one taken.
  // Schemes other than http and https, text that is not a URL, and an empty string give no origin.
  const std::vector<Case> cases = {
      {"https://Updates.School.Example/base", "https://updates.school.example:443"},
      {"https://updates.school.example:443/x?y#z", "https://updates.school.example:443"},
      {"HTTP://127.0.0.1:9/updates/spa", "http://127.0.0.1:9"},
      {"http://127.0.0.1/", "http://127.0.0.1:80"},
      {"http://[::1]:8080/", "http://[::1]:8080"},
      {"http://key@updates.school.example/", "http://updates.school.example:80"},
      {"http://updates.school.example@evil.example/", "http://evil.example:80"},
      {"ftp://updates.school.example/", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"not a url", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(http_origin(c.url), c.origin) << c.url;
}

// Two loopback servers, two origins: the keys' own and another. Each records the keys it saw.
struct KeyRecorder {
  LoopbackServer server;
  std::mutex mutex;
  std::vector<std::string> seen;  // "<path> <Authorization>|<device id>"

  KeyRecorder() {
    server.server.set_pre_routing_handler(
        [this](const httplib::Request& request, httplib::Response&) {
          std::lock_guard lock(mutex);
          // A missing header reads as empty, so "|" alone means neither key was sent.
          seen.push_back(request.path + " " + request.get_header_value("Authorization") + "|" +
                         request.get_header_value("X-Talvane-Device-Id"));
          return httplib::Server::HandlerResponse::Unhandled;
        });
    server.server.Get("/landing", [](const httplib::Request&, httplib::Response& response) {
      response.set_content("landed", "text/plain");
    });
  }
  // The handler copies to and status, so the caller's arguments need not outlive it.
  void redirect(const std::string& path, const std::string& to, int status) {
    server.server.Get(path, [to, status](const httplib::Request&, httplib::Response& response) {
      response.status = status;
      response.set_header("Location", to);
      response.set_content(std::string(5000, 'r'), "text/plain");  // never kept
    });
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    // Returns the records so far and empties the list, so each case sees only its own requests.
    return std::exchange(seen, {});
  }
};

TEST(HttpClient, KeysGoOnlyToTheirOriginOnTheFirstRequestAndOnRedirects) {
  KeyRecorder ours, other;
  ours.server.start();
  other.server.start();
  // The same routes for each redirect status, in both directions between the two servers.
  for (int status : {301, 302, 303, 307, 308}) {
    ours.redirect("/to-other-" + std::to_string(status), other.server.url("/landing"), status);
    other.redirect("/to-ours-" + std::to_string(status), ours.server.url("/landing"), status);
  }
  ours.redirect("/to-ours-relative", "/landing", 302);
  // Authorization, then device id, as KeyRecorder formats them.
  const std::string keys = "server-key|device-1";
  const std::string none = "|";

  struct Case {
    std::string url;
    std::vector<std::string> ours, other;  // what each server saw, in order
  };
  std::vector<Case> cases = {
      {ours.server.url("/landing"), {"/landing " + keys}, {}},
      {other.server.url("/landing"), {}, {"/landing " + none}},
      {ours.server.url("/to-ours-relative"), {"/to-ours-relative " + keys, "/landing " + keys}, {}},
  };
  // Both listen on 127.0.0.1: the other origin differs by its port alone.
  for (int status : {301, 302, 303, 307, 308}) {
    const std::string s = std::to_string(status);
    cases.push_back(
        {ours.server.url("/to-other-" + s), {"/to-other-" + s + " " + keys}, {"/landing " + none}});
    // Back on the keys' origin they go along again: it is the server they belong to.
    cases.push_back(
        {other.server.url("/to-ours-" + s), {"/landing " + keys}, {"/to-ours-" + s + " " + none}});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    HttpRequest request;
    request.url = c.url;
    request.headers = {{"User-Agent", "test"}};
    request.credentials = {{"Authorization", "server-key"}, {"X-Talvane-Device-Id", "device-1"}};
    // Written with another case and a trailing path: only the origin counts.
    request.credentials_origin = "HTTP://127.0.0.1:" + std::to_string(ours.server.port) + "/base";
    const auto result = http_send(request);
    ASSERT_TRUE(result) << result.error;
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(result->body, "landed");
    // A hop to the other origin carries neither key, and a hop back to ours carries them again.
    // The 5000-byte redirect bodies never reach the result, which is always "landed".
    EXPECT_EQ(ours.take(), c.ours);
    EXPECT_EQ(other.take(), c.other);
  }

  // Without an origin of their own the keys go nowhere.
  HttpRequest request;
  request.url = ours.server.url("/landing");
  request.credentials = {{"Authorization", "server-key"}};
  ASSERT_TRUE(http_send(request));
  EXPECT_EQ(ours.take(), std::vector<std::string>{"/landing |"});
}

TEST(HttpClient, KeysGoOverPlainHttpOnlyToLoopback) {
  struct Host {
    std::string url;
    bool secure_or_loopback;
  };
  const std::vector<Host> hosts = {
      {"https://updates.school.example/x", true},
      {"HTTPS://10.213.0.1:8443/", true},
      {"http://127.0.0.1:9/", true},
      {"http://127.255.3.4/", true},
      {"http://[::1]:8080/x", true},
      {"http://localhost:9/", true},
      {"http://LOCALHOST/", true},
      {"http://10.213.0.1:9/", false},
      {"http://128.0.0.1/", false},
      {"http://updates.school.example/", false},
      {"http://localhost.school.example/", false},
      {"http://127.0.0.1.school.example/", false},
      {"http://[::ffff:10.0.0.1]/", false},
      {"ftp://127.0.0.1/", false},
      {"not a url", false},
  };
  for (const Host& h : hosts)
    EXPECT_EQ(is_secure_or_loopback(h.url), h.secure_or_loopback) << h.url;

  KeyRecorder v4;
  v4.server.start();
  // A second server on ::1, where the namespace has IPv6 loopback.
  KeyRecorder v6;
  // A failed bind leaves v6_port not positive, and the IPv6 case is dropped.
  const int v6_port = v6.server.server.bind_to_any_port("::1");
  if (v6_port > 0) {
    v6.server.port = v6_port;
    v6.server.thread = std::thread([&] { v6.server.server.listen_after_bind(); });
    while (!v6.server.server.is_running()) std::this_thread::sleep_for(1ms);
  }
  // Names no machine: a request that wrongly goes out fails to resolve instead of reaching one.
  const std::string remote = "http://talvane-test.invalid:9";
  // Redirects from the keys' own server to the remote name, one over plain http and one over
  // https.
  v4.redirect("/to-remote-http", remote + "/landing", 302);
  v4.redirect("/to-https", "https://talvane-test.invalid/landing", 302);
  const std::string port = std::to_string(v4.server.port);
  const std::string keys = "server-key|device-1";

  struct Case {
    std::string url;
    bool with_keys;
    // answered: the landing page came back. refused: http_send stopped with HttpError::refused.
    // sent_and_failed: the request went out and failed some other way.
    enum { answered, refused, sent_and_failed } outcome;
    std::vector<std::string> seen;  // by the loopback server on 127.0.0.1
  };
  // Keys to a remote plain-http host are refused before sending. The same request without keys is
  // sent and fails, and https to that host is allowed with keys. In a redirect, the first hop to
  // loopback carries the keys, and only the onward plain-http hop is refused, which fails the
  // whole request.
  std::vector<Case> cases = {
      {"http://127.0.0.1:" + port + "/landing", true, Case::answered, {"/landing " + keys}},
      {"http://localhost:" + port + "/landing", true, Case::answered, {"/landing " + keys}},
      {remote + "/x", true, Case::refused, {}},
      {remote + "/x", false, Case::sent_and_failed, {}},
      {"https://talvane-test.invalid/x", true, Case::sent_and_failed, {}},
      // The keys' own server sends them on to plain HTTP elsewhere: that hop is never made.
      {v4.server.url("/to-remote-http"), true, Case::refused, {"/to-remote-http " + keys}},
      {v4.server.url("/to-remote-http"), false, Case::sent_and_failed, {"/to-remote-http |"}},
      {v4.server.url("/to-https"), true, Case::sent_and_failed, {"/to-https " + keys}},
  };
  if (v6_port > 0)
    cases.push_back(
        {"http://[::1]:" + std::to_string(v6_port) + "/landing", true, Case::answered, {}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + (c.with_keys ? " with keys" : " without keys"));
    HttpRequest request;
    request.url = c.url;
    request.connect_timeout = 5s;
    request.credentials_origin = c.url;
    if (c.url.find("/to-") != std::string::npos) request.credentials_origin = v4.server.url("");
    if (c.with_keys)
      request.credentials = {{"Authorization", "server-key"}, {"X-Talvane-Device-Id", "device-1"}};
    const auto result = http_send(request);
    switch (c.outcome) {
      case Case::answered:
        ASSERT_TRUE(result) << result.error;
        EXPECT_EQ(result->body, "landed");
        break;
      case Case::refused:
        ASSERT_FALSE(result);
        EXPECT_EQ(result.code, HttpError::refused);
        EXPECT_NE(result.error.find("plain HTTP to a non-loopback address"), std::string::npos)
            << result.error;
        break;
      case Case::sent_and_failed:
        ASSERT_FALSE(result);
        EXPECT_NE(result.code, HttpError::refused) << result.error;
        break;
    }
    EXPECT_EQ(v4.take(), c.seen);
  }
  if (v6_port > 0) {
    std::vector<std::string> seen = v6.take();
    // The IPv6 loopback server got both keys over plain http.
    EXPECT_EQ(seen, std::vector<std::string>{"/landing " + keys});
  }
}

TEST(HttpClient, RedirectsKeepLibcurlsMethodRulesAndTheirLimit) {
  LoopbackServer server;
  server.server.Post("/see-other", [](const httplib::Request&, httplib::Response& response) {
    response.set_redirect("/result", 303);
  });
  server.server.Post("/temporary", [](const httplib::Request&, httplib::Response& response) {
    response.set_redirect("/result", 307);
  });
  auto echo = [](const httplib::Request& request, httplib::Response& response) {
    response.set_content(request.method + " " + request.body, "text/plain");
  };
  server.server.Get("/result", echo);
  server.server.Post("/result", echo);
  server.server.Get("/loop", [](const httplib::Request&, httplib::Response& response) {
    response.set_redirect("/loop");
  });
  server.server.Get("/ftp", [](const httplib::Request&, httplib::Response& response) {
    response.set_redirect("ftp://127.0.0.1/file");
  });
  server.start();

  // 303 turns the POST into a GET without a body, while 307 repeats the POST with its body.
  for (const auto& [path, answer] : std::vector<std::pair<std::string, std::string>>{
           {"/see-other", "GET "}, {"/temporary", "POST data"}}) {
    HttpRequest request;
    request.method = "POST";
    request.url = server.url(path);
    request.body = "data";
    const auto result = http_send(request);
    ASSERT_TRUE(result) << result.error;
    EXPECT_EQ(result->body, answer) << path;
  }

  const int before = server.requests;
  HttpRequest loop;
  loop.url = server.url("/loop");
  const auto looped = http_send(loop);
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.code, HttpError::transfer);
  EXPECT_NE(looped.error.find("20"), std::string::npos) << looped.error;
  // The first request plus 20 followed redirects makes 21; then the client stops, and the error
  // names the limit of 20.
  EXPECT_EQ(server.requests - before, 21);

  HttpRequest ftp;
  ftp.url = server.url("/ftp");
  const auto refused = http_send(ftp);
  ASSERT_FALSE(refused);
  // A redirect to an ftp URL fails, and the message names the scheme.
  EXPECT_NE(refused.error.find("ftp"), std::string::npos) << refused.error;
}

TEST(HttpClient, TheDefaultBodyLimitIs256MiB) {
  EXPECT_EQ(kDefaultMaxBodyBytes, 256u * 1024 * 1024);
  EXPECT_EQ(HttpRequest{}.max_body_bytes, kDefaultMaxBodyBytes);
  // 256 MiB prints in MiB, while 1000, and 65536 in a later test, print as plain byte counts.
  EXPECT_EQ(byte_size_text(kDefaultMaxBodyBytes), "256 MiB");
  EXPECT_EQ(byte_size_text(1000), "1000 bytes");
}

TEST(HttpClient, AnAnnouncedBodyOverTheLimitFailsBeforeItIsRead) {
  // The peer announces 800 MB and then sends nothing: only the announcement can end this.
  StallingPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 838860800\r\n\r\n");
  HttpRequest request;
  request.url = peer.url();
  // Five seconds of stall allowance, so a result within 3 s can only come from the announced
  // length.
  request.stall_limit = 5s;
  std::uint64_t delivered = 0;
  request.on_chunk = [&](const HttpChunk& chunk) { delivered += chunk.data.size(); };
  const auto started = std::chrono::steady_clock::now();
  const auto result = http_send(request);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.code, HttpError::too_large);
  EXPECT_EQ(result.error,
            "the answer announces 838860800 bytes, more than the download limit of 256 MiB");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  // No chunk reached the callback: the refusal rests on the headers alone.
  EXPECT_EQ(delivered, 0u);
}

TEST(HttpClient, BodiesAreKeptUpToTheLimitWithOrWithoutALength) {
  // 64 × 1024 = 65536 bytes. The routes serve exactly that many and one more, with and without a
  // Content-Length.
  constexpr std::uint64_t kLimit = 64 * 1024;
  std::atomic<std::uint64_t> sent_endless{0};
  LoopbackServer server;
  auto sized = [](std::size_t size) {
    return [size](const httplib::Request&, httplib::Response& response) {
      response.set_content(std::string(size, 's'), "application/octet-stream");
    };
  };
  auto chunked = [](std::size_t size) {
    return [size](const httplib::Request&, httplib::Response& response) {
      response.set_chunked_content_provider(
          "application/octet-stream", [size](size_t offset, httplib::DataSink& sink) {
            if (offset >= size) {
              sink.done();
              return true;
            }
            const std::string piece(std::min<size_t>(4096, size - offset), 'c');
            // Returning write's result lets the provider stop once the client has gone.
            return sink.write(piece.data(), piece.size());
          });
    };
  };
  server.server.Get("/sized-at-limit", sized(kLimit));
  server.server.Get("/sized-over", sized(kLimit + 1));
  server.server.Get("/chunked-at-limit", chunked(kLimit));
  server.server.Get("/chunked-over", chunked(kLimit + 1));
  // No length and no end: the limit alone ends it.
  server.server.Get("/chunked-endless", [&](const httplib::Request&, httplib::Response& response) {
    response.set_chunked_content_provider("application/octet-stream",
                                          [&](size_t, httplib::DataSink& sink) {
                                            const std::string piece(4096, 'e');
                                            // Atomic because the server thread increments it and
                                            // the test reads it afterwards.
                                            sent_endless += piece.size();
                                            return sink.write(piece.data(), piece.size());
                                          });
  });
  server.start();

  struct Case {
    std::string path;
    bool kept;
  };
  for (const Case& c : std::vector<Case>{{"/sized-at-limit", true},
                                         {"/chunked-at-limit", true},
                                         {"/sized-over", false},
                                         {"/chunked-over", false},
                                         {"/chunked-endless", false}}) {
    SCOPED_TRACE(c.path);
    HttpRequest request;
    request.url = server.url(c.path);
    request.max_body_bytes = kLimit;
    request.total_timeout = 20s;  // only so a broken limit fails instead of hanging
    std::uint64_t most = 0;
    // total_received of the latest chunk, which must never pass the limit, even for answers that
    // end up refused.
    request.on_chunk = [&](const HttpChunk& chunk) { most = chunk.total_received; };
    const auto started = std::chrono::steady_clock::now();
    const auto result = http_send(request);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_LE(most, kLimit);
    if (c.kept) {
      ASSERT_TRUE(result) << result.error;
      // An answer of exactly the limit is kept whole.
      EXPECT_EQ(result->body.size(), kLimit);
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.code, HttpError::too_large);
    // A length over the limit is refused as announced; without one, as the body passes it.
    EXPECT_EQ(result.error,
              c.path == "/sized-over"
                  ? "the answer announces 65537 bytes, more than the download limit of 65536 bytes"
                  : "the answer passed the download limit of 65536 bytes");
  }
  // The endless answer was given up at the limit, not read on until the time limit.
  EXPECT_GT(sent_endless.load(), kLimit);
}

TEST(HttpClient, ARedirectsBodyCountsForNothing) {
  LoopbackServer server;
  server.server.Get("/moved", [](const httplib::Request&, httplib::Response& response) {
    response.status = 302;
    response.set_header("Location", "/small");
    // A 200 000-byte redirect body against a 1000-byte limit, so counting it would fail the
    // request.
    response.set_content(std::string(200'000, 'm'), "text/plain");
  });
  server.server.Get("/small", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("small", "text/plain");
  });
  server.start();
  HttpRequest request;
  request.url = server.url("/moved");
  request.max_body_bytes = 1000;
  std::string delivered;
  request.on_chunk = [&](const HttpChunk& chunk) { delivered.append(chunk.data); };
  const auto result = http_send(request);
  ASSERT_TRUE(result) << result.error;
  EXPECT_EQ(result->body, "small");
  // The callback saw only the final body, so redirect bodies are neither delivered nor counted.
  EXPECT_EQ(delivered, "small");
}

}  // namespace
}  // namespace talvane
