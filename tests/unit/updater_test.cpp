/*
 * Tests the Linux updater against a real httplib server on loopback. It covers building an Updater
 * from plugin settings, the check that fetches and compares a release document, the streamed build
 * download, and which requests carry credentials. UpdateServer copies every incoming request into
 * a list under its mutex before routing, so a test reads paths and headers after the calls return.
 * ProgramDir gives the updater a fresh directory to stand as the program's own, where downloads
 * land. updater_for joins a server to an Updater that holds the test signer's public key.
 */
#include <httplib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "platform/updater_linux.hpp"
#include "test_signer.hpp"

namespace talvane::shell {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The key is built once from the test signer and then reused, since make_updater refuses a plugin
// without a usable key.
const std::string& test_pubkey() {
  static const std::string key = talvane::testing::TestSigner().pubkey_setting();
  return key;
}

// A folder standing in for the program's, so builds land in a place of the test's own.
struct ProgramDir {
  fs::path dir;
  // mkdtemp fills in the XXXXXX suffix inside the buffer and creates a directory under that unique
  // name.
  ProgramDir() {
    std::string name = (fs::temp_directory_path() / "talvane-updater-XXXXXX").string();
    dir = ::mkdtemp(name.data());
  }
  // remove_all also deletes anything the updater left in the directory.
  ~ProgramDir() { fs::remove_all(dir); }
  // Tests set this path as the updater's executable; only its parent directory is created, never
  // the file itself.
  fs::path program() const { return dir / "talvane"; }
  // Lists the names in the directory, so a test can assert that nothing was left behind.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
    return names;
  }
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The check and the download against a real HTTP server on loopback.
struct UpdateServer {
  // The server takes its routes from each test before requests arrive; the recording handler is
  // installed by the constructor.
  httplib::Server server;
  int port = 0;
  std::thread thread;
  std::vector<httplib::Request> requests;
  std::mutex mutex;

