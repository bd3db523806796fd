// Package installation and the start-up update query against a real HTTP
// server on loopback.
#include <httplib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <sys/resource.h>

#include <atomic>
#include <cctype>
#include <csignal>
#include <random>
#include <thread>

#include "package_fixtures.hpp"
#include "support/log_text.hpp"
#include "support/sha256.hpp"
#include "package_startup.hpp"
#include "log_capture.hpp"

namespace talvane {
namespace {

using namespace talvane::testing;

// A loopback HTTP server for the tests. It binds a free port on construction so url() works before
// routes exist, and start() should run once every serve() call is done. It stops and joins on
// destruction. Every route added through serve() records each request's Authorization header, in
// arrival order, under mutex.
struct Server {
  httplib::Server http;
  int port = 0;
  std::thread thread;
  std::vector<std::string> authorizations;
  std::mutex mutex;

  Server() { port = http.bind_to_any_port("127.0.0.1"); }
  // Routes must be registered before this call. The loop waits until the listener runs so that the
  // first request is not refused.
  void start() {
    thread = std::thread([this] { http.listen_after_bind(); });
    while (!http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~Server() {
    http.stop();
    // A Server whose start() never ran has no thread to join.
    if (thread.joinable()) thread.join();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }
  // The status parameter lets a route answer with an error code and still send a body, as the
  // update query test does with 404.
  void serve(const std::string& path, std::string body, int status = 200) {
    http.Get(path, [this, body, status](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mutex);
        // A missing header is recorded as an empty string, which is what the key tests compare
        // against.
        authorizations.push_back(req.get_header_value("Authorization"));
      }
      res.status = status;
      res.set_content(body, "application/octet-stream");
    });
  }
};

// Collects message boxes instead of showing them and discards reports. send wraps http_send so
// every request gets a 20 s total timeout.
struct Recorder {
  std::vector<MessageBoxSpec> boxes;
  PackageServices services;
  Recorder() {
    // A bound for the tests only: should a port meant to be unreachable get
    // reused meanwhile, the test fails instead of waiting for ever.
    services.send = [](const HttpRequest& request) {
      HttpRequest bounded = request;
      bounded.total_timeout = std::chrono::seconds(20);
      return http_send(bounded);
    };
    services.message_box = [this](const MessageBoxSpec& box) { boxes.push_back(box); };
    services.report = [](const std::string&) {};
  }
};

Settings package_settings() {
  Settings settings;
  // Two distinct keys let the tests tell which one each request carried.
  settings.server_key = "server-key-0123456789abcdef012345";
  settings.package_key = "package-key";
  return settings;
}
const Settings kSettings = package_settings();
// kOld and kNew differ only in index.html. Both declare crab protocol 2, the same number the
// start-up tests pass to prepare_interface_package.
const std::string kOld =
    manifest_package(R"({"min_protocol":{"crab":2}})", {{"spa/index.html", "old"}});
const std::string kNew =
    manifest_package(R"({"min_protocol":{"crab":2}})", {{"spa/index.html", "new"}});

// Runs work while a LogCapture is active and returns the log text it collected.
std::string captured(std::function<void()> work) {
  LogCapture captured;
  work();
  return captured.out();
}

TEST(PackageInstall, InstallsAMatchingDownloadAndKeepsThePrevious) {
  TempPackageStore data;
  write_bytes(data.package(), kOld);
  write_bytes(data.previous(), "older still");
  Server server;
  server.serve("/p.zip", kNew);
  server.start();
  Recorder r;
  bool installed = false;
  Settings settings = kSettings;
  settings.server_url = server.url("");  // the key goes to the management server's origin only
  captured([&] {
    installed =
        install_package(server.url("/p.zip"), sha256_hex(kNew), data.store(), settings, r.services);
  });
  EXPECT_TRUE(installed);
  EXPECT_EQ(read_bytes(data.package()), kNew);
  EXPECT_EQ(read_bytes(data.previous()), kOld);
  // The package key is sent because the download URL is on the same origin as server_url.
  EXPECT_EQ(server.authorizations, std::vector<std::string>{"package-key"});
  EXPECT_TRUE(r.boxes.empty());
  // Nothing else is left in the folder.
  size_t files = 0;
  // Only regular files are counted. "older still" was overwritten by kOld when kNew went in, so
  // the two are interface.zip and interface.zip.old.
  for (auto& entry : std::filesystem::directory_iterator(data.dir))
    files += entry.is_regular_file();
  EXPECT_EQ(files, 2u);
}

TEST(PackageInstall, DigestMismatchTouchesNoFile) {
  // Three expected digests, none of them the exact lower-case hex: another content's digest, the
  // right digest in upper case, and the right digest after a space. install_package must refuse
  // all three, unlike install_requested_package below, which accepts upper case.
  for (const std::string& expected : {sha256_hex("something else"),
                                      [] {
                                        std::string upper = sha256_hex(kNew);
                                        for (char& c : upper)
                                          c = static_cast<char>(std::toupper(c));
                                        return upper;
                                      }(),
                                      " " + sha256_hex(kNew)}) {
    TempPackageStore data;
    write_bytes(data.package(), kOld);
    Server server;
    server.serve("/p.zip", kNew);
    server.start();
    Recorder r;
    bool installed = true;
    std::string log = captured([&] {
      installed =
          install_package(server.url("/p.zip"), expected, data.store(), kSettings, r.services);
    });
    EXPECT_FALSE(installed);
    // The log line shows the downloaded file's digest first and the expected one second.
    EXPECT_EQ(log,
              "[UPDATE - SPA] Aborting. SHA256 mismatch between the downloaded file and the "
              "management server: " +
                  sha256_hex(kNew) + " != " + expected + "\n");
    EXPECT_EQ(read_bytes(data.package()), kOld);
    // No previous copy may exist, so nothing was moved aside before the digest check failed.
    EXPECT_FALSE(std::filesystem::exists(data.previous()));
  }
}

TEST(PackageInstall, UnreachableServerShowsTheErrorBoxAndChangesNothing) {
  TempPackageStore data;
  int port = closed_port();
  Recorder r;
  bool installed = true;
  std::string log = captured([&] {
    // closed_port is expected to give a port that refuses connections, so the download fails
    // before any digest comparison, and the "00" is never checked.
    installed = install_package("http://127.0.0.1:" + std::to_string(port) + "/p.zip", "00",
                                data.store(), kSettings, r.services);
  });
  EXPECT_FALSE(installed);
  ASSERT_EQ(r.boxes.size(), 1u);
  EXPECT_EQ(r.boxes[0].title, "Update failure");
  EXPECT_EQ(r.boxes[0].icon, MessageIcon::error);
  EXPECT_EQ(r.boxes[0].text.rfind("Error: ", 0), 0u);
  // The box text is "Error: " followed by the error. substr(7) strips exactly those seven
  // characters, and the same error must end the log line.
  const std::string error = r.boxes[0].text.substr(7);
  // Searching for "onnect" matches both "connect" and "Connect".
  EXPECT_NE(error.find("onnect"), std::string::npos) << error;
  EXPECT_EQ(
      log, "[UPDATE - SPA] An error occured, please report this to the developer: " + error + "\n");
  // There was no package before, and none was created.
  EXPECT_FALSE(std::filesystem::exists(data.package()));
}

TEST(PackageInstall, AFailedWriteLeavesTheOldPackageUsable) {
  TempPackageStore data;
  write_bytes(data.package(), kOld);
  const std::string big =
      manifest_package(R"({"min_protocol":{"crab":2}})",
                       {{"spa/big.bin", [] {
                           std::mt19937 random(7);  // incompressible, so the archive stays large
                           std::string noise(300000, '\0');
                           for (char& c : noise) c = static_cast<char>(random());
                           return noise;
                         }()}});
  // The archive must be well over the 4096-byte file-size limit set below, so the write surely
  // fails partway through.
  ASSERT_GT(big.size(), 8192u);
  Server server;
  server.serve("/p.zip", big);
  server.start();
  Recorder r;

  // A file-size limit makes the write fail part of the way through, as a full disk would.
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  rlimit limit = saved;
  limit.rlim_cur = 4096;
  // Going over RLIMIT_FSIZE raises SIGXFSZ, which ends the process by default. Ignoring the signal
  // first makes the write fail with an error instead.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  // The limit covers the whole test process. The old package is already written, and everything
  // until the restore runs under the limit.
  setrlimit(RLIMIT_FSIZE, &limit);
  bool installed = true;
  std::string log = captured([&] {
    installed =
        install_package(server.url("/p.zip"), sha256_hex(big), data.store(), kSettings, r.services);
  });
  // The limit and handler are restored before any check, so later writes and tests are not
  // limited.
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);

