#include "commands.hpp"
#include "log_capture.hpp"

#include <gtest/gtest.h>

#include <future>

#include "fake_app.hpp"
#include "package_fixtures.hpp"
#include "package_install.hpp"
#include "support/sha256.hpp"

namespace talvane {
namespace {

using shell::Json;
using testing::FakeApp;

struct Fixture {
  HeartbeatState state;
  FakeApp app;
  std::int64_t clock = 1000;
  std::vector<std::pair<std::string, std::string>> installs;
  bool install_result = true;
  shell::CommandTable table;

  Fixture() {
    CommandDeps deps;
    deps.heartbeat = &state;
    deps.protocol_version = 2;
    deps.is_dev = false;
    deps.device_id = [] { return Result<std::string>::success(sha256_hex("machine-guid")); };
    deps.install_package = [this](const std::string& url, const std::string& sha) {
      installs.emplace_back(url, sha);
      return install_result;
    };
    deps.now = [this] { return clock; };
    table = make_command_table(deps);
  }

  // Runs an invocation through the shell's dispatcher and waits for the answer.
  Result<Json> invoke(const std::string& command, Json args = Json::object()) {
    std::promise<Result<Json>> answer;
    auto future = answer.get_future();
    shell::dispatch_bridge_message(app, table, "main",
                                   {{"kind", "invoke"}, {"command", command}, {"args", args}},
                                   [&](Result<Json> result) { answer.set_value(result); });
    return future.get();
  }
};

TEST(Commands, AnswerGoodArgumentsAndRejectBadOnes) {
  struct Case {
    std::string command;
    Json args;
    bool ok;
    Json value;           // when ok
    std::string message;  // part of the error when not ok
  };
  const std::string hwid = sha256_hex("machine-guid");
  const std::vector<Case> cases = {
      {"get_hwid", Json::object(), true, hwid, ""},
      {"heartbeat", Json::object(), true, true, ""},
      {"get_is_dev", Json::object(), true, false, ""},
      {"get_protocol_version", Json::object(), true, 2, ""},
      {"get_protocol_version", {{"ignored", 1}}, true, 2, ""},
      {"set_heartbeat_check_active",
       {{"active", false}, {"reason", "error screen"}},
       true,
       nullptr,
       ""},
      {"set_heartbeat_check_active",
       {{"reason", "x"}},
       false,
       nullptr,
       "invalid args \"active\" for command \"set_heartbeat_check_active\": missing"},
      {"set_heartbeat_check_active",
       {{"active", "yes"}, {"reason", "x"}},
       false,
       nullptr,
       "invalid args \"active\" for command \"set_heartbeat_check_active\": expected a boolean"},
      {"set_heartbeat_check_active", {{"active", true}}, false, nullptr, "\"reason\""},
      {"set_heartbeat_check_active",
       {{"active", true}, {"reason", 5}},
       false,
       nullptr,
       "expected a string"},
      {"get_zip_update", {{"url", "http://x/p.zip"}, {"sha256", "ab"}}, true, true, ""},
      {"get_zip_update",
       {{"sha256", "ab"}},
       false,
       nullptr,
       "invalid args \"url\" for command \"get_zip_update\": missing"},
      {"get_zip_update",
       {{"url", "http://x"}, {"sha256", nullptr}},
       false,
       nullptr,
       "invalid args \"sha256\" for command \"get_zip_update\""},
      {"get_zip_update", Json::array(), false, nullptr, "expected a JSON object"},
      {"reboot_machine", Json::object(), false, nullptr, "command \"reboot_machine\" not found"},
  };
  for (const Case& c : cases) {
    Fixture f;
    Result<Json> result = f.invoke(c.command, c.args);
    SCOPED_TRACE(c.command + " " + c.args.dump());
    ASSERT_EQ(bool(result), c.ok) << result.error;
    if (c.ok) {
      EXPECT_EQ(*result, c.value);
    } else {
      EXPECT_NE(result.error.find(c.message), std::string::npos) << result.error;
      EXPECT_TRUE(f.installs.empty());
      EXPECT_TRUE(f.state.check_active.load());
    }
  }
}

TEST(Commands, HeartbeatStatesFollowTheCommands) {
  Fixture f;
  f.clock = 5000;
  ASSERT_TRUE(f.invoke("heartbeat"));
  EXPECT_EQ(f.state.last_heartbeat.load(), 5000);

  // Switching off keeps the time; a heartbeat still updates it but the flag stays off.
  f.clock = 6000;
  ASSERT_TRUE(f.invoke("set_heartbeat_check_active", {{"active", false}, {"reason", ""}}));
  EXPECT_FALSE(f.state.check_active.load());
  EXPECT_EQ(f.state.last_heartbeat.load(), 5000);
  f.clock = 6001;
  ASSERT_TRUE(f.invoke("heartbeat"));
  EXPECT_EQ(f.state.last_heartbeat.load(), 6001);
  EXPECT_FALSE(f.state.check_active.load());

  // Switching on after a long pause counts as a heartbeat.
  f.clock = 9999;
  ASSERT_TRUE(f.invoke("set_heartbeat_check_active", {{"active", true}, {"reason", "shown"}}));
  EXPECT_TRUE(f.state.check_active.load());
  EXPECT_EQ(f.state.last_heartbeat.load(), 9999);
}

TEST(Commands, SwitchingTheCheckOnWritesTheTimeBeforeTheFlag) {
  // What a watchdog check would see at the moment the time is read: the check
  // still off, never on with the heartbeat from before.
  Fixture f;
  f.state.check_active.exchange(false);
  f.state.last_heartbeat.exchange(100);
  std::vector<bool> active_when_read;
  CommandDeps deps;
  deps.heartbeat = &f.state;
  deps.now = [&] {
    active_when_read.push_back(f.state.check_active.load());
    return std::int64_t{9000};
  };
  f.table = make_command_table(deps);
  ASSERT_TRUE(f.invoke("set_heartbeat_check_active", {{"active", true}, {"reason", "shown"}}));
  EXPECT_EQ(active_when_read, std::vector<bool>{false});
  EXPECT_TRUE(f.state.check_active.load());
  EXPECT_EQ(f.state.last_heartbeat.load(), 9000);
}

TEST(Commands, OtherCommandsAnswerWhileDownloadsHangOnASilentServer) {
  using namespace std::chrono_literals;
  testing::SilentServer silent;
  testing::TempPackageStore data;
  std::mutex boxes_mutex;
  std::vector<std::string> boxes;
  std::vector<std::promise<Result<Json>>> answers(3);  // more than the runtime has workers
  std::vector<std::future<Result<Json>>> pending;
  Fixture f;  // after what its runtime's work refers to, so that work ends first
  CommandDeps deps;
  deps.heartbeat = &f.state;
  deps.protocol_version = 2;
  deps.install_package = [&](const std::string& url, const std::string& sha256) {
    PackageServices services;
    services.send = [](const HttpRequest& request) {
      HttpRequest shortened = request;
      shortened.stall_limit = 500ms;
      shortened.total_timeout = 20s;  // only so a broken limit fails instead of hanging
      return http_send(shortened);
    };
    services.message_box = [&](const MessageBoxSpec& box) {
      std::lock_guard lock(boxes_mutex);
      boxes.push_back(box.text);
    };
    return install_package(url, sha256, data.store(), Settings{}, services);
  };
  f.table = make_command_table(deps);

  const std::string url = "http://127.0.0.1:" + std::to_string(silent.port) + "/p.zip";
  LogCapture captured;
  for (auto& answer : answers) {
    pending.push_back(answer.get_future());
    shell::dispatch_bridge_message(f.app, f.table, "main",
                                   {{"kind", "invoke"},
                                    {"command", "get_zip_update"},
                                    {"args", {{"url", url}, {"sha256", "00"}}}},
                                   [&answer](Result<Json> result) { answer.set_value(result); });
  }

  const auto asked = std::chrono::steady_clock::now();
  Result<Json> heartbeat = f.invoke("heartbeat");
  Result<Json> version = f.invoke("get_protocol_version");
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 200ms);
  ASSERT_TRUE(heartbeat && version);
  EXPECT_EQ(*version, 2);
  EXPECT_EQ(pending[0].wait_for(0s), std::future_status::timeout) << "the download was not stuck";