  UpdateServer() {
    // Each request is copied into the list, and the handler returns Unhandled so that the routes a
    // test registered still produce the response.
    server.set_pre_routing_handler([this](const httplib::Request& request, httplib::Response&) {
      std::lock_guard lock(mutex);
      requests.push_back(request);
      return httplib::Server::HandlerResponse::Unhandled;
    });
    // bind_to_any_port picks a free port, so servers never collide. listen_after_bind blocks, so
    // it runs on its own thread. The loop below waits for the server to report it is running, so
    // the first request cannot race the start.
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(1ms);
  }
  // stop makes the blocked listen return, which the join needs; joining first would hang.
  ~UpdateServer() {
    server.stop();
    thread.join();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }
};

// The endpoint uses all three placeholders, so a recorded path shows how each was expanded. The
// two headers are plain headers here, and both the check and the download below carry them.
Updater updater_for(const UpdateServer& server) {
  UpdaterPlugin plugin;
  plugin.config.endpoints = {server.url("/updates/kiosk/{{target}}/{{arch}}/{{current_version}}")};
  plugin.config.pubkey = test_pubkey();
  plugin.headers = {{"User-Agent", "Talvane (WebView;?client=crab)"}, {"Authorization", "key"}};
  // EXPECT rather than ASSERT, because an ASSERT cannot appear in a function that returns a value.
  Result<Updater> updater = make_updater(plugin, "2.0.0", {"talvane", "--flag"});
  EXPECT_TRUE(updater) << updater.error;
  return *updater;
}

// Each step changes one setting and shows its effect. No endpoint fails and adding one succeeds. A
// two-part version fails, a header name containing a newline fails, and an empty public key fails.
TEST(Updater, RefusesToBuildWithoutEndpointKeyOrVersion) {
  UpdaterPlugin plugin;
  plugin.config.pubkey = test_pubkey();
  EXPECT_FALSE(make_updater(plugin, "2.0.0", {}));
  plugin.config.endpoints = {"https://example.invalid/{{target}}"};
  EXPECT_TRUE(make_updater(plugin, "2.0.0", {}));
  EXPECT_FALSE(make_updater(plugin, "2.0", {}));
  plugin.headers = {{"Bad\nName", "x"}};
  EXPECT_FALSE(make_updater(plugin, "2.0.0", {}));
  plugin.headers = {};
  plugin.config.pubkey.clear();
  EXPECT_FALSE(make_updater(plugin, "2.0.0", {}));
  // A malformed key is found at once, not after a download.
  for (const std::string& bad :
       std::vector<std::string>{"key", "bm90IGEga2V5", talvane::testing::base64_of("Ed")}) {
    // Plain text, other base64 text and base64 of a two-byte string are all refused while the
    // updater is being built, with "public key" in the error.
    plugin.config.pubkey = bad;
    Result<Updater> refused = make_updater(plugin, "2.0.0", {});
    ASSERT_FALSE(refused) << bad;
    EXPECT_NE(refused.error.find("public key"), std::string::npos) << refused.error;
  }
}

TEST(Updater, CheckOutcomes) {
  UpdateServer server;
  // The route reads status and body on the server thread; each loop round sets them before it runs
  // its one check.
  std::atomic<int> status{204};
  std::string body;
  server.server.Get(R"(/updates/.*)", [&](const httplib::Request&, httplib::Response& response) {
    response.status = status;
    if (!body.empty()) response.set_content(body, "application/json");
  });
  const Updater updater = updater_for(server);
  // The platforms entry is keyed by this build's own key, so the 201 row offers an update on
  // whichever machine runs the test.
  const std::string platforms = R"("platforms": {")" + platform_key(this_build_target("2.0.0")) +
                                R"(": {"url": "u", "signature": "s"}})";
  struct Case {
    int status;
    std::string body;
    enum { none, update, error } outcome;
  };
  // Versions equal to or below 2.0.0 give no update, while 2.0.1-rc.1 counts as newer. 201
  // succeeds like 200, and 204 with no body means no update. Errors come from a missing platform
  // entry, a missing signature, invalid JSON, a version that is not semver, and statuses 500 and
  // 404.
  const std::vector<Case> cases = {
      {204, "", Case::none},
      {200, R"({"version": "2.0.0", "url": "u", "signature": "s"})", Case::none},
      {200, R"({"version": "1.9.9", "url": "u", "signature": "s"})", Case::none},
      {200, R"({"version": "2.0.1-rc.1", "url": "u", "signature": "s"})", Case::update},
      {200, R"({"version": "2.0.1", "url": "u", "signature": "s"})", Case::update},
      {201, R"({"name": "3.0.0", )" + platforms + "}", Case::update},
      {200, R"({"version": "3.0.0", "platforms": {"other-arch": {"url": "u", "signature": "s"}}})",
       Case::error},
      {200, R"({"version": "3.0.0", "url": "u"})", Case::error},
      {200, "not json", Case::error},
      {200, R"({"version": "three", "url": "u", "signature": "s"})", Case::error},
      {500, "", Case::error},
      {404, "", Case::error},
  };
  for (const Case& c : cases) {
    status = c.status;
    body = c.body;
    auto checked = updater_check(updater);
    const std::string label = std::to_string(c.status) + " " + c.body;
    if (c.outcome == Case::error) {
      EXPECT_FALSE(checked) << label;
      continue;
    }
    ASSERT_TRUE(checked) << label << ": " << checked.error;
    // A successful check holds an optional release, which has a value only when an update is
    // offered.
    EXPECT_EQ(checked->has_value(), c.outcome == Case::update) << label;
  }
  std::lock_guard lock(server.mutex);
  // Only the first request is inspected. It shows the placeholders expanded to this build's
  // target, arch and 2.0.0, an Accept of JSON, and both configured headers passed on unchanged.
  const httplib::Request& request = server.requests.front();
  const UpdateTarget target = this_build_target("2.0.0");
  EXPECT_EQ(request.path, "/updates/kiosk/" + target.target + "/" + target.arch + "/2.0.0");
  EXPECT_EQ(request.get_header_value("Accept"), "application/json");
  EXPECT_EQ(request.get_header_value("Authorization"), "key");
  EXPECT_EQ(request.get_header_value("User-Agent"), "Talvane (WebView;?client=crab)");
}

TEST(Updater, DownloadStreamsIntoAFileBesideTheProgramAndFailsOnAnErrorStatus) {
  UpdateServer server;
  // 100000 bytes, enough that the body is unlikely to arrive in a single read, so progress is
  // reported more than once.
  const std::string content(100'000, 'q');
  server.server.Get("/build", [&](const httplib::Request&, httplib::Response& response) {
    response.set_content(content, "application/octet-stream");
  });
  server.server.Get("/gone", [](const httplib::Request&, httplib::Response& response) {
    response.status = 410;
    response.set_content("gone", "text/plain");
  });
  Updater updater = updater_for(server);
  ProgramDir program;
  // Pointing executable into ProgramDir decides where the download is written, which the
  // parent-path check below confirms.
  updater.executable = program.program();
  ClientRelease release;
  release.url = server.url("/build");
  std::uint64_t last_total = 0;
  std::optional<std::uint64_t> announced;
  int finished = 0;
  // The progress callback receives the running total and the announced length. Each call must
  // raise the total, and the last one must end at the full size.
  auto bytes = updater_download(
      updater, release,
      [&](std::uint64_t total, std::optional<std::uint64_t> length) {
        EXPECT_GT(total, last_total);
        last_total = total;
        announced = length;
      },
      [&] { ++finished; });
  ASSERT_TRUE(bytes) << bytes.error;
  EXPECT_EQ(bytes->path().parent_path(), program.dir);
  EXPECT_EQ(read_file(bytes->path()), content);
  EXPECT_EQ(bytes->size(), content.size());
  EXPECT_EQ(last_total, content.size());
  // The server announces the body's length, and the updater passes it through as the optional
  // second argument.
  EXPECT_EQ(announced, content.size());
  EXPECT_EQ(finished, 1);
  {
    std::lock_guard lock(server.mutex);
    // The download asks for octet-stream where the check asked for JSON, and it carries the same
    // Authorization header.
    EXPECT_EQ(server.requests.back().get_header_value("Accept"), "application/octet-stream");
    EXPECT_EQ(server.requests.back().get_header_value("Authorization"), "key");
  }

  release.url = server.url("/gone");
  finished = 0;
  // A null progress callback is accepted. A 410 fails with the status in the error, and the finish
  // callback never runs.
  auto failed = updater_download(updater, release, nullptr, [&] { ++finished; });
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error.find("410"), std::string::npos) << failed.error;
  EXPECT_EQ(finished, 0);
  // Neither download leaves a file once dropped.
  bytes = Result<InstallTemporary>::failure("dropped");
  EXPECT_TRUE(program.entries().empty());
}

