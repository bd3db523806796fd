#include <httplib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "loopback_sockets.hpp"

#include <netinet/in.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/crash_report.hpp"

namespace talvane {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

struct Received {
  std::string path;
  std::string auth;
  std::string content_type;
  std::string body;
};

// A Sentry endpoint on a free loopback port that keeps every request.
struct SentryReceiver {
  httplib::Server server;
  int port = 0;
  std::thread thread;
  std::mutex mutex;
  std::vector<Received> requests;
  std::atomic<int> status{200};

  SentryReceiver() {
    server.Post(".*", [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard lock(mutex);
      requests.push_back({request.path, request.get_header_value("X-Sentry-Auth"),
                          request.get_header_value("Content-Type"), request.body});
      response.status = status;
      response.set_content("{}", "application/json");
    });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~SentryReceiver() {
    server.stop();
    thread.join();
  }
  std::string dsn(const std::string& rest = "/42") const {
    return "http://publickey@127.0.0.1:" + std::to_string(port) + rest;
  }
  std::vector<Received> received() {
    std::lock_guard lock(mutex);
    return requests;
  }
};

using testing::closed_port;
using testing::SilentServer;

struct Envelope {
  json header;
  json item;
  std::string payload;
  json event;
};

Envelope parse_envelope(const std::string& body) {
  Envelope envelope;
  const auto first = body.find('\n');
  const auto second = body.find('\n', first + 1);
  envelope.header = json::parse(body.substr(0, first));
  envelope.item = json::parse(body.substr(first + 1, second - first - 1));
  envelope.payload = body.substr(second + 1);
  if (envelope.payload.ends_with("\n")) envelope.payload.pop_back();
  envelope.event = json::parse(envelope.payload);
  return envelope;
}

__attribute__((noinline)) int recurse(int depth) {
  volatile char frame[4096];
  frame[0] = static_cast<char>(depth);
  if (depth < 0) return 0;  // never; keeps the compiler from seeing an endless recursion
  return recurse(depth + 1) + frame[0];
}

// Overflows the stack of a new thread that has a small stack and its own signal stack.
void overflow_a_thread_stack() {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 256 * 1024);
  pthread_t thread;
  pthread_create(
      &thread, &attributes,
      [](void*) -> void* {
        crash_prepare_thread();
        recurse(0);
        return nullptr;
      },
      nullptr);
  pthread_join(thread, nullptr);
}

// The crashes a child process can end with, by name.
const std::map<std::string, std::function<void()>, std::less<>>& crash_cases() {
  static const std::map<std::string, std::function<void()>, std::less<>> cases = {
      {"raised SIGSEGV", [] { std::raise(SIGSEGV); }},
      {"stack overflow", overflow_a_thread_stack},
      {"abort", [] { std::abort(); }},
      {"raised SIGBUS", [] { std::raise(SIGBUS); }},
      {"uncaught exception on a thread",
       [] { std::thread([] { throw std::runtime_error("worker failed"); }).join(); }},
  };
  return cases;
}

constexpr const char* kChildCase = "TALVANE_CRASH_CHILD";
constexpr const char* kChildDsn = "TALVANE_CRASH_CHILD_DSN";
constexpr const char* kChildPending = "TALVANE_CRASH_CHILD_PENDING";
constexpr const char* kChildUser = "TALVANE_CRASH_CHILD_USER";
constexpr const char* kRelease = "talvane@2.0.0";

// Runs a crash case in a new process of this test program, set up for crash reporting like
// the test's own, and returns its wait status. Never a fork of this process: a forked copy of
// a multi-threaded program can inherit a lock (the allocator's, the sanitizer's) that another
// thread held at that moment, and hang as soon as it starts a thread.
int run_in_child(const std::string& crash, const std::string& dsn, const fs::path& pending,
                 const std::string& user) {
  std::vector<std::string> variables = {
      std::string(kChildCase) + "=" + crash, std::string(kChildDsn) + "=" + dsn,
      std::string(kChildPending) + "=" + pending.string(), std::string(kChildUser) + "=" + user};
  for (char** entry = environ; *entry != nullptr; ++entry) variables.emplace_back(*entry);
  std::vector<char*> envp;
  for (std::string& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);
  std::string program = fs::read_symlink("/proc/self/exe").string();
  std::vector<char*> argv = {program.data(), nullptr};

  pid_t child = 0;
  if (posix_spawn(&child, program.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) {
    ADD_FAILURE() << "could not start " << program;
    return 0;
  }
  for (int i = 0; i < 2000; ++i) {
    int status = 0;
    if (waitpid(child, &status, WNOHANG) == child) return status;
    std::this_thread::sleep_for(10ms);
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  ADD_FAILURE() << "the child did not end";
  return 0;
}

class CrashReport : public ::testing::Test {
 protected:
  fs::path pending =
      fs::temp_directory_path() / ("talvane-crash-test-" + std::to_string(getpid()) + "-" +
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());

  void SetUp() override { fs::remove_all(pending); }
  void TearDown() override {
    crash_shutdown(1s);
    fs::remove_all(pending);
  }
  CrashOptions options(const std::string& dsn) const { return {dsn, kRelease, pending}; }
  std::vector<fs::path> records() const {
    std::vector<fs::path> found;
    if (fs::exists(pending)) {
      for (const auto& entry : fs::directory_iterator(pending)) found.push_back(entry.path());
    }
    return found;
  }
};

TEST_F(CrashReport, InitRefusesABadDsnWithTheParsersReason) {
  const std::string dsns[] = {"abc@example.com/42", "https://example.com/42",
                              "https://abc@example.com:65536/42", "https://abc@example.com/42/",
                              "https://abc\r\n@example.com/42"};
  for (const std::string& text : dsns) {
    const auto dsn = parse_sentry_dsn(text);
    ASSERT_FALSE(dsn) << text;
    const Status started = crash_init(options(text));
    EXPECT_FALSE(started) << text;
    EXPECT_EQ(started.error, dsn.error) << text;
    EXPECT_EQ(crash_capture_message("not sent", CrashLevel::error), "") << text;
  }
}

TEST_F(CrashReport, SendsMessagesAsEnvelopesWithReleaseUserAndLevel) {
  SentryReceiver receiver;
  ASSERT_TRUE(crash_init(options(
      "http://publickey:secretkey@127.0.0.1:" + std::to_string(receiver.port) + "/sentry/42")));
  crash_set_user_id("device-1");
  const std::pair<CrashLevel, std::string> levels[] = {{CrashLevel::debug, "debug"},
                                                       {CrashLevel::info, "info"},
                                                       {CrashLevel::warning, "warning"},
                                                       {CrashLevel::error, "error"},
                                                       {CrashLevel::fatal, "fatal"}};
  std::vector<std::string> ids;
  for (const auto& [level, name] : levels)
    ids.push_back(crash_capture_message("hello " + name, level));
  ASSERT_TRUE(crash_flush(5s));

  const auto requests = receiver.received();
  ASSERT_EQ(requests.size(), std::size(levels));
  for (size_t i = 0; i < requests.size(); ++i) {
    const Received& request = requests[i];
    EXPECT_EQ(request.path, "/sentry/api/42/envelope/");
    EXPECT_EQ(request.content_type, "application/x-sentry-envelope");
    EXPECT_THAT(request.auth, StartsWith("Sentry sentry_version=7, "));
    EXPECT_THAT(request.auth, HasSubstr("sentry_key=publickey"));
    EXPECT_THAT(request.auth, HasSubstr("sentry_secret=secretkey"));
    EXPECT_THAT(request.auth, HasSubstr("sentry_client=talvane-native/"));

    const Envelope envelope = parse_envelope(request.body);
    EXPECT_THAT(ids[i], MatchesRegex("[0-9a-f]{32}"));
    EXPECT_EQ(envelope.header["event_id"], ids[i]);
    EXPECT_TRUE(envelope.header.contains("sent_at"));
    EXPECT_EQ(envelope.item["type"], "event");
    EXPECT_EQ(envelope.item["length"], envelope.payload.size());

    const json& event = envelope.event;
    EXPECT_EQ(event["event_id"], ids[i]);
    EXPECT_EQ(event["platform"], "native");
    EXPECT_EQ(event["level"], levels[i].second);
    EXPECT_EQ(event["release"], "talvane@2.0.0");
    EXPECT_EQ(event["user"], json({{"id", "device-1"}}));
    EXPECT_EQ(event["message"]["formatted"], "hello " + levels[i].second);
    EXPECT_THAT(event["timestamp"].get<std::string>(),
                MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z"));
  }
}

TEST_F(CrashReport, SendsAnErrorChainInnermostCauseFirst) {
  SentryReceiver receiver;
  ASSERT_TRUE(crash_init(options(receiver.dsn())));
  const std::string id = crash_capture_error({{"UpdateError", "the update check failed"},
                                              {"HttpError", "connection refused"},
                                              {"", "socket closed \xff"}});
  ASSERT_TRUE(crash_flush(5s));

  const auto requests = receiver.received();
  ASSERT_EQ(requests.size(), 1u);
  const json event = parse_envelope(requests[0].body).event;
  EXPECT_EQ(event["event_id"], id);
  EXPECT_EQ(event["level"], "error");
  EXPECT_FALSE(event.contains("user"));
  const json expected =
      json::array({{{"type", "Error"}, {"value", "socket closed \xef\xbf\xbd"}},
                   {{"type", "HttpError"}, {"value", "connection refused"}},
                   {{"type", "UpdateError"}, {"value", "the update check failed"}}});
  EXPECT_EQ(event["exception"]["values"], expected);
}

TEST_F(CrashReport, EmptyDsnTurnsReportingOff) {
  SentryReceiver receiver;
  fs::create_directories(pending);
  std::ofstream(pending / "1-1-1.crash") << "signal=11\ntime=1\n";

  ASSERT_TRUE(crash_init(options("")));
  crash_set_user_id("device-1");
  EXPECT_EQ(crash_capture_message("not sent", CrashLevel::error), "");
  EXPECT_EQ(crash_capture_error({{"Error", "not sent"}}), "");
  EXPECT_TRUE(crash_flush(1s));
  std::this_thread::sleep_for(200ms);

  EXPECT_TRUE(receiver.received().empty());
  EXPECT_EQ(records().size(), 1u);  // kept for a start with reporting on
}

TEST_F(CrashReport, RecordOfAnEarlierRunIsSentAtInitAndRemovedOnceTaken) {
  SentryReceiver receiver;
  fs::create_directories(pending);
  std::ofstream(pending / "4242-1765767000-4243.crash")
      << "signal=11\ntime=1765767000\npid=4242\nthread=4243\naddress=0x0000000000000010\n"
         "release=talvane@1.9.0\nuser=device-7\n";

  receiver.status = 503;  // the service is down: the record stays
  ASSERT_TRUE(crash_init(options(receiver.dsn())));
  ASSERT_TRUE(crash_flush(5s));
  EXPECT_EQ(receiver.received().size(), 1u);
  EXPECT_EQ(records().size(), 1u);

  receiver.status = 200;
  ASSERT_TRUE(crash_init(options(receiver.dsn())));
  ASSERT_TRUE(crash_flush(5s));
  const auto requests = receiver.received();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(records().empty());

  const json event = parse_envelope(requests[1].body).event;
  EXPECT_EQ(event["level"], "fatal");
  EXPECT_EQ(event["release"], "talvane@1.9.0");
  EXPECT_EQ(event["user"]["id"], "device-7");
  EXPECT_EQ(event["timestamp"], "2025-12-15T02:50:00.000Z");
  const json& exception = event["exception"]["values"][0];
  EXPECT_EQ(exception["type"], "SIGSEGV");
  EXPECT_EQ(exception["value"], "Segmentation fault at address 0x0000000000000010");
  EXPECT_EQ(exception["mechanism"]["handled"], false);
  EXPECT_EQ(exception["mechanism"]["meta"]["signal"]["number"], SIGSEGV);
}

TEST_F(CrashReport, RecordStaysOnlyWhileTheServiceMayStillTakeIt) {
  struct Case {
    int status;
    bool kept;
  };
  const Case cases[] = {{200, false}, {202, false}, {400, false}, {413, false},
                        {429, true},  {500, true},  {503, true}};
  SentryReceiver receiver;
  for (const Case& c : cases) {
    fs::remove_all(pending);
    fs::create_directories(pending);
    std::ofstream(pending / "1-1765767000-1.crash") << "signal=11\ntime=1765767000\n";
    receiver.status = c.status;
    const size_t before = receiver.received().size();
    ASSERT_TRUE(crash_init(options(receiver.dsn()))) << c.status;
    ASSERT_TRUE(crash_flush(5s)) << c.status;
    EXPECT_EQ(receiver.received().size(), before + 1) << c.status;
    EXPECT_EQ(records().size(), c.kept ? 1u : 0u) << c.status;
  }
}

TEST_F(CrashReport, UnreadableRecordsAreRemovedAndTheRestSent) {
  SentryReceiver receiver;
  fs::create_directories(pending);
  std::ofstream(pending / "1-1-1.crash") << "no signal here\n";
  std::ofstream(pending / "2-1-1.crash") << "signal=11\ntime=1\n";
  std::ofstream(pending / "3.json") << "[1, 2]";
  std::ofstream(pending / "4.json") << R"({"event_id":"0123456789abcdef0123456789abcdef"})";
  std::ofstream(pending / "notes.txt") << "not a record";

  ASSERT_TRUE(crash_init(options(receiver.dsn())));
  ASSERT_TRUE(crash_flush(5s));
  const auto requests = receiver.received();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(parse_envelope(requests[0].body).event["exception"]["values"][0]["type"], "SIGSEGV");
  EXPECT_EQ(parse_envelope(requests[1].body).header["event_id"],
            "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(records(), std::vector<fs::path>{pending / "notes.txt"});
}

TEST_F(CrashReport, FatalSignalInAChildIsSentByTheNextInit) {
  struct Case {
    std::string name;
    int signal;
  };
  const std::vector<Case> cases = {
      {"raised SIGSEGV", SIGSEGV},
      {"stack overflow", SIGSEGV},
      {"abort", SIGABRT},
      {"raised SIGBUS", SIGBUS},
  };
  SentryReceiver receiver;
  for (const Case& c : cases) {
    fs::remove_all(pending);
    const size_t before = receiver.received().size();

    const int status = run_in_child(c.name, receiver.dsn(), pending, "device-" + c.name);
    ASSERT_TRUE(WIFSIGNALED(status)) << c.name;
    EXPECT_EQ(WTERMSIG(status), c.signal) << c.name;
    ASSERT_EQ(records().size(), 1u) << c.name;

    ASSERT_TRUE(crash_init(options(receiver.dsn())));
    ASSERT_TRUE(crash_flush(5s));
    const auto requests = receiver.received();
    ASSERT_EQ(requests.size(), before + 1) << c.name;
    EXPECT_TRUE(records().empty()) << c.name;
    const json event = parse_envelope(requests.back().body).event;
    EXPECT_EQ(event["level"], "fatal") << c.name;
    EXPECT_EQ(event["release"], "talvane@2.0.0") << c.name;
    EXPECT_EQ(event["user"]["id"], "device-" + c.name) << c.name;
    EXPECT_EQ(event["exception"]["values"][0]["mechanism"]["meta"]["signal"]["number"], c.signal)
        << c.name;
  }
}

TEST_F(CrashReport, UncaughtExceptionOnAnyThreadIsSentAtOnceOrKept) {
  const std::string throw_on_a_thread = "uncaught exception on a thread";
  const auto check_event = [](const Received& request) {
    const json event = parse_envelope(request.body).event;
    EXPECT_EQ(event["level"], "fatal");
    EXPECT_EQ(event["user"]["id"], "device-1");
    const json& exception = event["exception"]["values"][0];
    EXPECT_EQ(exception["type"], "std::runtime_error");
    EXPECT_EQ(exception["value"], "worker failed");
    EXPECT_EQ(exception["mechanism"]["handled"], false);
  };
  SentryReceiver receiver;

  // The service answers: the dying process sends the event itself and keeps no record.
  int status = run_in_child(throw_on_a_thread, receiver.dsn(), pending, "device-1");
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
  ASSERT_EQ(receiver.received().size(), 1u);
  check_event(receiver.received()[0]);
  EXPECT_TRUE(records().empty());

  // The service is unreachable: the record waits for the next start.
  const std::string unreachable =
      "http://publickey@127.0.0.1:" + std::to_string(closed_port()) + "/1";
  status = run_in_child(throw_on_a_thread, unreachable, pending, "device-1");
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
  ASSERT_EQ(records().size(), 1u);

  ASSERT_TRUE(crash_init(options(receiver.dsn())));
  ASSERT_TRUE(crash_flush(5s));
  ASSERT_EQ(receiver.received().size(), 2u);
  check_event(receiver.received()[1]);
  EXPECT_TRUE(records().empty());
}

TEST_F(CrashReport, CapturingNeverWaitsForTheNetwork) {
  SilentServer silent;
  ASSERT_TRUE(
      crash_init(options("http://publickey@127.0.0.1:" + std::to_string(silent.port) + "/1")));

  const auto started = std::chrono::steady_clock::now();
  size_t queued = 0;
  for (int i = 0; i < 150; ++i) {
    if (!crash_capture_message("event " + std::to_string(i), CrashLevel::info).empty()) ++queued;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_GE(queued, 100u);  // the bounded queue, plus possibly the one being sent
  EXPECT_LE(queued, 101u);

  EXPECT_FALSE(crash_flush(200ms));
  const auto stopping = std::chrono::steady_clock::now();
  crash_shutdown(100ms);  // cancels the send that hangs
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 3s);
  EXPECT_EQ(crash_capture_message("after shutdown", CrashLevel::info), "");
}

}  // namespace

// The child side of run_in_child, called by main before any test runs.
void run_crash_child_if_asked() {
  const char* crash = std::getenv(kChildCase);
  if (crash == nullptr) return;
  const auto found = crash_cases().find(crash);
  if (found == crash_cases().end() ||
      !crash_init({std::getenv(kChildDsn), kRelease, std::getenv(kChildPending)})) {
    _exit(2);
  }
  crash_set_user_id(std::getenv(kChildUser));
  found->second();
  _exit(0);
}

}  // namespace talvane