  EXPECT_FALSE(installed);
  EXPECT_NE(log.find("[UPDATE - SPA] An error occured, please report this to the developer: cannot "
                     "write the new package"),
            std::string::npos)
      << log;
  EXPECT_EQ(read_bytes(data.package()), kOld);
  // Only interface.zip may remain: the partly written temporary file must be gone.
  for (auto& entry : std::filesystem::directory_iterator(data.dir))
    EXPECT_EQ(entry.path().filename(), "interface.zip") << "left behind: " << entry.path();
}

TEST(PackageInstall, ConcurrentInstallationsDoNotInterleave) {
  TempPackageStore data;
  write_bytes(data.package(), kOld);
  std::vector<std::string> packages;
  Server server;
  for (int i = 0; i < 6; ++i) {
    packages.push_back(manifest_package(R"({"min_protocol":{"crab":2}})",
                                        {{"spa/index.html", std::string(50000 + i, 'a' + i)}}));
    server.serve("/p" + std::to_string(i) + ".zip", packages.back());
  }
  server.start();
  Recorder r;
  std::vector<std::thread> threads;
  std::atomic<int> installed{0};
  // The capture lasts the whole test and keeps all six threads' log lines out of the run's output.
  LogCapture captured;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&, i] {
      installed += install_package(server.url("/p" + std::to_string(i) + ".zip"),
                                   sha256_hex(packages[i]), data.store(), kSettings, r.services);
    });
  }
  for (auto& t : threads) t.join();

  // All six installs must report success even though they overlap. Afterwards each name must hold
  // one whole package.
  EXPECT_EQ(installed.load(), 6);
  // Both names hold complete packages from the set, and they differ.
  std::string current = read_bytes(data.package()), previous = read_bytes(data.previous());
  EXPECT_NE(std::find(packages.begin(), packages.end(), current), packages.end());
  EXPECT_TRUE(previous == kOld ||
              std::find(packages.begin(), packages.end(), previous) != packages.end());
  EXPECT_NE(current, previous);
  size_t files = 0;
  for (auto& entry : std::filesystem::directory_iterator(data.dir))
    files += entry.is_regular_file();
  EXPECT_EQ(files, 2u);
}

