import type { KillSwitchView, LoadingErrorKind } from "./types";
import { setHeartbeatCheck } from "../utils/heartbeat";
import { host } from "../utils/host";
import { getProtectedSetting } from "../utils/localstorage";
import { page } from "../utils/page";
import { settings } from "../utils/settings";

export interface LoadingScreenUpdate {
  error?: LoadingErrorKind;
  text?: string;
  progress?: number;
  hidden?: boolean;
}

/** What the loading screen shows; the controller decides the rest. */
export interface LoadingScreenTarget {
  showError(kind: LoadingErrorKind, text?: string): void;
  fadeOut(): void;
  setProgress(progress: number): void;
}

/** The page's flags that the loading screen reads and opens. */
export interface LoadingFlags {
  readonly killSwitch: KillSwitchView;
  enableViewSwitching: boolean;
}

export type UpdateLoadingScreen = (options: LoadingScreenUpdate) => void;

export const AUTO_FIX_DELAY_MS = 150_000;
export const PROBE_INTERVAL_MS = 30_000;
export const PROBE_TIMEOUT_MS = 2_000;
export const AUTO_FIX_COUNT_KEY = "autoFixReloadCount";

const HEARTBEAT_CHECK_REASON: Record<LoadingErrorKind, string> = {
  exclamationmark: "loading_error_exclamationmark",
  nowifi: "loading_error_nowifi",
  unauthorizeddevice: "loading_error_unauthorizeddevice",
  tokenerror: "loading_error_token",
};

function isErrorKind(value: unknown): value is LoadingErrorKind {
  return typeof value === "string" && value in HEARTBEAT_CHECK_REASON;
}

/**
 * Makes the only way to change the loading screen `screen`: besides what it
 * shows, an error stops the host's watchdog and starts the way out of it (a
 * reload later, or once the network is back), and the end of the progress
 * opens the views (`flags`).
 */
export function createLoadingController(
  screen: LoadingScreenTarget,
  flags: LoadingFlags,
): UpdateLoadingScreen {
  const update: UpdateLoadingScreen = (options) => {
    if (Object.keys(options).length === 0) return;

    if (isErrorKind(options.error)) {
      const kind = options.error;
      screen.showError(kind, options.text);
      setHeartbeatCheck(false, HEARTBEAT_CHECK_REASON[kind]);
      if (kind === "exclamationmark")
        setTimeout(() => void autoFixReload(), AUTO_FIX_DELAY_MS);
      if (kind === "nowifi") startConnectionProbe();
      return;
    }

    if (options.hidden === true) {
      screen.fadeOut();
      return;
    }

    const progress = options.progress;
    if (typeof progress !== "number" || progress === 0) return;
    screen.setProgress(progress);

    if (progress === 90) {
      const killSwitch = getProtectedSetting<{ showAnnouncement?: unknown }>(
        "killSwitch",
      );
      if (
        killSwitch?.showAnnouncement === false &&
        flags.killSwitch !== "off"
      ) {
        update({ error: "exclamationmark" });
      } else {
        setTimeout(() => update({ progress: 100 }), 1000);
      }
    } else if (progress === 100) {
      setTimeout(() => {
        flags.enableViewSwitching = true;
        update({ hidden: true });
      }, 1000);
    }
  };
  return update;
}

/** Reloads after an unexplained error; every fourth time also clears the web view's data. */
export async function autoFixReload(): Promise<void> {
  const count = Number.parseInt(
    localStorage.getItem(AUTO_FIX_COUNT_KEY) ?? "",
    10,
  );
  if (count >= 3) {
    console.warn(
      "[AUTOFIX] Soft reload count exceeded, clearing caches and attempting hard reload.",
    );
    if (host.present()) {
      try {
        await host.clearAllBrowsingData();
      } catch (error) {
        console.error("[AUTOFIX] Clearing browsing data failed:", error);
      }
    }
    localStorage.removeItem(AUTO_FIX_COUNT_KEY);
  } else {
    console.warn("[AUTOFIX] Reloading page in hopes of fixing error now.");
    localStorage.setItem(
      AUTO_FIX_COUNT_KEY,
      String(Number.isNaN(count) ? 1 : count + 1),
    );
  }
  page.reload();
}

/** True when the probe URL answered within the time limit. */
export async function runConnectionCheck(
  url: string = settings.captivePortalUrl,
): Promise<boolean> {
  if (!url) {
    console.error(
      "[AUTOFIX] Connection check failed: VITE_CAPTIVE_PORTAL_URL is not set",
    );
    return false;
  }
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), PROBE_TIMEOUT_MS);
  try {
    await fetch(url, {
      mode: "no-cors",
      cache: "no-store",
      signal: controller.signal,
    });
    console.log("[AUTOFIX] Connection check successful");
    return true;
  } catch {
    console.warn("[AUTOFIX] Connection check failed");
    return false;
  } finally {
    clearTimeout(timer);
  }
}

function startConnectionProbe(): void {
  let done = false;
  const interval = setInterval(() => {
    void runConnectionCheck().then((online) => {
      if (!online || done) return;
      done = true;
      clearInterval(interval);
      page.reload();
    });
  }, PROBE_INTERVAL_MS);
}
