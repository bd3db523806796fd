// The local interface server: the package or the embedded front end per
// request, over real HTTP on loopback.
#include <httplib.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "local_server.hpp"
#include "package_fixtures.hpp"
#include "support/server_proof.hpp"
#include "log_capture.hpp"

namespace talvane {
namespace {

using namespace talvane::testing;

// The entries probe how request paths map onto names under spa/: a space in a name, an upper-case
// extension, names with no extension, a dotfile and a font type.
const PackageEntries kFiles = {
    {"spa/index.html", "<!doctype html><p>package</p>"},
    {"spa/assets/a b.js", "console.log('space');"},
    {"spa/app.JS", "upper"},
    {"spa/LICENSE", "MIT"},
    {"spa/assets/x.woff2", "font"},
    {"spa/.hidden", "dot"},
    {"spa/data.webmanifest", "{}"},
};
// The crab value 2 equals the protocol_version that TestSite sets, so this manifest is accepted.
// The tests also show that 3 and 1 are both rejected and fall back to the embedded front end.
const std::string kUsableManifest = R"({"min_protocol":{"crab":2}})";

// A site over a fresh package folder; reports are collected.
struct TestSite {
  // The package folder behind site.store. Each TestSite gets its own, so the once-per-file
  // manifest check starts fresh in every test.
  TempPackageStore data;
  // The collector locks this because, in the HTTP tests, the server answers on its own threads and
  // can report from there.
  std::mutex mutex;
  // Every message passed to either report hook, in arrival order. Ordinary answers, including
  // 404s, are expected to leave this empty, and each failure is expected to add exactly one entry.
  std::vector<std::string> reports;
  LocalSite site;

