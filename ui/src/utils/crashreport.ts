import * as Sentry from "@sentry/svelte";
import type { Breadcrumb, ErrorEvent } from "@sentry/svelte";
// Replay's compression worker as a file of the page: the Content Security
// Policy allows workers from the page's own origin only (not blob: URLs).
import replayWorkerUrl from "@sentry/replay/worker-bundler?url";
import { host } from "./host";
import { settings } from "./settings";

const HEARTBEAT_IPC_URL = "ipc://localhost/heartbeat";

/** Drops the once-a-second heartbeat invocations from the breadcrumbs. */
export function filterBreadcrumb(breadcrumb: Breadcrumb): Breadcrumb | null {
  if (
    breadcrumb.category === "fetch" &&
    breadcrumb.data?.["url"] === HEARTBEAT_IPC_URL
  )
    return null;
  return breadcrumb;
}

function escapeRegExp(text: string): string {
  return text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
}

export function tracePropagationTargets(
  managementBaseUrl: string,
): (string | RegExp)[] {
  const targets: (string | RegExp)[] = ["localhost"];
  if (managementBaseUrl)
    targets.push(new RegExp(`^${escapeRegExp(managementBaseUrl)}`));
  return targets;
}

let replayRequested = false;

/**
 * Session replay is loaded with the first error reported, not at start: the
 * display never needs it otherwise. From then on it records, and the next
 * error's report carries the replay.
 */
export function loadReplayOnError(event: ErrorEvent): ErrorEvent {
  if (!replayRequested && event.exception) {
    replayRequested = true;
    import("@sentry/replay")
      .then(({ replayIntegration }) =>
        Sentry.addIntegration(
          replayIntegration({ workerUrl: replayWorkerUrl }),
        ),
      )
      .catch((error: unknown) =>
        console.warn("[INIT] Session replay could not be loaded:", error),
      );
  }
  return event;
}

/** Starts crash reporting; without the host the DSN is empty, which turns it off. */
export function startCrashReporting(): void {
  const hostPresent = host.present();
  Sentry.init({
    dsn: hostPresent ? settings.sentryDsn : "",
    integrations: [
      Sentry.browserTracingIntegration(),
      Sentry.consoleLoggingIntegration(),
    ],
    tracesSampleRate: 1.0,
    tracePropagationTargets: tracePropagationTargets(
      settings.managementBaseUrl,
    ),
    replaysSessionSampleRate: 0.0,
    replaysOnErrorSampleRate: 1.0,
    beforeBreadcrumb: filterBreadcrumb,
    beforeSend: loadReplayOnError,
  });
  Sentry.setTag("host_bridge_present", hostPresent);
}

export function setCrashReportUser(deviceId: string): void {
  Sentry.setUser({ id: deviceId, ip_address: "{{ auto }}" });
}

export function reportError(
  error: unknown,
  extra?: Record<string, unknown>,
): void {
  Sentry.captureException(error, extra ? { extra } : undefined);
}