TEST(PackageStartup, RemovesWhatInterruptedInstallationsLeft) {
  TempPackageStore data;
  write_bytes(data.package(), kOld);
  write_bytes(data.previous(), "previous");
  // Two leftover temporary files. The log check below names only the 123 one, but the listing
  // requires both to be gone.
  write_bytes(data.dir / "interface.zip.123.part", "half");
  write_bytes(data.dir / "interface.zip.9.part", "whole");
  write_bytes(data.dir / "settings.json", "{}");  // not ours to remove
  Recorder r;
  std::string log =
      captured([&] { prepare_interface_package(2, data.store(), kSettings, r.services); });
  EXPECT_NE(log.find("[ZIPDIST] Removed a stale temporary file: interface.zip.123.part\n"),
            std::string::npos)
      << log;
  std::vector<std::string> left;
  for (auto& entry : std::filesystem::directory_iterator(data.dir))
    left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  // The current package, the previous copy and unrelated files all stay.
  EXPECT_EQ(left,
            (std::vector<std::string>{"interface.zip", "interface.zip.old", "settings.json"}));
  EXPECT_EQ(read_bytes(data.package()), kOld);
}

TEST(UpdateQuery, InstallsWhatTheServerPublishesWhateverTheStatus) {
  TempPackageStore data;
  Server server;
  server.serve("/files/p.zip", kNew);
  // The query answer names a stable release with version, protocol, URL and digest. It is served
  // with status 404, and the test expects it to be used anyway.
  const std::string published =
      R"({"stable":{"version":"3.0.2","min_protocol":{"crab":2},"url":")" +
      server.url("/files/p.zip") + R"(","sha256":")" + sha256_hex(kNew) + R"("}})";
  server.serve("/updates/spa", published, 404);
  server.start();
  Recorder r;
  // Both requests trust the deployment's CA bundle, when it names one.
  std::vector<std::optional<std::string>> ca_files;
  // Wraps the Recorder's bounded send, captured by value, and records each request's ca_file
  // before passing the request on.
  r.services.send = [&ca_files, send = r.services.send](const HttpRequest& request) {
    ca_files.push_back(request.ca_file);
    return send(request);
  };
  Settings settings = kSettings;
  settings.server_url = server.url("");
  settings.ca_file = "/etc/school/ca.pem";
  std::string log;
  // Starts as a failure, so the assertion only passes if prepare_interface_package assigned a
  // success.
  Status prepared = Status::failure("not run");
  log = captured(
      [&] { prepared = prepare_interface_package(2, data.store(), settings, r.services); });
  ASSERT_TRUE(prepared);
  // With no package present, the expected log goes from the check straight to the query and the
  // install, with no protocol lines.
  EXPECT_EQ(log,
            "[ZIPDIST] Initiating update check...\n"
            "[ZIPDIST] Looking for interface file at: " +
                quoted_text(data.package().string()) +
                "\n"
                "[UPDATE - SPA] Got a response from the update endpoint.\n"
                "[UPDATE - SPA] Update successful.\n");
  EXPECT_EQ(read_bytes(data.package()), kNew);
  // The two requests in order: the update query carries server_key, and the download on the same
  // origin carries package_key.
  EXPECT_EQ(server.authorizations,
            (std::vector<std::string>{kSettings.server_key, kSettings.package_key}));
  // Both requests, the query and the download, carry the configured ca_file.
  EXPECT_EQ(ca_files, std::vector<std::optional<std::string>>(2, "/etc/school/ca.pem"));
  EXPECT_TRUE(r.boxes.empty());
}

