#include "heartbeat.hpp"

#include <gtest/gtest.h>

#include "fake_app.hpp"

namespace talvane {
namespace {

using testing::FakeApp;

struct Watchdog {
  FakeApp app;
  HeartbeatState state;
  WatchdogTimings timings;  // the real ones: 10 s, 21 s, 1 s
  std::int64_t clock = 100'000;
  std::vector<std::string> reports;
  std::vector<std::chrono::milliseconds> sleeps;
  WatchdogDeps deps;

  Watchdog() {
    deps.now = [this] { return clock; };
    deps.sleep = [this](std::chrono::milliseconds d) { sleeps.push_back(d); };
    deps.report = [this](const std::string& m) { reports.push_back(m); };
  }
  bool check() { return watchdog_check(app, state, timings, deps); }
};

TEST(Watchdog, ActsFromTwentyOneSecondsOn) {
  struct Case {
    std::int64_t elapsed;
    bool acts;
  };
  for (Case c :
       {Case{0, false}, Case{20, false}, Case{21, true}, Case{3600, true}, Case{-50, false}}) {
    Watchdog w;
    w.state.last_heartbeat = w.clock - c.elapsed;  // negative: the clock was set back
    EXPECT_EQ(w.check(), c.acts) << c.elapsed;
    EXPECT_EQ(w.reports.size(), c.acts ? 1u : 0u);
    if (c.acts) {
      EXPECT_EQ(w.reports[0], "[HEARTBEAT] Reload due to UI not responding");
      EXPECT_EQ(w.app.calls, std::vector<std::string>{"eval main window.location.reload();"});
      EXPECT_EQ(w.state.last_heartbeat.load(), w.clock);
    } else {
      EXPECT_TRUE(w.app.calls.empty());
    }
  }
}

TEST(Watchdog, LogsTheFreeze) {
  Watchdog w;
  w.state.last_heartbeat = w.clock - 25;
  ::testing::internal::CaptureStdout();
  w.check();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[HEARTBEAT] UI freeze detected! Last heartbeat was 25 seconds ago. Triggering "
            "reload...\n");
}

TEST(Watchdog, DoesNothingWhileTheCheckIsOff) {
  Watchdog w;
  w.state.check_active = false;
  w.state.last_heartbeat = w.clock - 3600;
  EXPECT_FALSE(w.check());
  EXPECT_TRUE(w.app.calls.empty());
  EXPECT_TRUE(w.reports.empty());
}

TEST(Watchdog, ClockSetBackWaitsUntilItPassesTheLastHeartbeatAgain) {
  Watchdog w;
  w.state.last_heartbeat = w.clock;
  w.clock -= 3600;
  EXPECT_FALSE(w.check());
  w.clock += 3600 + 20;
  EXPECT_FALSE(w.check());
  w.clock += 1;
  EXPECT_TRUE(w.check());
}

TEST(Watchdog, RecoveryFallsBackToCloseAndReopen) {
  struct Case {
    const char* name;
    bool refuse_url, refuse_close, refuse_create;
    std::vector<std::string> calls;
    std::string log;
  };
  const std::string url = "http://localhost:9768/index.html";
  const std::string reload = "eval main window.location.reload();";
  const std::vector<Case> cases = {
      {"reload refused",
       false,
       false,
       false,
       {reload, "url main", "close main", "create main " + url},
       "[HEARTBEAT] Failed to reload window via JS: eval refused\n"},
      {"url unreadable",
       true,
       false,
       false,
       {reload, "url main", "close main"},
       "[HEARTBEAT] Failed to reload window via JS: eval refused\n"
       "[HEARTBEAT] Could not get window URL to reopen.\n"},
      {"close refused",
       false,
       true,
       false,
       {reload, "url main", "close main"},
       "[HEARTBEAT] Failed to reload window via JS: eval refused\n"
       "[HEARTBEAT] Failed to close window: close refused\n"},
      {"reopen refused",
       false,
       false,
       true,
       {reload, "url main", "close main", "create main " + url},
       "[HEARTBEAT] Failed to reload window via JS: eval refused\n"
       "[HEARTBEAT] Failed to reopen window: create refused\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Watchdog w;
    w.app.refuse_eval = true;
    w.app.refuse_url = c.refuse_url;
    w.app.refuse_close = c.refuse_close;
    w.app.refuse_create = c.refuse_create;
    w.state.last_heartbeat = w.clock - 30;
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(w.check());
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(w.app.calls, c.calls);
    EXPECT_EQ(out.substr(out.find('\n') + 1), c.log);
    // The one-second pause comes between closing and reopening, only after a close.
    EXPECT_EQ(w.sleeps.size(), c.refuse_close ? 0u : 1u);
    EXPECT_EQ(w.state.last_heartbeat.load(), w.clock);
  }
}

TEST(Watchdog, HeartbeatDuringRecoveryIsOverwrittenWithTheCheckTime) {
  Watchdog w;
  w.state.last_heartbeat = w.clock - 40;
  const std::int64_t check_time = w.clock;
  w.app.refuse_eval = true;
  w.deps.sleep = [&](std::chrono::milliseconds) {
    w.state.last_heartbeat = check_time + 5;  // a heartbeat arrives during the pause
  };
  ::testing::internal::CaptureStdout();
  w.check();
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(w.state.last_heartbeat.load(), check_time);
}

}  // namespace
}  // namespace talvane