  // Both report hooks feed the same collector, so a test can count reports without knowing which
  // part of the site raised them.
  TestSite() {
    site.store = data.store();
    site.protocol_version = 2;
    // The fallback served whenever the package is missing or unusable. The tests recognise it by
    // the text "embedded page" and by its /assets/app.js.
    site.assets = embedded_front_end();
    // The lambda captures this, so the hooks point into this object. The mutex member already
    // makes TestSite non-copyable and non-movable, which keeps that pointer valid.
    auto collect = [this](const std::string& message) {
      std::lock_guard lock(mutex);
      reports.push_back(message);
    };
    site.services.report = collect;
    site.report = collect;
  }
  // Treats a null body as empty text, so cases can compare bodies as strings. The 500 test checks
  // for the null pointer directly instead.
  std::string body(const HttpAnswer& answer) { return answer.body ? *answer.body : ""; }
};

// Writes a sibling file and then renames it over the package, so the package path switches to a
// complete new file in one step. The in-place write_bytes used later is the contrasting case.
void install(const TempPackageStore& data, const std::string& bytes) {
  const std::filesystem::path next = data.dir / "next.zip";
  write_bytes(next, bytes);
  std::filesystem::rename(next, data.package());  // as an installation does
}

// Requests go to answer_local_request directly, without a socket, so status, type, body and the
// log line can all be checked per target.
TEST(LocalServer, AnswersFromAUsablePackage) {
  TestSite test;
  write_bytes(test.data.package(), manifest_package(kUsableManifest, kFiles));
  struct Case {
    std::string target;
    int status;
    std::string type;
    std::string body;
    // The expected last log line for this request. An empty value means the request logged
    // nothing.
    std::string log;
  };
  const std::string found = "[ZIPHTTP] File found and served: ";
  const std::string missing = "[ZIPHTTP] File not found in the interface package: ";
  const std::string text = "text/plain; charset=utf-8";
  // Targets are percent-decoded, lose their query and get "spa/" prefixed; for example,
  // "/assets/a%20b.js" becomes "spa/assets/a b.js". A "+" is not a space, names are not normalised
  // (".." stays literal), and lookup is case-sensitive, while "app.JS" still gets text/javascript.
  // An invalid byte such as %ff becomes U+FFFD, and targets not starting with "/" get 400.
  const std::vector<Case> cases = {
      {"/index.html", 200, "text/html", "<!doctype html><p>package</p>", found + "spa/index.html"},
      {"/index.html?x=1", 200, "text/html", "<!doctype html><p>package</p>",
       found + "spa/index.html"},
      {"/assets/a%20b.js", 200, "text/javascript", "console.log('space');",
       found + "spa/assets/a b.js"},
      {"/assets/a+b.js", 404, text, "File not found: spa/assets/a+b.js",
       missing + "spa/assets/a+b.js"},
      {"/app.JS", 200, "text/javascript", "upper", found + "spa/app.JS"},
      {"/app.js", 404, text, "File not found: spa/app.js", missing + "spa/app.js"},
      {"/LICENSE", 200, "application/octet-stream", "MIT", found + "spa/LICENSE"},
      {"/.hidden", 200, "application/octet-stream", "dot", found + "spa/.hidden"},
      {"/assets/x.woff2", 200, "font/woff2", "font", found + "spa/assets/x.woff2"},
      {"/", 404, text, "File not found: spa/", missing + "spa/"},
      {"/assets/../index.html", 404, text, "File not found: spa/assets/../index.html",
       missing + "spa/assets/../index.html"},
      {"/%ff.html", 404, text, "File not found: spa/\xef\xbf\xbd.html",
       missing + "spa/\xef\xbf\xbd.html"},
      // A decoded line break cannot start a log line of its own.
      {"/x%0D%0A[ZIPHTTP] File found and served: spa/index.html", 404, text,
       "File not found: spa/x\r\n[ZIPHTTP] File found and served: spa/index.html",
       missing + "spa/x\\x0d\\x0a[ZIPHTTP] File found and served: spa/index.html"},
      {"/a%C2%85b%E2%80%A8c%5C", 404, text,
       "File not found: spa/a\xC2\x85"
       "b\xE2\x80\xA8"
       "c\\",
       missing + "spa/a\\u{0085}b\\u{2028}c\\\\"},
      // Only targets that start with "/" name files: not the entries beside spa/.
      {"-private.txt", 400, text, "Bad request: the target must start with \"/\"", ""},
      {"", 400, text, "Bad request: the target must start with \"/\"", ""},
      {"http://localhost/index.html", 400, text, "Bad request: the target must start with \"/\"",
       ""},
  };
  // Each case uses a new LogCapture, so the log holds only the lines of this one request.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    LogCapture captured;
    HttpAnswer answer = answer_local_request(test.site, c.target);
    std::string log = captured.out();
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.content_type, c.type);
    EXPECT_EQ(test.body(answer), c.body);
    // The first request also runs the manifest check, which logs its own line.
    std::string last_line = log.empty() ? "" : log.substr(0, log.size() - 1);
    // Drops the trailing newline, then keeps what follows the last '\n'. If there is no '\n',
    // rfind gives npos and npos+1 wraps to 0, keeping the whole line; for example, "check\nfound
    // x\n" yields "found x".
    last_line = last_line.substr(last_line.rfind('\n') + 1);
    EXPECT_EQ(last_line, c.log) << log;
  }
  // Missing files and bad targets are logged but never reported.
  EXPECT_TRUE(test.reports.empty());
}

// Here the archive holds an explicit "spa/" folder entry, so "/" maps to an existing name and is
// answered 200 with an empty body. In kFiles, with no such entry, the same target gave 404.
TEST(LocalServer, FolderEntryForTheRootIsServedEmpty) {
  TestSite test;
  write_bytes(test.data.package(),
              make_package({{"manifest.json", kUsableManifest}, {"spa/", ""}}));
  LogCapture captured;
  HttpAnswer answer = answer_local_request(test.site, "/");

  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.content_type, "application/octet-stream");
  EXPECT_EQ(test.body(answer), "");
}

