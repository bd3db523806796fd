/*
 * Drives watchdog_check one call at a time with a fake clock counted in seconds, a FakeApp that
 * records window operations, and deps that collect reports and sleeps instead of acting. Each test
 * places the last heartbeat some seconds in the past, then checks whether the check acted, which
 * window calls it made, what it logged and what it reported. HeartbeatState and FreezeRecovery
 * persist between checks, so one Watchdog per scenario carries the escalation from reload to
 * page-process restart to close and reopen. Other tests cover the fallbacks when a step fails and
 * the reset when heartbeats return.
 */
#include "heartbeat.hpp"
#include "log_capture.hpp"

#include <gtest/gtest.h>

#include "fake_app.hpp"

namespace talvane {
namespace {

using testing::FakeApp;

const std::string kUrl = "http://localhost:9768/index.html";
const std::string kFreezeLine =
    "[HEARTBEAT] UI freeze detected! Last heartbeat was 25 seconds ago. Triggering reload...\n";
const std::string kRestartLine =
    "[HEARTBEAT] Still no heartbeat after the reload. Restarting the page process...\n";
const std::string kReopenLine =
    "[HEARTBEAT] Still no heartbeat after restarting the page process. Reopening the window...\n";
// The close-and-reopen step: read the home URL, end the page process, close the window, then open
// it again on that URL.
const std::vector<std::string> kReopenCalls = {"home main", "terminate main", "close main",
                                               "create main " + kUrl};

struct Watchdog {
  FakeApp app;
  HeartbeatState state;
  FreezeRecovery recovery;
  WatchdogTimings timings;  // the real ones: 10 s, 21 s, 1 s
  // Large enough that every heartbeat the tests place up to 3600 s in the past stays positive.
  std::int64_t clock = 100'000;
  std::vector<std::string> reports;
  std::vector<std::chrono::milliseconds> sleeps;
  // The check reads the clock from the fixture and hands it messages. Sleeps are only recorded, so
  // no test waits in real time.
  WatchdogDeps deps;

  Watchdog() {
    deps.now = [this] { return clock; };
    deps.sleep = [this](std::chrono::milliseconds d) { sleeps.push_back(d); };
    deps.report = [this](const std::string& m) { reports.push_back(m); };
  }
  bool check() { return watchdog_check(app, state, recovery, timings, deps); }

