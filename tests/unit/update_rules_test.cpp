// The rules that decide whether a downloaded host build may replace the running one.
#include <httplib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/self_install_linux.hpp"
#include "platform/updater_linux.hpp"
#include "test_signer.hpp"
#include "update_state.hpp"

namespace talvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// This build's platform key, which a signed comment must name; computed once at static
// initialisation.
const std::string kPlatform = shell::platform_key(shell::this_build_target("2.0.0"));

// A unique folder created by mkdtemp, which fills in the X's in place in `name`'s buffer; removed
// with its contents when the test ends.
struct TempDir {
  fs::path dir;
  TempDir() {
    std::string name = (fs::temp_directory_path() / "talvane-rules-XXXXXX").string();
    dir = ::mkdtemp(name.data());
  }
  ~TempDir() { fs::remove_all(dir); }
  // Counts direct entries, so a test can prove that no temporary was left behind.
  std::size_t entries() const {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
  }
};

// The trusted comment must read "talvane <version> <platform> <name…>", with the version equal to
// the offered one and the platform equal to this build's.
TEST(UpdateRules, TheSignedCommentNamesTheOfferedVersionAndThisPlatform) {
  struct Case {
    std::string comment;
    std::string error;  // empty: accepted
  };
  // The name may contain spaces. Build metadata makes the version differ, a double space yields an
  // empty platform word, and fewer than four words (the empty comment included) is "too few
  // words".
  const std::vector<Case> cases = {
      {"talvane 2.1.0 " + kPlatform + " talvane", ""},
      {"talvane 2.1.0 " + kPlatform + " talvane build with spaces", ""},
      {"talvane 2.0.0 " + kPlatform + " talvane", "signed as version 2.0.0 but offered as 2.1.0"},
      {"talvane 2.1.0+meta " + kPlatform + " talvane", "signed as version 2.1.0+meta"},
      {"talvane 2.1.0 windows-x86_64 talvane.exe",
       "signed for windows-x86_64, not for " + kPlatform},
      {"talvane 2.1.0 linux-aarch64 talvane", "signed for linux-aarch64"},
      {"timestamp:1700000000\tfile:talvane\thashed", "is not \"talvane <version>"},
      {"talvane 2.1.0 " + kPlatform, "too few words"},
      {"talvane 2.1.0 " + kPlatform + " ", "no name"},
      {"other 2.1.0 " + kPlatform + " talvane", "does not start with"},
      {"talvane two " + kPlatform + " talvane", "not a semantic version"},
      {"talvane 2.1.0 linux talvane", "not <target>-<arch>"},
      {"talvane 2.1.0  " + kPlatform + " talvane", "not <target>-<arch>"},
      {"", "too few words"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.comment);
    // The offered version is fixed at 2.1.0 and the platform at this build's key for every case.
    Status checked = shell::check_build_comment(c.comment, "2.1.0", kPlatform);
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << checked.error;
    } else {
      ASSERT_FALSE(checked);
      // Errors are matched by substring, so each case pins only its distinctive part.
      EXPECT_NE(checked.error.find(c.error), std::string::npos) << checked.error;
    }
  }
}

// The probe output must be exactly "talvane <semver>" with at most one trailing newline; CRLF,
// extra lines, extra spaces, a two-part version and other capitalisation are refused.
TEST(UpdateRules, VersionOutputIsExactlyOneLine) {
  EXPECT_EQ(shell::version_line("2.0.0"), "talvane 2.0.0");
  struct Case {
    std::string output;
    std::optional<std::string> version;
  };
  const std::vector<Case> cases = {
      {"talvane 2.1.0\n", "2.1.0"},
      {"talvane 2.1.0", "2.1.0"},
      {"talvane 2.1.0-rc.1+b7\n", "2.1.0-rc.1+b7"},
      {"talvane 2.1.0\n\n", std::nullopt},
      {"talvane 2.1.0\r\n", std::nullopt},
      {"talvane 2.1.0\nsecond line\n", std::nullopt},
      {" talvane 2.1.0\n", std::nullopt},
      {"talvane  2.1.0\n", std::nullopt},
      {"talvane 2.1\n", std::nullopt},
      {"Talvane 2.1.0\n", std::nullopt},
      {"", std::nullopt},
      {"Usage: talvane [options]\n", std::nullopt},
  };
  for (const Case& c : cases) {
    Result<std::string> parsed = shell::parse_version_line(c.output);
    // Turns the Result into an optional, so a success and a failure are compared in one
    // expectation.
    EXPECT_EQ(parsed ? std::optional(*parsed) : std::nullopt, c.version) << c.output;
    if (!parsed) {
      // The error stays on one line even when the rejected output had several.
      EXPECT_EQ(parsed.error.find('\n'), std::string::npos) << parsed.error;
    }
  }
}