TEST(LocalServer, TheEmbeddedFrontEndAnswersWithoutAUsablePackage) {
  struct Case {
    std::string name;
    std::string package;  // empty: no file
    std::string report;   // the manifest check's, once
  };
  // Of the four cases, only the corrupted archive and the archive without manifest.json raise a
  // report. A missing file and a manifest for another protocol fall back silently.
  const std::vector<Case> cases = {
      {"no package", "", ""},
      {"not an archive", "garbage", "[ANTITAMPER] Interface Package Corrupted"},
      {"another protocol", manifest_package(R"({"min_protocol":{"crab":3}})", kFiles), ""},
      {"no manifest", make_package(kFiles), "[ANTITAMPER] Missing Manifest JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh site per case, so each case's report count covers only its own package.
    TestSite test;
    if (!c.package.empty()) write_bytes(test.data.package(), c.package);
    LogCapture captured;
    HttpAnswer root = answer_local_request(test.site, "/");
    // The embedded assets also ignore the query part of the target.
    HttpAnswer script = answer_local_request(test.site, "/assets/app.js?v=1");
    // %00 decodes to a NUL that appears in the fallback's 404 body. The length 23 ("Not found: "
    // is 11 bytes, "/index.html" is 11, the NUL is 1) keeps that NUL, which a plain C-string
    // constructor would cut off.
    HttpAnswer missing = answer_local_request(test.site, "/index.html%00");
    // Even in fallback, a target without a leading "/" is refused with 400.
    HttpAnswer foreign = answer_local_request(test.site, "index.html");
    std::string log = captured.out();
    EXPECT_EQ(root.status, 200);
    EXPECT_EQ(root.content_type, "text/html");
    EXPECT_NE(test.body(root).find("embedded page"), std::string::npos);
    EXPECT_EQ(script.status, 200);
    EXPECT_EQ(script.content_type, "text/javascript");
    EXPECT_EQ(test.body(script), "console.log(\"unit asset\");\n");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(test.body(missing), std::string("Not found: /index.html\0", 23));
    EXPECT_EQ(foreign.status, 400);
    EXPECT_FALSE(package_usable(test.site));
    // Per-request [ZIPHTTP] lines come only from the package path, so the fallback must log none
    // of them.
    EXPECT_EQ(log.find("[ZIPHTTP]"), std::string::npos) << log;
    // Checked once for this file, however many requests followed.
    std::vector<std::string> expected;
    if (!c.report.empty()) expected.push_back(c.report);
    // Four requests were made, yet at most one report is expected: the check result is kept for
    // the same file.
    EXPECT_EQ(test.reports, expected);
  }
}

// The search restarts one past each hit, so overlapping occurrences count; for example,
// count("aaa", "aa") finds index 0, then index 1, and returns 2.
int count(const std::string& text, const std::string& part) {
  int found = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
  return found;
}

TEST(LocalServer, APackageIsCheckedOncePerFileAndServedFromTheNextRequest) {
  TestSite test;
  const std::string checked =
      "[ZIPDIST] Current protocol version is compatible with the interface package.";
  LogCapture captured;
  // None yet: the embedded front end.
  EXPECT_NE(test.body(answer_local_request(test.site, "/")).find("embedded page"),
            std::string::npos);

  install(test.data, manifest_package(kUsableManifest, {{"spa/index.html", "first"}}));
  // package_usable sees the newly installed file straight away, before any request has been made
  // after the install.
  EXPECT_TRUE(package_usable(test.site));
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(test.body(answer_local_request(test.site, "/index.html")), "first");
  // Three requests but one compatibility line: the check ran once for this file.
  EXPECT_EQ(count(captured.out(), checked), 1);

  // Replaced by rename, then rewritten in place: each file is checked once more.
  captured.clear();
  install(test.data, manifest_package(kUsableManifest, {{"spa/index.html", "second"}}));
  EXPECT_EQ(test.body(answer_local_request(test.site, "/index.html")), "second");
  EXPECT_EQ(test.body(answer_local_request(test.site, "/index.html")), "second");
  // The same path is overwritten without a rename, and "third!" has the same length as "second".
  // The next request must still serve the new content.
  write_bytes(test.data.package(),
              manifest_package(kUsableManifest, {{"spa/index.html", "third!"}}));
  EXPECT_EQ(test.body(answer_local_request(test.site, "/index.html")), "third!");
  // Two checks: one for the renamed file and one for the file rewritten in place.
  EXPECT_EQ(count(captured.out(), checked), 2);

  // One for another protocol: back to the embedded front end; gone: the same.
  captured.clear();
  // A manifest asking for crab 1 is rejected just like crab 3, so the embedded page returns.
  install(test.data, manifest_package(R"({"min_protocol":{"crab":1}})", kFiles));
  EXPECT_NE(test.body(answer_local_request(test.site, "/")).find("embedded page"),
            std::string::npos);
  std::filesystem::remove(test.data.package());
  // With the file deleted, the embedded front end answers /index.html itself with 200.
  EXPECT_EQ(answer_local_request(test.site, "/index.html").status, 200);
  EXPECT_FALSE(package_usable(test.site));

  // Neither the unusable protocol nor the deleted file raises a report.
  EXPECT_TRUE(test.reports.empty());
}

TEST(LocalServer, AnEntryThatCannotBeReadIs500AndReported) {
  TestSite test;
  std::string bytes = manifest_package(kUsableManifest, {{"spa/bad.js", std::string(4000, 'x')}});
  // Break the deflated data of spa/bad.js: its CRC no longer matches.
  size_t at = bytes.find("spa/bad.js") + 10;
  for (size_t i = at + 2; i < at + 12; ++i) bytes[i] = static_cast<char>(bytes[i] ^ 0x55);
  write_bytes(test.data.package(), bytes);
  LogCapture captured;
  HttpAnswer answer = answer_local_request(test.site, "/bad.js");

  // An unreadable entry gives 500 with no content type and a null body, unlike the text bodies of
  // the 404 and 400 answers.
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.content_type, "");
  EXPECT_EQ(answer.body, nullptr);
  ASSERT_EQ(test.reports.size(), 1u);
  // rfind(prefix, 0) == 0 is a starts-with test, because rfind searching from position 0 can match
  // only at 0.
  EXPECT_EQ(test.reports[0].rfind("[ZIPHTTP] Cannot read spa/bad.js: ", 0), 0u) << test.reports[0];
}

