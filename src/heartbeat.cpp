#include "heartbeat.hpp"

#include <thread>

#include "support/log.hpp"

namespace talvane {

std::int64_t unix_now() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return seconds < 0 ? 0 : seconds;
}

namespace {

void sleep_for(const WatchdogDeps& deps, std::chrono::milliseconds duration) {
  if (deps.sleep)
    deps.sleep(duration);
  else
    std::this_thread::sleep_for(duration);
}

void recover_window(shell::App& app, const std::string& label, const WatchdogTimings& timings,
                    const WatchdogDeps& deps) {
  Status reload = app.eval(label, kReloadScript);
  if (reload) return;

  log_line("[HEARTBEAT] Failed to reload window via JS: " + reload.error);
  Result<std::string> address = app.url(label);
  Status closed = app.close(label);
  if (!closed) {
    log_line("[HEARTBEAT] Failed to close window: " + closed.error);
    return;
  }
  sleep_for(deps, timings.reopen_pause);
  if (!address) {
    log_line("[HEARTBEAT] Could not get window URL to reopen.");
    return;
  }
  Status reopened = app.create_window(label, *address);
  if (!reopened) log_line("[HEARTBEAT] Failed to reopen window: " + reopened.error);
}

}  // namespace

bool watchdog_check(shell::App& app, HeartbeatState& state, const WatchdogTimings& timings,
                    const WatchdogDeps& deps) {
  if (!state.check_active.load()) return false;
  std::int64_t now = deps.now();
  std::int64_t elapsed = now - state.last_heartbeat.load();
  if (elapsed < timings.threshold_seconds) return false;

  if (deps.report) deps.report(kFreezeReport);
  log_line("[HEARTBEAT] UI freeze detected! Last heartbeat was " + std::to_string(elapsed) +
           " seconds ago. Triggering reload...");
  for (const std::string& label : app.window_labels()) recover_window(app, label, timings, deps);
  state.last_heartbeat.exchange(now);
  return true;
}

void run_watchdog(shell::App& app, HeartbeatState& state, WatchdogTimings timings,
                  WatchdogDeps deps) {
  for (;;) {
    sleep_for(deps, timings.interval);
    watchdog_check(app, state, timings, deps);
  }
}

}  // namespace talvane