// Each case answers the update query with something that names no usable release. Nothing may be
// installed, no box may be shown and no previous copy may be made.
TEST(UpdateQuery, OutcomesThatInstallNothing) {
  struct Case {
    const char* name;
    std::string body;
    std::string last_line;
  };
  const std::vector<Case> cases = {
      {"no stable", R"({"beta":{}})",
       "[UPDATE - SPA] No update file was issued by the management server on the stable branch.\n"},
      {"stable not an object", R"({"stable":"1.0"})",
       "[UPDATE - SPA] No update file was issued by the management server on the stable branch.\n"},
      {"not JSON", "<html>",
       "[UPDATE - SPA] No update file was issued by the management server on the stable branch.\n"},
      {"no sha256", R"({"stable":{"url":"http://127.0.0.1:1/x"}})",
       "[UPDATE - SPA] The stable release names no url or sha256; nothing to install.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempPackageStore data;
    // The package declares protocol crab 1 while 2 is passed below. The mismatch drives
    // prepare_interface_package into the update query.
    write_bytes(data.package(), manifest_package(R"({"min_protocol":{"crab":1}})"));
    Server server;
    server.serve("/updates/spa", c.body);
    server.start();
    Recorder r;
    Settings settings = kSettings;
    settings.server_url = server.url("");
    std::string log =
        captured([&] { prepare_interface_package(2, data.store(), settings, r.services); });
    EXPECT_NE(
        log.find(
            "[ZIPDIST] Interface file already found, verifying protocol version compatibility...\n"
            "[ZIPDIST] Protocol version does not match.\n"
            "[ZIPDIST] Protocol version does not match, getting the latest update...\n"
            "[UPDATE - SPA] Got a response from the update endpoint.\n" +
            c.last_line),
        std::string::npos)
        << log;
    EXPECT_TRUE(r.boxes.empty());
    EXPECT_FALSE(std::filesystem::exists(data.previous()));
  }
}

TEST(UpdateQuery, FailuresShowTheirBoxes) {
  TempPackageStore data;
  Server server;
  // The download's bytes do not match the published digest. The install fails with the generic
  // information box, and no package file is created.
  server.serve("/files/p.zip", "not the package");
  server.serve("/updates/spa", R"({"stable":{"url":")" + server.url("/files/p.zip") +
                                   R"(","sha256":")" + sha256_hex(kNew) + R"("}})");
  server.start();
  Recorder r;
  Settings settings = kSettings;
  settings.server_url = server.url("");
  captured([&] { prepare_interface_package(2, data.store(), settings, r.services); });
  ASSERT_EQ(r.boxes.size(), 1u);
  EXPECT_EQ(r.boxes[0].text, "There was a problem updating the application");
  EXPECT_EQ(r.boxes[0].icon, MessageIcon::information);
  EXPECT_FALSE(std::filesystem::exists(data.package()));

  // The query itself fails: its own box, with the error and the information icon.
  Recorder unreachable;
  // Port 1 on loopback is expected to refuse the connection, so the query itself fails this time.
  settings.server_url = "http://127.0.0.1:1";
  std::string log =
      captured([&] { prepare_interface_package(2, data.store(), settings, unreachable.services); });
  ASSERT_EQ(unreachable.boxes.size(), 1u);
  EXPECT_EQ(unreachable.boxes[0].icon, MessageIcon::information);
  EXPECT_EQ(unreachable.boxes[0].text.rfind("Error: ", 0), 0u);
  EXPECT_NE(log.find("[UPDATE - SPA] An error occured, please report this to the developer: " +
                     unreachable.boxes[0].text.substr(7)),
            std::string::npos);
  // The data folder survives a failed start-up; only the package is missing.
  EXPECT_TRUE(std::filesystem::exists(data.dir));
  EXPECT_FALSE(std::filesystem::exists(data.package()));
}