// Any family other than AF_INET is built as IPv6. The length is set to the actual structure size,
// so callers pass the right size for the family.
SocketAddress loopback(int family, int port) {
  SocketAddress address;
  if (family == AF_INET) {
    auto& v4 = reinterpret_cast<sockaddr_in&>(address.storage);
    v4.sin_family = AF_INET;
    // Port and address are stored in network byte order, as the socket structures require.
    v4.sin_port = htons(static_cast<std::uint16_t>(port));
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.length = sizeof v4;
  } else {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(address.storage);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<std::uint16_t>(port));
    v6.sin6_addr = in6addr_loopback;
    address.length = sizeof v6;
  }
  return address;
}

// "localhost" as a resolver with both families would give it, in either order.
Resolver resolving_to(std::vector<int> families) {
  // Asserts that the server looks up exactly "localhost", then returns one loopback address per
  // family, in the given order and with the requested port.
  return [families](const std::string& host, std::uint16_t port) {
    EXPECT_EQ(host, "localhost");
    std::vector<SocketAddress> addresses;
    for (int family : families) addresses.push_back(loopback(family, port));
    return Result<std::vector<SocketAddress>>::success(addresses);
  };
}

// Both orders are run, so each server test shows the outcome does not depend on which family the
// resolver lists first.
const std::vector<std::vector<int>> kResolverOrders = {{AF_INET6, AF_INET}, {AF_INET, AF_INET6}};

TEST(LocalServer, EveryAddressOfLocalhostIsOursWhateverTheResolverOrder) {
  for (const auto& order : kResolverOrders) {
    SCOPED_TRACE(order.front() == AF_INET ? "IPv4 first" : "IPv6 first");
    TestSite test;
    int port = closed_port();
    // "proof-1" is expected back in the kServerProofHeader header on every answer, whatever its
    // status.
    Result<LoopbackServer> server = start_local_server(test.site, static_cast<std::uint16_t>(port),
                                                       "proof-1", resolving_to(order));
    ASSERT_TRUE(server) << server.error;
    // One bound address per family, regardless of the order the resolver returned them in.
    ASSERT_EQ(server->addresses.size(), 2u);
    LogCapture captured;
    for (const char* host : {"127.0.0.1", "::1"}) {
      SCOPED_TRACE(host);
      httplib::Client client(host, port);
      // No package: the embedded front end on both addresses.
      auto page = client.Get("/");
      ASSERT_TRUE(page);
      EXPECT_EQ(page->status, 200);
      EXPECT_NE(page->body.find("embedded page"), std::string::npos);
      EXPECT_EQ(page->get_header_value(kServerProofHeader), "proof-1");
    }
    // Installed while running: served from the next request, on both.
    install(test.data, manifest_package(kUsableManifest, kFiles));
    for (const char* host : {"::1", "127.0.0.1"}) {
      SCOPED_TRACE(host);
      httplib::Client client(host, port);
      // The HTTP method does not change the answer, and a POST body is ignored.
      for (const char* method : {"GET", "POST", "DELETE"}) {
        SCOPED_TRACE(method);
        httplib::Request request;
        request.method = method;
        request.path = "/index.html";
        if (request.method == "POST") request.body = "ignored";
        auto response = client.send(request);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 200);
        EXPECT_EQ(response->body, "<!doctype html><p>package</p>");
        EXPECT_EQ(response->get_header_value("Content-Type"), "text/html");
        EXPECT_EQ(response->get_header_value(kServerProofHeader), "proof-1");
        // The server adds no caching or cross-origin headers to package answers.
        EXPECT_FALSE(response->has_header("Cache-Control"));
        EXPECT_FALSE(response->has_header("Access-Control-Allow-Origin"));
      }
      // A 404 carries the proof header just as a 200 does.
      auto missing = client.Get("/nope.css");
      ASSERT_TRUE(missing);
      EXPECT_EQ(missing->status, 404);
      EXPECT_EQ(missing->get_header_value(kServerProofHeader), "proof-1");
    }
  }
}