TEST(Updater, KeysGoOnlyToTheManagementServerAndDownloadsAreLimited) {
  // "ours" stands for the management server named by credentials_origin, and "other" stands for
  // any other host.
  UpdateServer ours, other;
  const std::string build(100'000, 'b');
  // Both servers answer checks with 204 and serve a 100000-byte build, twice the limit set below,
  // so every download is refused.
  for (UpdateServer* server : {&ours, &other}) {
    server->server.Get(R"(/updates/.*)", [](const httplib::Request&, httplib::Response& response) {
      response.status = 204;
    });
    server->server.Get("/build", [&](const httplib::Request&, httplib::Response& response) {
      response.set_content(build, "application/octet-stream");
    });
  }
  // Reduces each request to its first eight path characters, both credentials and the User-Agent,
  // then clears the log for the next round. For example, "/updates/kiosk/..." becomes "/updates",
  // while "/build" is shorter than eight characters and stays whole.
  auto keys_seen = [](UpdateServer& server) {
    std::lock_guard lock(server.mutex);
    std::vector<std::string> seen;
    for (const httplib::Request& request : server.requests)
      seen.push_back(request.path.substr(0, 8) + " " + request.get_header_value("Authorization") +
                     "|" + request.get_header_value("X-Talvane-Device-Id") + "|" +
                     request.get_header_value("User-Agent"));
    server.requests.clear();
    return seen;
  };

  // The release document may sit elsewhere (its endpoint is a setting of its own), and so may
  // the build it names: both are fetched without the keys.
  for (UpdateServer* endpoint : {&ours, &other}) {
    UpdaterPlugin plugin;
    plugin.config.endpoints = {
        endpoint->url("/updates/kiosk/{{target}}/{{arch}}/{{current_version}}")};
    plugin.config.pubkey = test_pubkey();
    plugin.headers = {{"User-Agent", "agent"}};
    // Credentials are kept apart from headers: the headers go on every request, while credentials
    // go only where the origin matches.
    plugin.credentials = {{"Authorization", "server-key"}, {"X-Talvane-Device-Id", "device"}};
    plugin.credentials_origin = ours.url("");
    UpdaterLimits limits;
    limits.max_build_bytes = 50'000;
    Result<Updater> updater = make_updater(plugin, "2.0.0", {}, std::nullopt, limits);
    ASSERT_TRUE(updater) << updater.error;
    ProgramDir program;
    updater->executable = program.program();
    ASSERT_TRUE(updater_check(*updater));
    ClientRelease release;
    release.url = other.url("/build");
    auto refused = updater_download(*updater, release, nullptr, nullptr);
    // The limit is enforced while downloading, and the error gives the byte count.
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error.find("download limit of 50000 bytes"), std::string::npos)
        << refused.error;
    release.url = ours.url("/build");
    ASSERT_FALSE(updater_download(*updater, release, nullptr, nullptr));

    // "keys" means both credentials and the agent were present; "none" means both credentials were
    // empty while the agent was still sent.
    const std::string keys = "server-key|device|agent", none = "||agent";
    // Credentials follow the origin of each request, not the endpoint. With the endpoint on ours,
    // both the check and our build carry them. With the endpoint elsewhere, only the build fetched
    // from ours does.
    if (endpoint == &ours) {
      EXPECT_EQ(keys_seen(ours), (std::vector<std::string>{"/updates " + keys, "/build " + keys}));
      EXPECT_EQ(keys_seen(other), (std::vector<std::string>{"/build " + none}));
    } else {
      EXPECT_EQ(keys_seen(ours), (std::vector<std::string>{"/build " + keys}));
      EXPECT_EQ(keys_seen(other), (std::vector<std::string>{"/updates " + none, "/build " + none}));
    }
  }
}

}  // namespace
}  // namespace talvane::shell
