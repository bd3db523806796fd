#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "support/crash_envelope.hpp"

namespace talvane {
namespace {

using json = nlohmann::json;
using std::chrono::system_clock;
using namespace std::chrono_literals;

const system_clock::time_point kDecember15 = system_clock::time_point(1765767000s);
const std::string kId = "0123456789abcdef0123456789abcdef";

CrashEventCommon common(CrashLevel level, std::string user_id = "device-1") {
  return {kId, level, kDecember15 + 250ms, "talvane@2.0.0", std::move(user_id)};
}

struct Envelope {
  json header;
  json item;
  std::string payload;
};

Envelope split_envelope(const std::string& text) {
  const auto first = text.find('\n');
  const auto second = text.find('\n', first + 1);
  return {json::parse(text.substr(0, first)),
          json::parse(text.substr(first + 1, second - first - 1)), text.substr(second + 1)};
}

TEST(CrashEnvelope, TimesAreUtcWithMilliseconds) {
  const std::pair<system_clock::time_point, std::string> cases[] = {
      {system_clock::time_point(), "1970-01-01T00:00:00.000Z"},
      {kDecember15, "2025-12-15T02:50:00.000Z"},
      {kDecember15 + 1999ms, "2025-12-15T02:50:01.999Z"},
      {system_clock::time_point(951782400s), "2000-02-29T00:00:00.000Z"},
  };
  for (const auto& [time, text] : cases) EXPECT_EQ(rfc3339_utc(time), text);
}

TEST(CrashEnvelope, EventIdsAreVersionFourUuids) {
  std::array<unsigned char, 16> zeros{}, ones{};
  ones.fill(0xff);
  EXPECT_EQ(crash_event_id(zeros), "00000000000040008000000000000000");
  EXPECT_EQ(crash_event_id(ones), "ffffffffffff4fffbfffffffffffffff");
}

TEST(CrashEnvelope, EveryEventCarriesItsIdTimeLevelReleaseAndUser) {
  const std::pair<CrashLevel, std::string> levels[] = {{CrashLevel::debug, "debug"},
                                                       {CrashLevel::info, "info"},
                                                       {CrashLevel::warning, "warning"},
                                                       {CrashLevel::error, "error"},
                                                       {CrashLevel::fatal, "fatal"}};
  for (const auto& [level, name] : levels) {
    const json event = crash_message_event(common(level), "hello");
    EXPECT_EQ(event["event_id"], kId);
    EXPECT_EQ(event["timestamp"], "2025-12-15T02:50:00.250Z");
    EXPECT_EQ(event["platform"], "native");
    EXPECT_EQ(event["level"], name);
    EXPECT_EQ(event["release"], "talvane@2.0.0");
    EXPECT_EQ(event["user"], json({{"id", "device-1"}}));
    EXPECT_EQ(event["sdk"]["name"], "talvane.native");
    EXPECT_EQ(event["message"], json({{"formatted", "hello"}}));
  }
  EXPECT_FALSE(crash_message_event(common(CrashLevel::info, ""), "hello").contains("user"));
}

TEST(CrashEnvelope, ErrorChainIsSentInnermostCauseFirst) {
  const json event = crash_error_chain_event(common(CrashLevel::error),
                                             {{"UpdateError", "the update check failed"},
                                              {"HttpError", "connection refused"},
                                              {"", "socket closed"}});
  const json expected =
      json::array({{{"type", "Error"}, {"value", "socket closed"}},
                   {{"type", "HttpError"}, {"value", "connection refused"}},
                   {{"type", "UpdateError"}, {"value", "the update check failed"}}});
  EXPECT_EQ(event["exception"]["values"], expected);
  EXPECT_EQ(event["level"], "error");
}

TEST(CrashEnvelope, UncaughtExceptionIsUnhandledFromTerminate) {
  const json event = crash_uncaught_exception_event(common(CrashLevel::fatal),
                                                    {"std::runtime_error", "worker failed"});
  const json expected = {{"type", "std::runtime_error"},
                         {"value", "worker failed"},
                         {"mechanism", {{"type", "terminate"}, {"handled", false}}}};
  EXPECT_EQ(event["exception"]["values"], json::array({expected}));
  EXPECT_EQ(event["level"], "fatal");
}

TEST(CrashEnvelope, EnvelopeIsHeaderItemAndEventWithItsByteLength) {
  // "é" is two bytes, and a stray byte that is not UTF-8 becomes U+FFFD (three bytes).
  const json event = crash_message_event(common(CrashLevel::info), "caf\xc3\xa9 \xff");
  const std::string text = crash_envelope(event, kDecember15 + 5s);
  ASSERT_TRUE(text.ends_with("\n"));
  const Envelope envelope = split_envelope(text);
  EXPECT_EQ(envelope.header, json({{"event_id", kId}, {"sent_at", "2025-12-15T02:50:05.000Z"}}));
  EXPECT_EQ(envelope.item, json({{"type", "event"}, {"length", envelope.payload.size() - 1}}));
  const json sent = json::parse(envelope.payload);
  EXPECT_EQ(sent["message"]["formatted"], "caf\xc3\xa9 \xef\xbf\xbd");
  EXPECT_EQ(sent["event_id"], kId);
}

TEST(CrashEnvelope, SignalRecordBecomesAFatalEvent) {
  struct Case {
    std::string name;
    std::string record;
    std::string release, user, timestamp, type, value;
    int number;
  };
  const std::string fallback_time = "2025-12-15T02:50:00.000Z";
  const Case cases[] = {
      {"full record",
       "signal=11\ntime=1700000000\npid=4242\nthread=4243\naddress=0x0000000000000010\n"
       "release=talvane@1.9.0\nuser=device-7\n",
       "talvane@1.9.0", "device-7", "2023-11-14T22:13:20.000Z", "SIGSEGV",
       "Segmentation fault at address 0x0000000000000010", SIGSEGV},
      {"abort without address or release", "signal=6\ntime=1700000000\nuser=\n", "fallback@1", "",
       "2023-11-14T22:13:20.000Z", "SIGABRT", "Aborted", SIGABRT},
      {"empty release wins", "signal=7\nrelease=\n", "", "", fallback_time, "SIGBUS", "Bus error",
       SIGBUS},
      {"unusable time", "signal=4\ntime=soon\n", "fallback@1", "", fallback_time, "SIGILL",
       "Illegal instruction", SIGILL},
      {"too large a time", "signal=8\ntime=999999999999\n", "fallback@1", "", fallback_time,
       "SIGFPE", "Floating-point exception", SIGFPE},
      {"unknown signal", "signal=99", "fallback@1", "", fallback_time, "signal", "Fatal signal",
       99},
  };
  for (const Case& c : cases) {
    const std::optional<json> event =
        crash_signal_record_event(c.record, kId, "fallback@1", kDecember15);
    ASSERT_TRUE(event) << c.name;
    EXPECT_EQ((*event)["event_id"], kId) << c.name;
    EXPECT_EQ((*event)["level"], "fatal") << c.name;
    EXPECT_EQ((*event)["release"], c.release) << c.name;
    EXPECT_EQ((*event)["timestamp"], c.timestamp) << c.name;
    if (c.user.empty()) {
      EXPECT_FALSE(event->contains("user")) << c.name;
    } else {
      EXPECT_EQ((*event)["user"]["id"], c.user) << c.name;
    }
    const json& exception = (*event)["exception"]["values"][0];
    EXPECT_EQ(exception["type"], c.type) << c.name;
    EXPECT_EQ(exception["value"], c.value) << c.name;
    EXPECT_EQ(exception["mechanism"]["type"], "signalhandler") << c.name;
    EXPECT_EQ(exception["mechanism"]["handled"], false) << c.name;
    EXPECT_EQ(exception["mechanism"]["meta"]["signal"]["number"], c.number) << c.name;
    EXPECT_EQ(exception["mechanism"]["meta"]["signal"]["name"], c.type) << c.name;
  }
  const std::optional<json> full = crash_signal_record_event("signal=11\npid=4242\nthread=4243\n",
                                                             kId, "fallback@1", kDecember15);
  ASSERT_TRUE(full);
  EXPECT_EQ((*full)["extra"], json({{"pid", "4242"}, {"thread_id", "4243"}}));
}

TEST(CrashEnvelope, SignalRecordWithoutAUsableSignalIsRefused) {
  const std::string records[] = {
      "", "time=1\n", "signal=\n", "signal=eleven\n", "signal=-11\n", "signal=1100\n", "garbage"};
  for (const std::string& record : records) {
    EXPECT_FALSE(crash_signal_record_event(record, kId, "r", kDecember15)) << record;
  }
}

TEST(CrashEnvelope, StoredEventIsTakenOnlyAsAnObjectWithAnId) {
  const json event = crash_message_event(common(CrashLevel::fatal), "kept");
  const std::optional<json> stored = parse_stored_crash_event(crash_event_text(event));
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, event);

  const std::string refused[] = {
      "", "{", "[]", "\"text\"", "{\"level\":\"fatal\"}", "{\"event_id\":\"1\"} trailing"};
  for (const std::string& text : refused) EXPECT_FALSE(parse_stored_crash_event(text)) << text;
}

}  // namespace
}  // namespace talvane
