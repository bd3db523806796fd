// The local interface server over real HTTP on loopback.
#include <httplib.h>

#include <gtest/gtest.h>

#include <thread>

#include "package_fixtures.hpp"
#include "support/loopback_server.hpp"
#include "ziphttp.hpp"

namespace talvane {
namespace {

using namespace talvane::testing;

// These entries under spa/ include a space in a name, an upper-case extension, no extension, a dot
// file and less common types. The cases below map request targets onto these paths.
const PackageEntries kFiles = {
    {"spa/index.html", "<!doctype html><p>package</p>"},
    {"spa/assets/a b.js", "console.log('space');"},
    {"spa/app.JS", "upper"},
    {"spa/LICENSE", "MIT"},
    {"spa/assets/x.woff2", "font"},
    {"spa/.hidden", "dot"},
    {"spa/data.webmanifest", "{}"},
};

TEST(PackageServer, AnswersFromTheArchive) {
  TempPackageStore data;
  write_bytes(data.package(), manifest_package(R"({"min_protocol":{"crab":2}})", kFiles));
  struct Case {
    std::string target;
    int status;
    std::string type;
    std::string body;
  };
  // The cases expect each target to be looked up as spa/ plus its decoded path. The query string
  // is dropped, %20 becomes a space but + stays literal, letter case is kept and dot segments are
  // not resolved. A miss gives a 404 whose body names the path that was looked up.
  const std::vector<Case> cases = {
      {"/index.html", 200, "text/html", "<!doctype html><p>package</p>"},
      {"/index.html?x=1", 200, "text/html", "<!doctype html><p>package</p>"},
      {"/assets/a%20b.js", 200, "text/javascript", "console.log('space');"},
      {"/assets/a+b.js", 404, "text/plain; charset=utf-8", "File not found: spa/assets/a+b.js"},
      {"/app.JS", 200, "text/javascript", "upper"},
      {"/app.js", 404, "text/plain; charset=utf-8", "File not found: spa/app.js"},
      {"/LICENSE", 200, "application/octet-stream", "MIT"},
      {"/.hidden", 200, "application/octet-stream", "dot"},
      {"/assets/x.woff2", 200, "font/woff2", "font"},
      {"/", 404, "text/plain; charset=utf-8", "File not found: spa/"},
      {"/assets/../index.html", 404, "text/plain; charset=utf-8",
       "File not found: spa/assets/../index.html"},
      {"/%ff.html", 404, "text/plain; charset=utf-8", "File not found: spa/\xef\xbf\xbd.html"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    ::testing::internal::CaptureStdout();
    PackageAnswer answer = answer_package_request(data.package(), c.target, {});
    std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.content_type, c.type);
    EXPECT_EQ(answer.body, c.body);
    // Only successful answers are expected to log the served-file line.
    if (c.status == 200) {
      EXPECT_NE(log.find("[ZIPHTTP] File found and served: spa"), std::string::npos) << log;
    }
  }
}

TEST(PackageServer, FolderEntryForTheRootIsServedEmpty) {
  TempPackageStore data;
  // The explicit spa/ folder entry gives the root path an archive entry to match. So "/" returns
  // 200 with an empty body instead of the 404 in the previous test.
  write_bytes(data.package(), make_package({{"manifest.json", "{}"}, {"spa/", ""}}));
  PackageAnswer answer = answer_package_request(data.package(), "/", {});
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.content_type, "application/octet-stream");
  EXPECT_EQ(answer.body, "");
}

TEST(PackageServer, MissingOrBrokenPackageIs500AndReported) {
  TempPackageStore data;
  std::vector<std::string> reports;
  auto report = [&](const std::string& m) { reports.push_back(m); };
  // The fresh folder has no package file yet. The second request then reads a file that is not an
  // archive, and each failure should add one report.
  PackageAnswer answer = answer_package_request(data.package(), "/index.html", report);
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.content_type, "");
  EXPECT_EQ(answer.body, "");
  write_bytes(data.package(), "garbage");
  EXPECT_EQ(answer_package_request(data.package(), "/index.html", report).status, 500);
  EXPECT_EQ(reports.size(), 2u);
}

// serve_interface_package does not return while it serves, so it runs on a detached thread. The
// constructor then polls "/" up to 100 times, 20 ms apart (about 2 s), until any response arrives.
// A 500 counts as an answer.
struct RunningServer {
  TempPackageStore data;
  int port = closed_port();
  std::vector<std::string> reports;
  // Guards reports, which the server thread appends to.
  std::mutex mutex;

  RunningServer() {
    // It serves until the process ends, like in the host.
    std::thread([this] {
      serve_interface_package(static_cast<std::uint16_t>(port), data.store(),
                              [this](const std::string& m) {
                                std::lock_guard lock(mutex);
                                reports.push_back(m);
                              });
    }).detach();
    httplib::Client client("localhost", port);
    for (int i = 0; i < 100 && !client.Get("/"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
};

TEST(PackageServer, ServesOverHttpForEveryMethodAndFollowsReplacement) {
  RunningServer server;
  httplib::Client client("localhost", server.port);
  ::testing::internal::CaptureStdout();

  // No package yet: 500 with an empty body, and the server keeps running.
  auto none = client.Get("/index.html");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 500);
  EXPECT_EQ(none->body, "");
  EXPECT_FALSE(none->has_header("Content-Type"));

  // The package is written only after the server is already running, so the test expects each
  // request to open the file afresh.
  write_bytes(server.data.package(), manifest_package("{}", {{"spa/index.html", "first"}}));
  auto get = client.Get("/index.html");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 200);
  EXPECT_EQ(get->body, "first");
  EXPECT_EQ(get->get_header_value("Content-Type"), "text/html");
  EXPECT_FALSE(get->has_header("Cache-Control"));
  EXPECT_FALSE(get->has_header("Access-Control-Allow-Origin"));

  // The method is not checked: POST and DELETE get the same file as GET.
  auto post = client.Post("/index.html", "ignored", "text/plain");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 200);
  EXPECT_EQ(post->body, "first");
  auto del = client.Delete("/index.html");
  ASSERT_TRUE(del);
  EXPECT_EQ(del->body, "first");

  auto missing = client.Get("/nope.css");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->get_header_value("Content-Type"), "text/plain; charset=utf-8");

  // Replaced between two requests: the next one reads the new package.
  const std::filesystem::path next = server.data.dir / "next.zip";
  write_bytes(next, manifest_package("{}", {{"spa/index.html", "second"}}));
  // The new package is written under another name and renamed over interface.zip, so the server
  // never sees a half-written file.
  std::filesystem::rename(next, server.data.package());
  auto after = client.Get("/index.html");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "second");
  ::testing::internal::GetCapturedStdout();
}

TEST(PackageServer, ATakenPortIsReportedAndNotRetried) {
  TempPackageStore data;
  httplib::Server holder;
  int port = closed_port();
  // The holder binds the port first, so the interface server cannot. It must return instead of
  // retrying, leaving one log line and one report that both start with the failure text.
  ASSERT_TRUE(bind_localhost(holder, static_cast<std::uint16_t>(port)));
  std::vector<std::string> reports;
  ::testing::internal::CaptureStdout();
  serve_interface_package(static_cast<std::uint16_t>(port), data.store(),
                          [&](const std::string& m) { reports.push_back(m); });
  std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(log.rfind("[ZIPHTTP] Interface package server FAILED to start: ", 0), 0u) << log;
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].rfind("Interface package server FAILED to start: ", 0), 0u);
}

}  // namespace
}  // namespace talvane