// Only a version strictly newer than the running one, and not already in the installed list, may
// be installed.
TEST(UpdateRules, OnlyANewerVersionNeverInstalledBefore) {
  const UpdateState none;
  UpdateState installed_210;
  installed_210.installed = {"2.0.5", "2.1.0"};
  struct Case {
    std::string offered, running;
    const UpdateState* state;
    std::string refusal;  // empty: may install
  };
  // Build metadata does not make a version newer ("2.0.0+build.7" vs "2.0.0"), and "2.1.0+other"
  // counts as the installed "2.1.0"; a newer pre-release such as 2.0.1-rc.1 passes.
  const std::vector<Case> cases = {
      {"2.1.0", "2.0.0", &none, ""},
      {"2.0.1-rc.1", "2.0.0", &none, ""},
      {"2.0.0", "2.0.0", &none, "not newer"},
      {"2.0.0+build.7", "2.0.0", &none, "not newer"},
      {"1.9.9", "2.0.0", &none, "not newer"},
      // A build that was put in place as 2.1.0 but still reports 2.0.0: no second install.
      {"2.1.0", "2.0.0", &installed_210, "was installed before"},
      {"2.1.0+other", "2.0.0", &installed_210, "was installed before"},
      {"2.2.0", "2.0.0", &installed_210, ""},
      {"nine", "2.0.0", &none, "not a semantic version"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offered + " on " + c.running);
    // The state is passed by reference; `none` and `installed_210` live for the whole test.
    std::optional<std::string> refusal = install_refusal(c.offered, c.running, *c.state);
    if (c.refusal.empty()) {
      EXPECT_EQ(refusal, std::nullopt);
    } else {
      ASSERT_TRUE(refusal);
      EXPECT_NE(refusal->find(c.refusal), std::string::npos) << *refusal;
    }
  }
}

// A missing state file is an empty state without a warning; unreadable content is read as empty
// with a warning; writing replaces the file without leaving a temporary.
TEST(UpdateRules, StateFileRoundTripAndCorruptFiles) {
  TempDir temp;
  const fs::path file = temp.dir / "client-update.json";
  LoadedUpdateState missing = read_update_state(file);
  EXPECT_TRUE(missing.state.installed.empty());
  EXPECT_FALSE(missing.warning);

  UpdateState state;
  // Forty versions are remembered; the list is capped at kRememberedVersions and keeps the newest
  // last.
  for (int i = 0; i < 40; ++i) remember_installed(state, "2.0." + std::to_string(i));
  ASSERT_EQ(state.installed.size(), kRememberedVersions);
  EXPECT_EQ(state.installed.back(), "2.0.39");
  ASSERT_TRUE(write_update_state(file, state));
  LoadedUpdateState read = read_update_state(file);
  EXPECT_FALSE(read.warning);
  EXPECT_EQ(read.state.installed, state.installed);
  // The folder holds only the state file, so writing left no temporary beside it.
  EXPECT_EQ(temp.entries(), 1u);  // no temporary left beside it

  for (const std::string& corrupt : std::vector<std::string>{
           "", "{", "[]", R"({"installed": "2.0.1"})", R"({"installed": ["2.0.1", 7]})",
           R"({"installed": ["two"]})", std::string("\0\xff", 2)}) {
    SCOPED_TRACE(corrupt);
    // Written in binary mode, so the NUL and 0xff bytes reach the file unchanged.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << corrupt;
    LoadedUpdateState loaded = read_update_state(file);
    EXPECT_TRUE(loaded.state.installed.empty());
    ASSERT_TRUE(loaded.warning);
    EXPECT_NE(loaded.warning->find("read as empty"), std::string::npos) << *loaded.warning;
  }
  // A folder that cannot take the file: an error, not a crash.
  EXPECT_FALSE(write_update_state(temp.dir / "missing" / "client-update.json", state));
}