  // The stuck downloads give up on their own, each with a clear reason.
  for (auto& answer : pending) {
    ASSERT_EQ(answer.wait_for(20s), std::future_status::ready);
    Result<Json> installed = answer.get();
    ASSERT_TRUE(installed) << installed.error;
    EXPECT_EQ(*installed, false);
  }

  EXPECT_EQ(boxes, std::vector<std::string>(3, "Error: no data received for 500 ms"));
  EXPECT_FALSE(std::filesystem::exists(data.package()));
}

TEST(Commands, SetHeartbeatCheckLogsTheReasonVerbatim) {
  Fixture f;
  LogCapture captured;
  f.invoke("set_heartbeat_check_active", {{"active", false}, {"reason", ""}});
  f.invoke("set_heartbeat_check_active", {{"active", true}, {"reason", "Loading screen hidden"}});
  EXPECT_EQ(captured.out(),
            "[HEARTBEAT] Heartbeat check deactivated by UI. Reason: \n"
            "[HEARTBEAT] Heartbeat check activated by UI. Reason: Loading screen hidden\n");
}

TEST(Commands, AReasonFromThePageIsOneEscapedLineOfLimitedLength) {
  struct Case {
    std::string reason;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"shown\r\n[MAIN] Update installed, restarting application...",
       "shown\\x0d\\x0a[MAIN] Update installed, restarting application..."},
      {"a\nb\\x0a\x1b[2J\u2028", "a\\x0ab\\\\x0a\\x1b[2J\\u{2028}"},
      {"invalid \xff UTF-8", "invalid \xef\xbf\xbd UTF-8"},
      {"\xF0\x9F\x98\x80 emoji and <b>HTML</b>", "\xF0\x9F\x98\x80 emoji and <b>HTML</b>"},
      {std::string(kLoggedReasonLength, 'r') + std::string(1500, 's'),
       std::string(kLoggedReasonLength, 'r') + "... (1500 more bytes)"},
  };
  for (const Case& c : cases) {
    Fixture f;
    LogCapture captured;
    ASSERT_TRUE(f.invoke("set_heartbeat_check_active", {{"active", false}, {"reason", c.reason}}));
    EXPECT_EQ(captured.out(),
              "[HEARTBEAT] Heartbeat check deactivated by UI. Reason: " + c.logged + "\n");
  }
}