TEST(LocalServer, AnAddressHeldByAnotherProgramFailsTheStart) {
  for (const auto& order : kResolverOrders) {
    // Another server holds only one family on the port. Binding fails if either of our addresses
    // is taken.
    for (int held : {AF_INET, AF_INET6}) {
      SCOPED_TRACE(std::string(order.front() == AF_INET ? "IPv4 first, " : "IPv6 first, ") +
                   (held == AF_INET ? "IPv4 held" : "IPv6 held"));
      TestSite test;
      int port = closed_port();
      // The other program holds one family only.
      LoopbackServerOptions holder_options;
      holder_options.port = static_cast<std::uint16_t>(port);
      holder_options.resolve = resolving_to({held});
      Result<LoopbackServer> holder = start_loopback_server(
          holder_options, [](std::string_view, std::string_view) { return HttpAnswer{}; });
      ASSERT_TRUE(holder) << holder.error;

      LogCapture captured;
      Result<LoopbackServer> server =
          start_local_server(test.site, static_cast<std::uint16_t>(port), "p", resolving_to(order));
      std::string log = captured.out();
      EXPECT_FALSE(server);
      EXPECT_EQ(log.rfind("[ZIPHTTP] Interface package server FAILED to start: cannot bind ", 0),
                0u)
          << log;
      // The report text lacks the "[ZIPHTTP] " prefix that the log line carries.
      ASSERT_EQ(test.reports.size(), 1u);
      EXPECT_EQ(test.reports[0].rfind("Interface package server FAILED to start: ", 0), 0u);

      // Nothing of ours stays bound: the other family is free again.
      holder = Result<LoopbackServer>::failure("stopped");
      LoopbackServerOptions again;
      again.port = static_cast<std::uint16_t>(port);
      again.resolve = resolving_to(order);
      // Starting on both families now succeeds, which shows the failed start left neither family
      // bound.
      EXPECT_TRUE(start_loopback_server(
          again, [](std::string_view, std::string_view) { return HttpAnswer{}; }));
    }
  }
}

// One raw request on a fresh connection to 127.0.0.1:port; the whole answer as received.
std::string raw_exchange(int port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  // A failed connect or a short write skips reading, so the answer stays empty.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
    char buffer[4096];
    // Reads until end of stream (0) or an error (-1).
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) answer.append(buffer, n);
  }
  ::close(fd);
  return answer;
}

int status_of(const std::string& answer) {
  // In "HTTP/1.1 421 ...", characters 9 to 11 are the status code. Anything of 12 characters or
  // fewer, such as the empty answer after a failed connect, gives 0, which matches no expected
  // status.
  return answer.size() > 12 ? std::atoi(answer.substr(9, 3).c_str()) : 0;
}