  // One check: its calls and its log, each starting afresh.
  struct Outcome {
    bool acted;
    std::vector<std::string> calls;
    std::string log;
  };
  // Clears calls first so each Outcome holds only this check's calls; the log is captured only
  // while the check runs.
  Outcome step() {
    app.calls.clear();
    LogCapture captured;
    bool acted = check();
    return {acted, app.calls, captured.out()};
  }
};

TEST(Watchdog, ActsFromTwentyOneSecondsOn) {
  struct Case {
    std::int64_t elapsed;
    bool acts;
  };
  // Each case gets a fresh Watchdog, so no escalation state carries over. 20 s is the last quiet
  // value and 21 s the first that acts.
  for (Case c :
       {Case{0, false}, Case{20, false}, Case{21, true}, Case{3600, true}, Case{-50, false}}) {
    Watchdog w;
    w.state.last_heartbeat = w.clock - c.elapsed;  // negative: the clock was set back
    EXPECT_EQ(w.check(), c.acts) << c.elapsed;
    EXPECT_EQ(w.reports.size(), c.acts ? 1u : 0u);
    if (c.acts) {
      EXPECT_EQ(w.reports[0], "[HEARTBEAT] Reload due to UI not responding");
      EXPECT_EQ(w.app.calls, std::vector<std::string>{"reload main"});
    } else {
      EXPECT_TRUE(w.app.calls.empty());
    }
    // A reload leaves the heartbeat alone, so the next check can tell whether one came.
    EXPECT_EQ(w.state.last_heartbeat.load(), w.clock - c.elapsed);
  }
}

TEST(Watchdog, LogsTheFreeze) {
  Watchdog w;
  w.state.last_heartbeat = w.clock - 25;
  // The number logged is clock minus last heartbeat, here 25.
  EXPECT_EQ(w.step().log, kFreezeLine);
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
  // Elapsed is now -3600, then 20, then 21 after the two moves below; only the last acts, as for a
  // clock running forward.
  w.clock -= 3600;
  EXPECT_FALSE(w.check());
  w.clock += 3600 + 20;
  EXPECT_FALSE(w.check());
  w.clock += 1;
  EXPECT_TRUE(w.check());
}

// Checks ten seconds apart with no heartbeat at all: reload, at the next check
// restart the page process, a threshold later reopen, a threshold later start over.
TEST(Watchdog, EscalatesWhileNoHeartbeatComes) {
  Watchdog w;
  w.state.last_heartbeat = w.clock - 25;
  const std::vector<std::string> reload = {"reload main"};
  const std::vector<std::string> restart = {"terminate main", "reload main"};
  // With the heartbeat 25 s old at time t: reload at t, and restart at t+10 although only 10 s
  // passed since the reload. Nothing happens at t+20 or t+30. Reopen comes at t+40, 30 s after the
  // restart. Nothing happens at t+50 or t+60. At t+70 the cycle starts again with a reload that
  // logs 25+70 = 95 s.
  const std::vector<Watchdog::Outcome> expected = {
      {true, reload, kFreezeLine},
      {true, restart, kRestartLine},
      {false, {}, ""},
      {false, {}, ""},
      {true, kReopenCalls, kReopenLine},
      {false, {}, ""},
      {false, {}, ""},
      {true, reload,
       "[HEARTBEAT] UI freeze detected! Last heartbeat was 95 seconds ago. Triggering "
       "reload...\n"},
      {true, restart, kRestartLine},
  };
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    Watchdog::Outcome got = w.step();
    EXPECT_EQ(got.acted, expected[i].acted);
    EXPECT_EQ(got.calls, expected[i].calls);
    EXPECT_EQ(got.log, expected[i].log);
    w.clock += 10;
  }
  // One freeze, one report, however long it lasts.
  EXPECT_EQ(w.reports, std::vector<std::string>{kFreezeReport});
  // Only the one reopen paused, for the 1 s timing.
  EXPECT_EQ(w.sleeps, std::vector<std::chrono::milliseconds>{std::chrono::seconds(1)});
}

TEST(Watchdog, RestartsAProcessThatIsNotRespondingAtOnce) {
  Watchdog w;
  // An unresponsive page process skips the plain reload: the first action is terminate then
  // reload, with an extra log line.
  w.app.responsive = false;
  w.state.last_heartbeat = w.clock - 25;
  Watchdog::Outcome first = w.step();
  EXPECT_EQ(first.calls, (std::vector<std::string>{"terminate main", "reload main"}));
  EXPECT_EQ(first.log, kFreezeLine +
                           "[HEARTBEAT] The page process of window \"main\" is not responding. "
                           "Restarting it...\n");
  // The fresh process gets the whole threshold.
  w.clock += 20;
  EXPECT_FALSE(w.step().acted);
  w.clock += 1;
  // 21 s after the restart comes the reopen, not a second restart.
  EXPECT_EQ(w.step().calls, kReopenCalls);
}

// A heartbeat after any step ends the freeze: the next one is reported again
// and met with a plain reload first.
TEST(Watchdog, AHeartbeatEndsTheFreeze) {
  // After 1, 2 or 3 steps spaced 30 s apart (reload, restart, reopen), a heartbeat must end the
  // freeze the same way.
  for (int steps : {1, 2, 3}) {
    SCOPED_TRACE(steps);
    Watchdog w;
    w.state.last_heartbeat = w.clock - 25;
    for (int i = 0; i < steps; ++i) {
      EXPECT_TRUE(w.step().acted);
      w.clock += 30;
    }
    w.state.last_heartbeat = w.clock - 3;  // the recovered page beats
    Watchdog::Outcome quiet = w.step();
    EXPECT_FALSE(quiet.acted);
    EXPECT_EQ(quiet.log, "[HEARTBEAT] Heartbeats are back; the page has recovered.\n");
    // The recovery is logged but not reported.
    EXPECT_EQ(w.reports.size(), 1u);

    w.clock += 22;  // and freezes again
    Watchdog::Outcome again = w.step();
    // The beat was 3 s old, so 22 s later it is 25 s old. The new freeze begins at the reload
    // step, not where the old one stopped.
    EXPECT_EQ(again.calls, std::vector<std::string>{"reload main"});
    EXPECT_EQ(w.reports.size(), 2u);
  }
}

TEST(Watchdog, AHeartbeatInTheSecondOfTheReloadCounts) {
  Watchdog w;
  w.state.last_heartbeat = w.clock - 25;
  w.step();
  // A heartbeat stamped with the same second as the reload counts as after it, so the check ten
  // seconds later stays quiet.
  w.state.last_heartbeat = w.clock;
  w.clock += 10;
  EXPECT_FALSE(w.step().acted);
}

TEST(Watchdog, FailedStepsFallBackToCloseAndReopen) {
  struct Case {
    const char* name;
    bool responsive, refuse_reload, refuse_terminate, refuse_home, refuse_close, refuse_create;
    std::vector<std::string> calls;
    std::string log;
  };
  const std::string unresponsive =
      "[HEARTBEAT] The page process of window \"main\" is not responding. Restarting it...\n";
  const std::string reload_refused = "[HEARTBEAT] Failed to reload window via JS: reload refused\n";
  const std::vector<std::string> reload_then_reopen = {"reload main", "home main", "terminate main",
                                                       "close main", "create main " + kUrl};
  // Fields follow Case: responsive, then refuse flags for reload, terminate, home, close and
  // create. A refused reload or restart falls through to the reopen sequence. A missing home URL
  // or a refused close still ends the process but never reaches create, and a refused create is
  // only logged.
  const std::vector<Case> cases = {
      {"reload refused", true, true, false, false, false, false, reload_then_reopen,
       reload_refused},
      {"home unknown",
       true,
       true,
       false,
       true,
       false,
       false,
       {"reload main", "home main", "terminate main", "close main"},
       reload_refused + "[HEARTBEAT] Could not get window URL to reopen.\n"},
      {"close refused",
       true,
       true,
       false,
       false,
       true,
       false,
       {"reload main", "home main", "terminate main", "close main"},
       reload_refused + "[HEARTBEAT] Failed to close window: close refused\n"},
      {"reopen refused", true, true, false, false, false, true, reload_then_reopen,
       reload_refused + "[HEARTBEAT] Failed to reopen window: create refused\n"},
      {"restart refused",
       false,
       false,
       true,
       false,
       false,
       false,
       {"terminate main", "home main", "terminate main", "close main", "create main " + kUrl},
       unresponsive + "[HEARTBEAT] Failed to restart the page process: terminate refused\n"},
      {"reload after the restart refused",
       false,
       true,
       false,
       false,
       false,
       false,
       {"terminate main", "reload main", "home main", "terminate main", "close main",
        "create main " + kUrl},
       unresponsive + reload_refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Watchdog w;
    w.app.responsive = c.responsive;
    w.app.refuse_reload = c.refuse_reload;
    w.app.refuse_terminate = c.refuse_terminate;
    w.app.refuse_home = c.refuse_home;
    w.app.refuse_close = c.refuse_close;
    w.app.refuse_create = c.refuse_create;
    w.state.last_heartbeat = w.clock - 25;
    Watchdog::Outcome got = w.step();
    EXPECT_TRUE(got.acted);
    EXPECT_EQ(got.calls, c.calls);
    EXPECT_EQ(got.log, kFreezeLine + c.log);
    // The pause comes between closing and reopening, only after a close.
    EXPECT_EQ(w.sleeps.size(), c.refuse_close ? 0u : 1u);
    // After a reopen the window gets the whole threshold; the freeze is reported once.
    w.clock += 20;
    EXPECT_FALSE(w.step().acted);
    w.clock += 1;
    EXPECT_TRUE(w.step().acted);
    EXPECT_EQ(w.reports.size(), 1u);
  }
}

}  // namespace
}  // namespace talvane