TEST(UpdateQuery, KeysGoOnlyToTheManagementServersOrigin) {
  // The management server publishes a package on another origin, once directly and once
  // through a redirect from its own: the keys never reach the other server.
  Server files;
  files.serve("/cdn/p.zip", kNew);
  files.start();
  for (const bool redirected : {false, true}) {
    SCOPED_TRACE(redirected ? "through a redirect" : "published there");
    // files keeps running across both rounds, so its record is cleared each time.
    files.authorizations.clear();
    TempPackageStore data;
    Server server;
    // The management server's own download route only redirects to the other origin, recording the
    // header it received.
    server.http.Get("/files/p.zip", [&](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(server.mutex);
        server.authorizations.push_back(req.get_header_value("Authorization"));
      }
      res.set_redirect(files.url("/cdn/p.zip"));
    });
    const std::string url = redirected ? server.url("/files/p.zip") : files.url("/cdn/p.zip");
    server.serve("/updates/spa",
                 R"({"stable":{"url":")" + url + R"(","sha256":")" + sha256_hex(kNew) + R"("}})");
    server.start();
    Recorder r;
    Settings settings = kSettings;
    settings.server_url = server.url("");
    captured([&] { prepare_interface_package(2, data.store(), settings, r.services); });
    EXPECT_EQ(read_bytes(data.package()), kNew);
    // The query always carries server_key. package_key is sent only when the download URL starts
    // on the management server's origin, which is the redirected round.
    std::vector<std::string> expected = {kSettings.server_key};
    if (redirected) expected.push_back(kSettings.package_key);
    EXPECT_EQ(server.authorizations, expected);
    // The other server gets exactly one request per round, with no Authorization header, even when
    // the client follows the redirect.
    EXPECT_EQ(files.authorizations, std::vector<std::string>{""});
  }
}