TEST(LocalServer, OnlyRequestsForOurOwnNamesAreAnswered) {
  TestSite test;
  int port = closed_port();
  Result<LoopbackServer> server = start_local_server(test.site, static_cast<std::uint16_t>(port),
                                                     "proof-1", resolving_to({AF_INET}));
  ASSERT_TRUE(server) << server.error;
  const std::string p = std::to_string(port);
  struct Case {
    std::optional<std::string> host;  // nothing: no Host header at all
    int status;
  };
  // Refused forms include: a missing port, another port, the name as prefix or suffix of a longer
  // name, ::1 without brackets, other loopback or wildcard addresses, an empty Host and no Host at
  // all.
  const std::vector<Case> cases = {
      {"localhost:" + p, 200},
      {"127.0.0.1:" + p, 200},
      {"[::1]:" + p, 200},
      {"LocalHost:" + p, 200},
      {"localhost", 421},
      {"127.0.0.1", 421},
      {"localhost:" + std::to_string(port + 1), 421},
      {"evil.example:" + p, 421},
      {"localhost.evil.example:" + p, 421},
      {"localhost:" + p + ".evil.example", 421},
      {"127.0.0.2:" + p, 421},
      {"::1:" + p, 421},
      {"0.0.0.0:" + p, 421},
      {"", 421},
      {std::nullopt, 421},
  };
  LogCapture captured;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host.value_or("(none)"));
    // HTTP/1.0, so that a request without Host is well-formed.
    std::string request = "GET /index.html HTTP/1.0\r\n";
    if (c.host) request += "Host: " + *c.host + "\r\n";
    const std::string answer = raw_exchange(port, request + "\r\n");
    EXPECT_EQ(status_of(answer), c.status) << answer;
    // The body starts after the blank line that ends the headers.
    const std::string body = answer.substr(answer.find("\r\n\r\n") + 4);
    if (c.status == 421) {
      EXPECT_EQ(body, "Misdirected request: this server answers only for its own local address.\n");
      EXPECT_NE(answer.find("\r\nContent-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
    } else {
      EXPECT_NE(body.find("embedded page"), std::string::npos);
    }
  }
  // Refused requests read nothing: not even the package check ran for them.
  EXPECT_EQ(count(captured.out(), "[ZIPHTTP]"), 0) << captured.out();
}