// run_program gives the program no input, kills it after the timeout, keeps at most the output
// cap, and reports a non-zero exit as a result rather than a failure.
TEST(UpdateRules, AProgramRunsWithoutInputWithinItsTimeAndItsOutputIsBounded) {
  TempDir temp;
  // Writes a /bin/sh script and makes it owner-only read, write and execute.
  auto script = [&](const std::string& name, const std::string& body) {
    const fs::path path = temp.dir / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return path;
  };
  struct Case {
    std::string name, body;
    std::optional<std::string> out;  // nothing: fails (killed)
    int exit_code;
  };
  // "fails" shows that stderr is not captured; "reads" shows that stdin is empty; "loud" is cut at
  // the 64-byte cap; both hanging cases must be killed within the time limit.
  const std::vector<Case> cases = {
      {"prints", "echo talvane 2.1.0", "talvane 2.1.0\n", 0},
      {"environment", "echo \"$TALVANE_PROBE_TEST/${DISPLAY-none}\"", "given/none\n", 0},
      {"fails", "echo oops >&2; exit 3", "", 3},
      {"reads", "read x; echo \"got:$x\"", "got:\n", 0},
      {"loud", "head -c 100000 /dev/zero | tr '\\0' a", std::string(64, 'a'), 0},
      {"hangs", "sleep 30", std::nullopt, 0},
      {"hangs-with-child", "sleep 30 & wait", std::nullopt, 0},
  };
  // The session's variables stay out; the rest is passed on.
  ::setenv("DISPLAY", ":99", 1);
  ::setenv("TALVANE_PROBE_TEST", "given", 1);
  // Snapshot taken while both variables are set and unset right after, so only the snapshot
  // decides: DISPLAY is dropped (the script prints its "none" fallback) and the other variable is
  // passed on.
  const std::vector<std::string> environment = environment_without_session();
  ::unsetenv("DISPLAY");
  ::unsetenv("TALVANE_PROBE_TEST");
  // A file that cannot be run says why.
  const fs::path not_executable = temp.dir / "plain";
  // Written without an execute bit, so starting it fails with the OS reason.
  std::ofstream(not_executable) << "#!/bin/sh\necho hi\n";
  Result<ProgramOutput> refused = run_program(not_executable, {}, environment, 700ms, 64);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error.find("cannot run"), std::string::npos) << refused.error;
  // Matched without its first letter, so the check holds whether or not the OS message is
  // capitalised.
  EXPECT_NE(refused.error.find("ermission denied"), std::string::npos) << refused.error;

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path program = script(c.name, c.body);
    const auto started = std::chrono::steady_clock::now();
    // argv[0] is the script's own path; timeout 700 ms, output cap 64 bytes.
    Result<ProgramOutput> ran = run_program(program, {program.string()}, environment, 700ms, 64);
    // Even the hanging cases must end well within their 30-second sleep.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    if (!c.out) {
      ASSERT_FALSE(ran);
      EXPECT_NE(ran.error.find("did not finish"), std::string::npos) << ran.error;
      continue;
    }
    ASSERT_TRUE(ran) << ran.error;
    EXPECT_EQ(ran->out, *c.out);
    EXPECT_EQ(ran->exit_code, c.exit_code);
  }
}

// The check, download and signature steps against a real server on loopback.
struct BuildServer {
  // An HTTP server on loopback that serves the routes each test registers.
  httplib::Server server;
  int port = 0;
  std::thread thread;
  BuildServer() {
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(1ms);
  }
  // stop() must come before join(), or join would wait forever on the listening loop.
  ~BuildServer() {
    server.stop();
    thread.join();
  }
  // Full loopback URL for a route on this server.
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }
};