TEST(PackageInstall, AnOversizedPackageInstallsNothing) {
  const std::string big =
      manifest_package(R"({"min_protocol":{"crab":2}})", {{"spa/big.bin", [] {
                                                             std::mt19937 random(11);
                                                             std::string noise(200'000, '\0');
                                                             for (char& c : noise)
                                                               c = static_cast<char>(random());
                                                             return noise;
                                                           }()}});
  Server server;
  server.serve("/sized.zip", big);
  // A chunked response has no Content-Length, so here the limit can only be noticed while the
  // bytes arrive.
  server.http.Get("/chunked.zip", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider(
        "application/zip", [&](size_t offset, httplib::DataSink& sink) {
          if (offset >= big.size()) {
            sink.done();
            return true;
          }
          // Each call sends at most 8192 bytes from offset, roughly 25 pieces for the archive.
          // done() ends the body once offset reaches the end.
          return sink.write(big.data() + offset, std::min<size_t>(8192, big.size() - offset));
        });
  });
  server.start();
  for (const char* path : {"/sized.zip", "/chunked.zip"}) {
    SCOPED_TRACE(path);
    TempPackageStore data;
    write_bytes(data.package(), kOld);
    Recorder r;
    Settings settings = kSettings;
    // The archive holds 200 000 incompressible bytes, twice this limit, so both routes must hit
    // it.
    settings.max_download_bytes = 100'000;
    bool installed = true;
    std::string log = captured([&] {
      installed =
          install_package(server.url(path), sha256_hex(big), data.store(), settings, r.services);
    });
    EXPECT_FALSE(installed);
    EXPECT_NE(log.find("download limit of 100000 bytes"), std::string::npos) << log;
    ASSERT_EQ(r.boxes.size(), 1u);
    EXPECT_NE(r.boxes[0].text.find("download limit"), std::string::npos);
    EXPECT_EQ(read_bytes(data.package()), kOld);
    // No temporary file may be left behind after the refused download.
    for (auto& entry : std::filesystem::directory_iterator(data.dir))
      EXPECT_EQ(entry.path().filename(), "interface.zip") << "left behind: " << entry.path();
  }
}

TEST(UpdateQuery, TheAnswerAboutThePublishedPackageIsLimitedToo) {
  TempPackageStore data;
  Server server;
  // A 5000-character digest pushes the JSON answer past the 1000-byte limit. The failure is
  // expected as the unreachable code, with the limit named in the message.
  server.serve("/updates/spa",
               R"({"stable":{"url":"x","sha256":")" + std::string(5000, 'a') + R"("}})");
  server.start();
  Recorder r;
  Settings settings = kSettings;
  settings.server_url = server.url("");
  settings.max_download_bytes = 1000;
  Result<PublishedPackage, PublishedError> published = Error{"not asked yet"};
  captured([&] { published = published_package(settings, r.services); });
  ASSERT_FALSE(published);
  EXPECT_EQ(published.code, PublishedError::unreachable);
  EXPECT_NE(published.error.find("download limit of 1000 bytes"), std::string::npos)
      << published.error;
}

// get_zip_update: the page's url and digest against what the management server publishes.
struct RequestedCase {
  const char* name;
  std::string url;        // as the page sends it; "@" stands for the published URL's server
  std::string sha256;     // likewise; "=" for the published digest
  std::string published;  // the /updates/spa answer; "=" for the package's own
  // If reachable is false, server_url points at a closed port. If configured is false, server_url
  // stays unset.
  bool reachable = true;
  bool configured = true;
  std::string why;  // empty: installed
};