// The policy headers must be present on every status, including 400 and 421 answers produced
// before any file is looked up.
TEST(LocalServer, EveryAnswerCarriesThePolicyHeaders) {
  TestSite test;
  int port = closed_port();
  Result<LoopbackServer> server = start_local_server(test.site, static_cast<std::uint16_t>(port),
                                                     "proof-1", resolving_to({AF_INET}));
  ASSERT_TRUE(server) << server.error;
  const std::string p = std::to_string(port);
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const std::vector<Case> cases = {
      {"the embedded page", "GET / HTTP/1.1\r\nHost: localhost:" + p, 200},
      {"a missing file", "GET /nope.css HTTP/1.1\r\nHost: localhost:" + p, 404},
      {"a bad target", "GET index.html HTTP/1.1\r\nHost: localhost:" + p, 400},
      {"a foreign name", "GET / HTTP/1.1\r\nHost: attacker.example:" + p, 421},
      {"a package page", "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1:" + p, 200},
  };
  LogCapture captured;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Installed just before the last case, so the final request also covers the package path.
    if (std::string(c.name) == "a package page")
      install(test.data, manifest_package(kUsableManifest, kFiles));
    // Connection: close makes the server end the connection, which ends raw_exchange's read loop.
    const std::string answer = raw_exchange(port, c.request + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(status_of(answer), c.status) << answer;
    // The +2 keeps the CRLF after the last header, so every header line can be matched as
    // "\r\nName: value\r\n".
    const std::string head = answer.substr(0, answer.find("\r\n\r\n") + 2);
    EXPECT_NE(
        head.find(std::string("\r\nContent-Security-Policy: ") + kContentSecurityPolicy + "\r\n"),
        std::string::npos)
        << head;
    EXPECT_NE(head.find("\r\nX-Frame-Options: DENY\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nX-Content-Type-Options: nosniff\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find(std::string("\r\n") + kServerProofHeader + ": proof-1\r\n"),
              std::string::npos)
        << head;
  }
  // The policy the page gets: nothing inline, no frames, no plugins, nobody frames us.
  const std::string policy = kContentSecurityPolicy;
  for (const char* directive :
       {"script-src 'self'", "style-src 'self'", "frame-src 'none'", "object-src 'none'",
        "frame-ancestors 'none'", "base-uri 'none'", "form-action 'none'"})
    EXPECT_NE(policy.find(directive), std::string::npos) << directive;
  // Rejects any "unsafe" keyword, such as 'unsafe-inline' or 'unsafe-eval', anywhere in the
  // policy.
  EXPECT_EQ(policy.find("unsafe"), std::string::npos);
}

TEST(LocalServer, APortHeldAtStartIsTriedAgainUntilItIsFree) {
  using namespace std::chrono_literals;
  for (int held : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(held == AF_INET ? "IPv4 held" : "IPv6 held");
    TestSite test;
    int port = closed_port();
    LoopbackServerOptions holder_options;
    holder_options.port = static_cast<std::uint16_t>(port);
    holder_options.resolve = resolving_to({held});
    // Held in an optional so that reset() can release the port in the middle of the test.
    auto holder = std::make_optional(start_loopback_server(
        holder_options, [](std::string_view, std::string_view) { return HttpAnswer{}; }));
    ASSERT_TRUE(*holder) << holder->error;

    LogCapture captured;
    // Atomic because the late bind happens on another thread while this thread sleeps or polls.
    std::atomic<int> bound{0};
    KeepServingOptions options;
    options.resolve = resolving_to({AF_INET6, AF_INET});
    options.retry_interval = 50ms;
    options.log_interval = 400ms;
    options.on_bound = [&] { ++bound; };
    const auto started = std::chrono::steady_clock::now();
    std::unique_ptr<KeptLocalServer> kept =
        keep_local_server(test.site, static_cast<std::uint16_t>(port), "proof-1", options);
    // keep_local_server returns without waiting for the port, leaving retries to run in the
    // background.
    EXPECT_FALSE(kept->serving());
    std::this_thread::sleep_for(1s);  // about 20 attempts
    EXPECT_FALSE(kept->serving());
    EXPECT_EQ(bound.load(), 0);
    ASSERT_EQ(test.reports.size(), 1u);  // reported once, not per attempt
    EXPECT_EQ(test.reports[0].rfind("Interface package server FAILED to start: cannot bind ", 0),
              0u);

    holder.reset();  // the other program lets go
    const auto released = std::chrono::steady_clock::now();
    while (!kept->serving() && std::chrono::steady_clock::now() - released < 5s)
      std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(kept->serving());
    // With a 50 ms retry interval, binding is expected well within a second after the port is
    // released.
    EXPECT_LT(std::chrono::steady_clock::now() - released, 1s);
    // on_bound fires after a bind that follows a failed start. The last test shows it does not
    // fire when the first attempt binds.
    while (bound.load() == 0 && std::chrono::steady_clock::now() - released < 5s)
      std::this_thread::sleep_for(10ms);
    EXPECT_EQ(bound.load(), 1);
    const auto elapsed = std::chrono::steady_clock::now() - started;

    // Logged at the start, then at most once per log interval, then once bound.
    const std::string log = captured.out();
    EXPECT_EQ(log.rfind("[ZIPHTTP] Interface package server FAILED to start: cannot bind ", 0), 0u)
        << log;
    EXPECT_EQ(count(log, "FAILED to start"), 1) << log;
    EXPECT_NE(log.find("; trying again every 50 ms.\n"), std::string::npos) << log;
    const int again = count(log, "[ZIPHTTP] Interface package server still cannot start: ");
    EXPECT_GE(again, 1) << log;
    // The division of the two durations truncates to a count; for example, 1100 ms / 400 ms gives
    // 2, so at most two "still cannot start" lines are allowed.
    EXPECT_LE(again, elapsed / 400ms) << log;
    EXPECT_TRUE(
        log.ends_with("[ZIPHTTP] Interface package server started: the port is free "
                      "again.\n"))
        << log;

    // Both addresses are ours now, with the proof.
    for (const char* host : {"127.0.0.1", "::1"}) {
      httplib::Client client(host, port);
      // Host is set explicitly to a name the server accepts, as required by the 421 rules tested
      // above.
      client.set_default_headers({{"Host", "localhost:" + std::to_string(port)}});
      auto page = client.Get("/");
      ASSERT_TRUE(page) << host;
      EXPECT_EQ(page->status, 200);
      EXPECT_EQ(page->get_header_value(kServerProofHeader), "proof-1");
    }
  }
}

TEST(LocalServer, AFreePortIsBoundAtOnceAndNothingRetries) {
  TestSite test;
  int port = closed_port();
  LogCapture captured;
  std::atomic<int> bound{0};
  KeepServingOptions options;
  options.resolve = resolving_to({AF_INET});
  options.on_bound = [&] { ++bound; };
  std::unique_ptr<KeptLocalServer> kept =
      keep_local_server(test.site, static_cast<std::uint16_t>(port), "proof-1", options);
  // With the port free, serving is true as soon as keep_local_server returns.
  EXPECT_TRUE(kept->serving());
  EXPECT_EQ(bound.load(), 0);  // the windows have not asked yet: nobody to send home
  // A first bind that succeeds logs nothing and reports nothing.
  EXPECT_EQ(captured.out(), "");
  EXPECT_TRUE(test.reports.empty());
}

}  // namespace
}  // namespace talvane