// The download always gets the same bytes; verification must accept only this key's signature over
// these bytes with a comment naming 2.1.0 and this platform.
TEST(UpdateRules, OnlyABuildSignedForThisVersionAndPlatformVerifies) {
  const testing::TestSigner signer, stranger("otherkey");
  // The literal is split after "\x7f" because a hex escape consumes every following hex digit, so
  // "\x7fE" would become one out-of-range escape.
  const std::string build =
      "\x7f"
      "ELF pretend build " +
      std::string(70'000, 'x');
  BuildServer server;
  server.server.Get("/build", [&](const httplib::Request&, httplib::Response& response) {
    response.set_content(build, "application/octet-stream");
  });
  TempDir temp;
  shell::UpdaterPlugin plugin;
  // A single endpoint, needed to build an updater; the downloads below use each release's URL.
  plugin.config.endpoints = {server.url("/updates/{{target}}")};
  plugin.config.pubkey = signer.pubkey_setting();
  Result<shell::Updater> updater = shell::make_updater(plugin, "2.0.0", {});
  ASSERT_TRUE(updater) << updater.error;
  // The updater works beside this path in the temporary folder; no file exists there.
  updater->executable = temp.dir / "talvane";

  // The one comment that passes every rule for an offered 2.1.0.
  const std::string good = "talvane 2.1.0 " + kPlatform + " talvane";
  struct Case {
    std::string name;
    std::string signature;
    std::string error;  // empty: verifies
  };
  // Replayed older comments, another platform, minisign's default comment, a foreign key, a
  // signature over other bytes, and a base64 value that is not a signature file must each fail
  // with their own error.
  const std::vector<Case> cases = {
      {"right", signer.sign(build, good), ""},
      {"older build replayed", signer.sign(build, "talvane 2.0.0 " + kPlatform + " talvane"),
       "signed as version 2.0.0 but offered as 2.1.0"},
      {"other platform", signer.sign(build, "talvane 2.1.0 windows-x86_64 talvane.exe"),
       "signed for windows-x86_64"},
      {"minisign's default comment", signer.sign(build, "timestamp:1\tfile:talvane\thashed"),
       "is not \"talvane <version>"},
      {"another key", stranger.sign(build, good), "another key"},
      {"another file", signer.sign(build + "!", good), "does not match the file"},
      {"garbage", "bm90IGEgc2lnbmF0dXJl", "malformed minisign signature"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    shell::ClientRelease release;
    release.version = "2.1.0";
    release.url = server.url("/build");
    release.signature = c.signature;
    // Null progress and cancel arguments are accepted; every case downloads the same bytes.
    Result<InstallTemporary> file = shell::updater_download(*updater, release, nullptr, nullptr);
    ASSERT_TRUE(file) << file.error;
    Status verified = shell::updater_verify(*updater, release, *file);
    if (c.error.empty()) {
      EXPECT_TRUE(verified) << verified.error;
    } else {
      ASSERT_FALSE(verified);
      EXPECT_NE(verified.error.find(c.error), std::string::npos) << verified.error;
    }
  }
  // Once every downloaded temporary is gone, the updater's folder must be empty.
  EXPECT_EQ(temp.entries(), 0u);
}

// With a 100000-byte build limit, a declared length over it is refused before the body arrives,
// and a chunked body is refused once it passes the limit; nothing is left on disk.
TEST(UpdateRules, ABuildOverTheLimitIsRefusedBeforeOrWhileItArrives) {
  const std::string build(300'000, 'b');
  BuildServer server;
  server.server.Get("/sized", [&](const httplib::Request&, httplib::Response& response) {
    response.set_content(build, "application/octet-stream");
  });
  server.server.Get("/chunked", [&](const httplib::Request&, httplib::Response& response) {
    response.set_chunked_content_provider("application/octet-stream",
                                          [&](size_t offset, httplib::DataSink& sink) {
                                            // Offsets step by 10000 and land exactly on 300000, so
                                            // the last write never reads past the build.
                                            if (offset >= build.size()) {
                                              sink.done();
                                              return true;
                                            }
                                            return sink.write(build.data() + offset, 10'000);
                                          });
  });
  TempDir temp;
  shell::UpdaterPlugin plugin;
  plugin.config.endpoints = {server.url("/updates")};
  // The key is irrelevant here; the download fails before any signature check.
  plugin.config.pubkey = testing::TestSigner().pubkey_setting();
  shell::UpdaterLimits limits;
  // Only the build limit is set; the error text below still calls it the download limit.
  limits.max_build_bytes = 100'000;
  Result<shell::Updater> updater = shell::make_updater(plugin, "2.0.0", {}, std::nullopt, limits);
  ASSERT_TRUE(updater) << updater.error;
  updater->executable = temp.dir / "talvane";
  struct Case {
    std::string path, error;
  };
  for (const Case& c : {Case{"/sized", "announces 300000 bytes, more than the download limit"},
                        Case{"/chunked", "passed the download limit of 100000 bytes"}}) {
    SCOPED_TRACE(c.path);
    std::uint64_t written = 0;
    shell::ClientRelease release;
    release.url = server.url(c.path);
    Result<InstallTemporary> file = shell::updater_download(
        *updater, release, [&](std::uint64_t total, auto) { written = total; }, nullptr);
    ASSERT_FALSE(file);
    EXPECT_NE(file.error.find(c.error), std::string::npos) << file.error;
    EXPECT_LE(written, 100'000u);
    // A refused download leaves no partial file in the folder.
    EXPECT_EQ(temp.entries(), 0u);
  }

  // Plain HTTP to another machine is no place for a build, whatever the keys.
  shell::ClientRelease remote;
  // A non-loopback host over plain HTTP must be refused before any connection is made, whatever
  // keys are configured.
  remote.url = "http://talvane-test.invalid/build";
  Result<InstallTemporary> refused = shell::updater_download(*updater, remote, nullptr, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error.find("plain HTTP to a non-loopback address"), std::string::npos);
}

}  // namespace
}  // namespace talvane
