// Installations killed with SIGKILL at random moments: before and during the
// download, while the new package is written, while it replaces the old one and
// after. After each kill the start-up clean-up and manifest check run as the
// host's would, and a whole package must be in place.
#include <fcntl.h>
#include <httplib.h>
#include <poll.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "package_fixtures.hpp"
#include "package_startup.hpp"
#include "support/sha256.hpp"
#include "log_capture.hpp"

extern char** environ;

namespace talvane {
namespace {

using namespace std::chrono_literals;
using namespace talvane::testing;
namespace fs = std::filesystem;

constexpr size_t kChunk = 16 * 1024;
constexpr auto kPause = 2ms;

// Sends each package in small pieces with a pause between them, so a download
// lasts long enough to be killed in the middle.
struct SlowServer {
  httplib::Server http;
  int port = 0;
  std::thread thread;
  std::mutex mutex;
  std::map<std::string, std::string> packages;
  std::atomic<int> sending{0};  // the round whose package has begun to go out

  SlowServer() {
    port = http.bind_to_any_port("127.0.0.1");
    http.Get(R"(/(\d+)\.zip)",
             [this](const httplib::Request& request, httplib::Response& response) {
               std::string body;
               {
                 std::lock_guard lock(mutex);
                 body = packages[request.path];
               }
               const int round = std::stoi(request.matches[1]);
               response.set_content_provider(
                   body.size(), "application/zip",
                   [this, body, round](size_t offset, size_t length, httplib::DataSink& sink) {
                     if (offset == 0) sending = round;
                     std::this_thread::sleep_for(kPause);
                     return sink.write(body.data() + offset, std::min(length, kChunk));
                   });
             });
    thread = std::thread([this] { http.listen_after_bind(); });
    while (!http.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~SlowServer() {
    http.stop();
    thread.join();
  }
  std::string publish(int round, std::string package) {
    const std::string path = "/" + std::to_string(round) + ".zip";
    std::lock_guard lock(mutex);
    packages[path] = std::move(package);
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }
};

pid_t spawn_install(const fs::path& dir, const std::string& url, const std::string& sha256) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string program = TALVANE_INSTALL_ONCE, folder = dir.string(), address = url, digest = sha256;
  char* argv[] = {program.data(), folder.data(), address.data(), digest.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

bool is_temporary(const fs::path& path) {
  return path.filename().string().ends_with(kTemporarySuffix);
}

bool has_temporary(const fs::path& dir) {
  for (const auto& entry : fs::directory_iterator(dir))
    if (is_temporary(entry.path())) return true;
  return false;
}

// True when the watched folder has seen a temporary file appear since the last call.
bool temporary_created(int inotify) {
  alignas(inotify_event) char buffer[4096];
  bool created = false;
  for (ssize_t n; (n = ::read(inotify, buffer, sizeof buffer)) > 0;) {
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      created = created || (event->len > 0 && is_temporary(event->name));
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  return created;
}

bool has_ended(pid_t pid) {
  siginfo_t ended{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOHANG | WNOWAIT) != 0 ||
         ended.si_pid != 0;
}

// The moments the kills aim at, in turn: soon after the start, inside the
// download, just as the new file appears (its write and flush), and later
// (the flush, the replacement or after the end).
enum class Aim { start, download, write, late };

struct KillPlan {
  Aim aim;
  std::chrono::microseconds delay;  // after the aimed-at moment
};

KillPlan plan_kill(int round, std::mt19937& random) {
  auto between = [&](int low, int high) {
    return std::chrono::microseconds(std::uniform_int_distribution<int>(low, high)(random));
  };
  switch (round % 4) {
    case 0:
      return {Aim::start, between(0, 5'000)};
    case 1:
      return {Aim::download, between(0, 60'000)};
    case 2:
      return {Aim::write, between(0, 2'000)};
    default:
      return {Aim::late, between(2'000, 400'000)};
  }
}

// Waits for the aimed-at moment, or for the installation to end first.
void wait_for(const KillPlan& plan, int round, pid_t pid, const SlowServer& server, int inotify) {
  auto reached = [&] {
    switch (plan.aim) {
      case Aim::start:
        return true;
      case Aim::download:
        return server.sending.load() == round;
      default:
        return temporary_created(inotify);
    }
  };
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (!reached() && !has_ended(pid) && std::chrono::steady_clock::now() < give_up) {
    pollfd created{inotify, POLLIN, 0};
    if (plan.aim == Aim::download)
      std::this_thread::sleep_for(200us);
    else
      ::poll(&created, 1, 1);  // wakes as the file appears
  }
  std::this_thread::sleep_for(plan.delay);
}

TEST(PackageInstallKill, AWholePackageSurvivesAKillAtAnyMoment) {
  TempPackageStore data;
  std::mt19937 random(std::random_device{}());
  std::string noise(512 * 1024, '\0');  // incompressible, so each write takes a while
  for (char& c : noise) c = static_cast<char>(random());
  auto package = [&](int number) {
    return manifest_package(
        R"({"min_protocol":{"crab":2}})",
        {{"spa/index.html", "version " + std::to_string(number)}, {"spa/noise.bin", noise}});
  };
  write_bytes(data.package(), package(0));
  SlowServer server;
  PackageServices services;
  services.message_box = [](const MessageBoxSpec&) {};
  services.report = [](const std::string&) {};
  std::map<std::string, int> landed;  // where the kills fell, for the record

  const int inotify = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(inotify, 0);
  ASSERT_GE(inotify_add_watch(inotify, data.dir.c_str(), IN_CREATE), 0);

  for (int round = 1; round <= 30; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string before = read_bytes(data.package());
    const std::string previous_before =
        fs::exists(data.previous()) ? read_bytes(data.previous()) : "";
    const std::string fresh = package(round);
    const std::string url = server.publish(round, fresh);

    temporary_created(inotify);  // forget the previous round's files
    const pid_t pid = spawn_install(data.dir, url, sha256_hex(fresh));
    ASSERT_GT(pid, 0);
    wait_for(plan_kill(round, random), round, pid, server, inotify);
    const bool download_begun = server.sending.load() == round;
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);

    landed[read_bytes(data.package()) == fresh ? "after the replacement"
           : has_temporary(data.dir)           ? "while writing or replacing"
           : download_begun                    ? "while downloading"
                                               : "before the download"]++;

    // The next start.
    LogCapture captured;
    Status prepared = prepare_interface_package(2, data.store(), Settings{}, services);
    const bool usable = manifest_check(2, data.store(), services);

    ASSERT_TRUE(prepared) << prepared.error;
    ASSERT_TRUE(usable);

    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(data.dir))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    const std::string current = read_bytes(data.package());
    const std::string previous = fs::exists(data.previous()) ? read_bytes(data.previous()) : "";
    if (current == fresh) {
      EXPECT_EQ(previous, before);
    } else {
      ASSERT_EQ(current, before) << "neither the old nor the new package";
      // A kill between keeping the old package and replacing it leaves it under both names.
      EXPECT_TRUE(previous == previous_before || previous == before);
    }
    if (previous.empty()) {
      EXPECT_EQ(names, std::vector<std::string>{"interface.zip"});
    } else {
      EXPECT_EQ(names, (std::vector<std::string>{"interface.zip", "interface.zip.old"}));
    }
  }
  ::close(inotify);

  std::string record;
  for (const auto& [moment, kills] : landed) record += " " + moment + ": " + std::to_string(kills);
  std::printf("kills landed:%s\n", record.c_str());
  // Each kind of moment must have been hit, or the test proved less than it claims.
  EXPECT_EQ(landed.size(), 4u) << record;
}

}  // namespace
}  // namespace talvane
