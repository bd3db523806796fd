/*
 * Watches the heartbeat time the page keeps fresh in HeartbeatState and, when it goes stale,
 * escalates recovery over every window. The steps are a reload, then a page-process restart with a
 * reload, then closing and reopening each window, then a reload again. watchdog_check carries this
 * escalation between calls in a FreezeRecovery and clears it as soon as last_heartbeat differs
 * from the value it saw when it last acted. run_watchdog owns that record and alternates a sleep
 * with a check. WatchdogDeps lets the clock, the sleep and the crash report be replaced.
 */
#include "heartbeat.hpp"

#include <algorithm>
#include <thread>

#include "support/log.hpp"

namespace talvane {

std::int64_t unix_now() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return seconds < 0 ? 0 : seconds;
}

namespace {

// An empty deps.sleep falls back to a real wait of the whole duration on the calling thread.
void sleep_for(const WatchdogDeps& deps, std::chrono::milliseconds duration) {
  if (deps.sleep)
    deps.sleep(duration);
  else
    std::this_thread::sleep_for(duration);
}

// The wording of this line stays as it was: log readers match on it.
void log_failed_reload(const Status& reload) {
  log_line("[HEARTBEAT] Failed to reload window via JS: " + reload.error);
}

void reopen_window(shell::App& app, const std::string& label, const WatchdogTimings& timings,
                   const WatchdogDeps& deps) {
  // Its home, not what it shows: that may be an error page.
  Result<std::string> address = app.home_url(label);
  // A stuck page process would outlive its closed window, spinning.
  app.terminate_web_process(label);
  Status closed = app.close(label);
  // When the close fails, nothing is paused for or reopened; the window is left as the close left
  // it.
  if (!closed) {
    log_line("[HEARTBEAT] Failed to close window: " + closed.error);
    return;
  }
  // The pause comes before the address check, so it is spent even when no address was read.
  sleep_for(deps, timings.reopen_pause);
  if (!address) {
    log_line("[HEARTBEAT] Could not get window URL to reopen.");
    return;
  }
  Status reopened = app.create_window(label, *address);
  if (!reopened) log_line("[HEARTBEAT] Failed to reopen window: " + reopened.error);
}

// Each step answers how far it had to go.
RecoveryStep restart_page_process(shell::App& app, const std::string& label,
                                  const WatchdogTimings& timings, const WatchdogDeps& deps) {
  // When the process cannot be terminated, no reload is tried; the window is closed and recreated,
  // and the caller is told it went as far as reopened.
  Status terminated = app.terminate_web_process(label);
  if (!terminated) {
    log_line("[HEARTBEAT] Failed to restart the page process: " + terminated.error);
    reopen_window(app, label, timings, deps);
    return RecoveryStep::reopened;
  }
  Status reload = app.reload(label);
  if (reload) return RecoveryStep::restarted;
  log_failed_reload(reload);
  reopen_window(app, label, timings, deps);
  return RecoveryStep::reopened;
}

RecoveryStep reload_window(shell::App& app, const std::string& label,
                           const WatchdogTimings& timings, const WatchdogDeps& deps) {
  // A process WebKit already knows to be stuck would never run the reload.
  if (!app.is_responsive(label)) {
    log_line("[HEARTBEAT] The page process of window \"" + label +
             "\" is not responding. Restarting it...");
    // The answer is restarted or reopened, so the caller's std::max records the restart even
    // though only a reload was asked for.
    return restart_page_process(app, label, timings, deps);
  }
  Status reload = app.reload(label);
  if (reload) return RecoveryStep::reloaded;
  log_failed_reload(reload);
  reopen_window(app, label, timings, deps);
  return RecoveryStep::reopened;
}

}  // namespace

bool watchdog_check(shell::App& app, HeartbeatState& state, FreezeRecovery& recovery,
                    const WatchdogTimings& timings, const WatchdogDeps& deps) {
  // With the check off, nothing runs and the recovery record keeps its state for when it is turned
  // back on.
  if (!state.check_active.load()) return false;
  std::int64_t now = deps.now();
  std::int64_t last = state.last_heartbeat.load();
  bool recovering = recovery.last_step != RecoveryStep::none || recovery.reported;
  // For example, if the record holds heartbeat_seen 100 and a heartbeat has since stored 135, the
  // freeze is over. The reset sends this check to the none case, where a fresh heartbeat returns
  // false.
  if (recovering && last != recovery.heartbeat_seen) {
    log_line("[HEARTBEAT] Heartbeats are back; the page has recovered.");
    recovery = FreezeRecovery{};
  }

  bool given_a_threshold = now - recovery.step_time >= timings.threshold_seconds;
  RecoveryStep taken = RecoveryStep::none;
  switch (recovery.last_step) {
    case RecoveryStep::restarted:
      if (!given_a_threshold) return false;
      log_line(
          "[HEARTBEAT] Still no heartbeat after restarting the page process. Reopening the "
          "window...");
      for (const std::string& label : app.window_labels()) reopen_window(app, label, timings, deps);
      taken = RecoveryStep::reopened;
      break;
    // There is no threshold wait here, so the restart follows one interval (10 s by default) after
    // the reload.
    case RecoveryStep::reloaded:
      log_line("[HEARTBEAT] Still no heartbeat after the reload. Restarting the page process...");
      taken = RecoveryStep::restarted;
      // std::max follows the enum order none < reloaded < restarted < reopened, so one window that
      // had to be reopened makes the whole round count as reopened.
      for (const std::string& label : app.window_labels())
        taken = std::max(taken, restart_page_process(app, label, timings, deps));
      break;
    // After a reopen, the full threshold must pass from the reopen; then the none case measures
    // from the last heartbeat and starts over with a reload.
    case RecoveryStep::reopened:
      if (!given_a_threshold) return false;
      [[fallthrough]];
    case RecoveryStep::none: {
      std::int64_t elapsed = now - last;
      // With the defaults (threshold 21 s, interval 10 s) and a heartbeat at 100, the checks at
      // 110 and 120 see 10 and 20 seconds and return false; the check at 130 sees 30 and acts.
      if (elapsed < timings.threshold_seconds) return false;
      if (!recovery.reported && deps.report) deps.report(kFreezeReport);
      recovery.reported = true;
      log_line("[HEARTBEAT] UI freeze detected! Last heartbeat was " + std::to_string(elapsed) +
               " seconds ago. Triggering reload...");
      taken = RecoveryStep::reloaded;
      for (const std::string& label : app.window_labels())
        taken = std::max(taken, reload_window(app, label, timings, deps));
      break;
    }
  }

  recovery.last_step = taken;
  recovery.step_time = now;
  // This stores the heartbeat value at the time of the action; any later change to last_heartbeat
  // ends the recovery at the next check.
  recovery.heartbeat_seen = last;
  return true;
}

void run_watchdog(shell::App& app, HeartbeatState& state, WatchdogTimings timings,
                  WatchdogDeps deps) {
  FreezeRecovery recovery;
  for (;;) {
    // The sleep comes first, so the first check runs one interval after the thread starts.
    sleep_for(deps, timings.interval);
    watchdog_check(app, state, recovery, timings, deps);
  }
}

}  // namespace talvane