TEST(Commands, ZipUpdateEmitsTheOutcomeBeforeAnswering) {
  for (bool outcome : {true, false}) {
    Fixture f;
    f.install_result = outcome;
    Result<Json> result =
        f.invoke("get_zip_update", {{"url", "http://127.0.0.1:1/p.zip"}, {"sha256", "00"}});
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, outcome);
    ASSERT_EQ(f.installs.size(), 1u);
    EXPECT_EQ(f.installs[0].first, "http://127.0.0.1:1/p.zip");
    ASSERT_EQ(f.app.events.size(), 1u);
    EXPECT_EQ(f.app.events[0].first, "update:completed");
    EXPECT_EQ(f.app.events[0].second, outcome);
  }
}

TEST(Commands, SecondInstanceLineAndPayload) {
  std::vector<std::string> args = {"/opt/talvane", "--flag", "say \"hi\"\\"};
  EXPECT_EQ(second_instance_log_line("talvane", args, "/home/kiosk"),
            R"(talvane, ["/opt/talvane", "--flag", "say \"hi\"\\"], /home/kiosk)");
  EXPECT_EQ(single_instance_payload(args, "/home/kiosk"),
            (Json{{"args", args}, {"cwd", "/home/kiosk"}}));
  EXPECT_EQ(second_instance_log_line("talvane", {}, "/"), "talvane, [], /");
}

TEST(DeviceId, IsTheLowerCaseSha256OfTheIdentifier) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  System system;
  system.installation_id = [] { return Result<std::string>::success("abc"); };
  EXPECT_EQ(*device_id(system), sha256_hex("abc"));
  system.installation_id = [] { return Result<std::string>::failure("no machine id"); };
  EXPECT_EQ(device_id(system).error, "no machine id");

  // This machine's: stable, 64 lower-case hex digits.
  Result<std::string> id = device_id(this_system());
  ASSERT_TRUE(id) << id.error;
  EXPECT_EQ(id->size(), 64u);
  EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(*device_id(this_system()), *id);
}

TEST(ProtocolVersion, IsTheMajorNumber) {
  struct Case {
    std::string version;
    std::optional<std::int64_t> major;
  };
  for (const Case& c : std::vector<Case>{{"2.0.0", 2},
                                         {"10.1", 10},
                                         {"7", 7},
                                         {"-3.0.0", -3},
                                         {"+4.0", 4},
                                         {"9223372036854775807.0", INT64_MAX},
                                         {"9223372036854775808.0", std::nullopt},
                                         {"v2.0.0", std::nullopt},
                                         {" 2.0", std::nullopt},
                                         {"", std::nullopt},
                                         {".1", std::nullopt},
                                         {"2a.0", std::nullopt}}) {
    EXPECT_EQ(parse_protocol_version(c.version), c.major) << c.version;
  }
}

}  // namespace
}  // namespace talvane
