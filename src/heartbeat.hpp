#pragma once
// The heartbeat watchdog: recovers every window when the page stops proving that
// it is alive while the check is on.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/shell.hpp"

namespace talvane {

// Process-wide values shared by the commands and the watchdog thread. Written
// with sequentially consistent exchanges, never under a lock.
struct HeartbeatState {
  std::atomic<std::int64_t> last_heartbeat{0};  // Unix seconds
  std::atomic<bool> check_active{true};
};

// Wall-clock time in whole Unix seconds; a clock before 1970 counts as 0.
std::int64_t unix_now();

struct WatchdogTimings {
  std::chrono::milliseconds interval{10'000};
  std::int64_t threshold_seconds = 21;  // acts when elapsed >= threshold
  std::chrono::milliseconds reopen_pause{1'000};
};

struct WatchdogDeps {
  std::function<std::int64_t()> now = unix_now;
  std::function<void(std::chrono::milliseconds)> sleep;  // defaults to sleep_for
  std::function<void(const std::string&)> report;        // crash-report message, level info
};

enum class RecoveryStep { none, reloaded, restarted, reopened };

// What the watchdog remembers between checks about a freeze it is recovering
// from. A heartbeat value other than the one it saw when it acted means the
// page lives again.
struct FreezeRecovery {
  RecoveryStep last_step = RecoveryStep::none;
  std::int64_t step_time = 0;
  std::int64_t heartbeat_seen = 0;
  bool reported = false;  // once per freeze, until a heartbeat ends it
};

inline constexpr char kFreezeReport[] = "[HEARTBEAT] Reload due to UI not responding";

// One check (steps after the sleep). True when it acted. A freeze is met with a
// reload; when the next check still finds no heartbeat, the page process is
// restarted and the page reloaded; a fresh process, like a reopened window,
// gets the whole threshold before the next step: close and reopen the windows,
// then start over with a reload.
bool watchdog_check(shell::App& app, HeartbeatState& state, FreezeRecovery& recovery,
                    const WatchdogTimings& timings, const WatchdogDeps& deps);

// Sleeps and checks for ever.
[[noreturn]] void run_watchdog(shell::App& app, HeartbeatState& state, WatchdogTimings timings,
                               WatchdogDeps deps);

}  // namespace talvane