TEST(RequestedPackage, OnlyThePublishedPackageIsInstalled) {
  // The right digest in upper case, which install_requested_package is expected to accept.
  const std::string upper = [] {
    std::string text = sha256_hex(kNew);
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
  }();
  // A URL over 2000 characters, used to check that the logged URL is cut near kLoggedUrlLength.
  const std::string long_url = "http://evil.example/" + std::string(2000, 'x') + ".zip";
  const std::vector<RequestedCase> cases = {
      {"the published package", "@/files/p.zip", "=", "=", true, true, ""},
      {"its digest in upper case", "@/files/p.zip", upper, "=", true, true, ""},
      {"another URL", "@/files/other.zip", "=", "=", true, true,
       "it is not the URL of the published package"},
      {"another server", "http://127.0.0.1:1/files/p.zip", "=", "=", true, true,
       "it is not the URL of the published package"},
      {"a wrong digest", "@/files/p.zip", sha256_hex("evil"), "=", true, true,
       "its SHA-256 is not that of the published package"},
      {"nothing published", "@/files/p.zip", "=", "{}", true, true,
       "the management server publishes no package"},
      {"no digest published", "@/files/p.zip", "=", R"({"stable":{"url":"@/files/p.zip"}})", true,
       true, "the management server publishes no package"},
      {"the server unreachable", "@/files/p.zip", "=", "=", false, true,
       "the management server could not be asked for the published package: "},
      {"no server configured", "@/files/p.zip", "=", "=", true, false,
       "no management server is configured"},
      {"a URL that forges log lines", "http://x/\r\n[MAIN] forged\n" + long_url, "=", "=", true,
       true, "it is not the URL of the published package"},
  };
  for (const RequestedCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempPackageStore data;
    write_bytes(data.package(), kOld);
    Server server;
    // Counts hits on either file route. Every refusal must happen before any download.
    std::atomic<int> downloads{0};
    // Both routes serve kNew, so "another URL" would pass a digest check if it were downloaded.
    // Only the URL comparison can refuse it.
    for (const char* path : {"/files/p.zip", "/files/other.zip"}) {
      server.http.Get(path, [&](const httplib::Request&, httplib::Response& res) {
        ++downloads;
        res.set_content(kNew, "application/zip");
      });
    }
    auto fill = [&](std::string text) {
      if (const size_t at = text.find('@'); at != std::string::npos)
        text.replace(at, 1, server.url(""));
      return text;
    };
    // "=" builds the normal answer naming p.zip and kNew's digest. Any other value is the case's
    // own text with '@' filled in.
    const std::string published = c.published == "="
                                      ? R"({"stable":{"url":")" + server.url("/files/p.zip") +
                                            R"(","sha256":")" + sha256_hex(kNew) + R"("}})"
                                      : fill(c.published);
    server.serve("/updates/spa", published);
    server.start();
    Recorder r;
    std::vector<std::string> reports;
    r.services.report = [&](const std::string& message) { reports.push_back(message); };
    Settings settings = kSettings;
    // When not configured, server_url stays at its Settings default, because package_settings
    // never sets it.
    if (c.configured)
      settings.server_url =
          c.reachable ? server.url("") : "http://127.0.0.1:" + std::to_string(closed_port());
    const std::string url = fill(c.url);
    const std::string sha = c.sha256 == "=" ? sha256_hex(kNew) : c.sha256;
    // Starts opposite to the expected result, so a call that never assigned would fail the checks.
    bool installed = !c.why.empty();
    std::string log = captured([&] {
      installed = install_requested_package(url, sha, data.store(), settings, r.services);
    });
    // No case shows a box: both refusals and successes are reported only through the log and
    // report.
    EXPECT_TRUE(r.boxes.empty());
    if (c.why.empty()) {
      EXPECT_TRUE(installed);
      EXPECT_EQ(read_bytes(data.package()), kNew);
      EXPECT_EQ(downloads.load(), 1);
      EXPECT_TRUE(reports.empty());
      continue;
    }
    EXPECT_FALSE(installed);
    EXPECT_EQ(downloads.load(), 0);
    EXPECT_EQ(read_bytes(data.package()), kOld);
    // A refusal comes before anything is moved aside.
    EXPECT_FALSE(std::filesystem::exists(data.previous()));
    // One line, naming the page's URL (escaped, cut) and why.
    const std::string prefix = "[UPDATE - SPA] Refused to install the package at ";
    ASSERT_EQ(log.rfind(prefix, 0), 0u) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_NE(log.find(": " + c.why), std::string::npos) << log;
    // The line stays bounded: the prefix, the cut URL and at most 300 more bytes for the reason
    // and the cut note.
    EXPECT_LT(log.size(), prefix.size() + kLoggedUrlLength + 300) << log;
    if (url.find('\n') != std::string::npos) {
      // CR and LF must appear escaped as \x0d and \x0a, so the forged text cannot start a log line
      // of its own. The cut must be noted with the count of bytes left out.
      EXPECT_NE(log.find("http://x/\\x0d\\x0a[MAIN] forged\\x0a"), std::string::npos) << log;
      EXPECT_NE(log.find(" more bytes)"), std::string::npos) << log;
    } else if (url.size() < kLoggedUrlLength) {
      // Short URLs without control characters are logged whole.
      EXPECT_NE(log.find(prefix + url + ": "), std::string::npos) << log;
    }
    ASSERT_EQ(reports.size(), 1u);
    // The report carries the same text as the log line, without the newline.
    EXPECT_EQ(reports[0] + "\n", log);
  }
}

}  // namespace
}  // namespace talvane
