import {
  signInWithCustomToken,
  signInWithEmailAndPassword,
  type Auth,
} from "firebase/auth";
import { doc, getDoc, onSnapshot, type Firestore } from "firebase/firestore";
import { fetchAndActivate, type RemoteConfig } from "firebase/remote-config";
import { RequestTimeoutError } from "./retryfetch";
import { managementFetch } from "./managementfetch";
import { checkForUpdates } from "./updatecheck";
import { enableCloudCommandListener } from "./eventHandlerSystem";
import { startContentListeners, type ContentSinks } from "./contentlisteners";
import { updateSettings, type KillSwitchTarget } from "./settingshandler";
import type { UpdateLoadingScreen } from "./loadingcontroller";
import type { LoadingErrorKind } from "./types";
import { getDeviceId, host } from "../utils/host";
import { reportError, setCrashReportUser } from "../utils/crashreport";
import type { Settings } from "../utils/settings";

export interface StartupServices {
  auth: Auth;
  db: Firestore;
  /** null skips the Remote Config fetch. */
  remoteConfig: RemoteConfig | null;
  /** A failed fetch keeps the defaults instead of failing the start-up (local stack). */
  remoteConfigOptional?: boolean;
  settings: Pick<
    Settings,
    "managementBaseUrl" | "managementKey" | "devUserEmail" | "devUserPassword"
  >;
  /** Where the start-up's results go: the page's stores. */
  sinks: StartupSinks;
}

export interface StartupSinks {
  /** The loading screen's progress and errors. */
  updateLoadingScreen: UpdateLoadingScreen;
  /** What the settings document's kill switch sets. */
  killSwitch: KillSwitchTarget;
  /** The stores that the content listeners fill. */
  content: ContentSinks;
}

export type StartupResult = "mounted" | "unauthorized" | "failed";

export class MissingCredentialsError extends Error {
  constructor() {
    super(
      "[AUTH] Authentication is impossible: the debug credentials are missing.",
    );
    this.name = "MissingCredentialsError";
  }
}

export const TOKEN_ERROR_TEXT =
  "Hiba történt a hitelesítés során. A gazdaalkalmazás nem érhető el.";

export interface ErrorScreen {
  error: LoadingErrorKind;
  text?: string;
}

// What fetch raises without an answer: Chromium, Firefox, WebKit (the Linux host's web view), Node.
const NETWORK_ERROR_TEXTS = [
  "Failed to fetch",
  "NetworkError",
  "Load failed",
  "fetch failed",
];

/** Sorts a start-up error into the loading-screen error it shows. */
export function classifyStartupError(error: unknown): ErrorScreen {
  const code = (error as { code?: unknown } | null)?.code;
  const message = error instanceof Error ? error.message : String(error);
  if (
    code === "auth/network-request-failed" ||
    error instanceof RequestTimeoutError ||
    NETWORK_ERROR_TEXTS.some((text) => message.includes(text))
  ) {
    return { error: "nowifi" };
  }
  if (error instanceof MissingCredentialsError)
    return { error: "tokenerror", text: TOKEN_ERROR_TEXT };
  return { error: "exclamationmark" };
}

function handleStartupError(
  error: unknown,
  deviceId: string,
  updateLoadingScreen: UpdateLoadingScreen,
): void {
  const screen = classifyStartupError(error);
  if (screen.error === "exclamationmark") {
    console.error("[INIT] An unknown error happened during load:", error);
    reportError(error, {
      errorCode: (error as { code?: unknown } | null)?.code,
      errorMessage: error instanceof Error ? error.message : String(error),
      hwid: deviceId,
    });
  }
  updateLoadingScreen(screen);
}

async function signInThroughManagementServer(
  services: StartupServices,
  deviceId: string,
): Promise<boolean> {
  const response = await managementFetch(
    services.settings,
    "/live/auth",
    "svelte-auth",
    deviceId,
    5,
  );
  if (response.status === 401) {
    console.error(
      "[ACTIVATION] Failed HWID check via worker with ID: " + deviceId,
    );
    services.sinks.updateLoadingScreen({
      error: "unauthorizeddevice",
      text: deviceId.slice(0, 7),
    });
    return false;
  }
  if (response.status < 200 || response.status > 299) {
    throw new Error(
      `Failed to fetch auth token: ${response.status} ${response.statusText}`,
    );
  }
  const body = (await response.json()) as { token?: unknown } | null;
  const token = body?.token;
  if (typeof token !== "string" || token === "")
    throw new Error("No auth token received from worker");
  await signInWithCustomToken(services.auth, token);
  console.log("[AUTH] fb/auth (custom token)");
  return true;
}

async function signInWithDebugCredentials(
  services: StartupServices,
): Promise<void> {
  const { devUserEmail, devUserPassword } = services.settings;
  if (!devUserEmail || !devUserPassword) {
    const error = new MissingCredentialsError();
    console.error(error.message);
    throw error;
  }
  console.warn(
    "[AUTH] Authentication is forced to the debug credentials (no host environment).",
  );
  await signInWithEmailAndPassword(
    services.auth,
    atob(devUserEmail),
    atob(devUserPassword),
  );
}

export const OPTIONAL_REMOTE_CONFIG_TIMEOUT_MS = 2000;

/** Fetches Remote Config where no such service may exist; never fails, never waits long. */
async function tryRemoteConfig(remoteConfig: RemoteConfig): Promise<void> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const timeout = new Promise<never>((_, reject) => {
    timer = setTimeout(
      () => reject(new Error("no answer")),
      OPTIONAL_REMOTE_CONFIG_TIMEOUT_MS,
    );
  });
  try {
    await Promise.race([fetchAndActivate(remoteConfig), timeout]);
  } catch (error) {
    console.warn(
      "[INIT] Remote Config was not fetched; its defaults stay:",
      error instanceof Error ? error.message : error,
    );
  } finally {
    clearTimeout(timer);
  }
}

/**
 * Signs the device in, applies the settings and starts the listeners.
 * Resolves "mounted" when the active view may mount; errors end in a
 * loading-screen error state instead of a rejection.
 */
export async function startUp(
  services: StartupServices,
): Promise<StartupResult> {
  const { updateLoadingScreen, killSwitch, content } = services.sinks;
  let deviceId = "WEB_PREVIEW";
  try {
    if (host.present()) {
      deviceId = await getDeviceId();
      setCrashReportUser(deviceId);
      if (!(await signInThroughManagementServer(services, deviceId)))
        return "unauthorized";
    } else {
      await signInWithDebugCredentials(services);
    }
    updateLoadingScreen({ progress: 30 });

    const configuration = doc(services.db, "store", "configuration");
    updateSettings((await getDoc(configuration)).data(), killSwitch);
    if (host.present()) void checkForUpdates();
    updateLoadingScreen({ progress: 65 });

    onSnapshot(
      configuration,
      (snapshot) => {
        try {
          updateSettings(snapshot.data(), killSwitch);
        } catch (error) {
          console.error("[STORE] Settings snapshot rejected:", error);
          reportError(error);
        }
      },
      (error) => {
        console.error("[STORE] Settings listener failed:", error);
        reportError(error);
      },
    );
    updateLoadingScreen({ progress: 75 });

    if (services.remoteConfig) {
      if (services.remoteConfigOptional)
        await tryRemoteConfig(services.remoteConfig);
      else await fetchAndActivate(services.remoteConfig);
    }
    enableCloudCommandListener(services.db);
    startContentListeners(services.db, content);
    return "mounted";
  } catch (error) {
    handleStartupError(error, deviceId, updateLoadingScreen);
    return "failed";
  }
}
