import type { FirebaseOptions } from "firebase/app";
import { version } from "../../package.json";
import { host } from "./host";
import { panelOnly } from "./pagemode";

/** The version of package.json, which the interface package's manifest carries too. */
export const FRONTEND_VERSION: string = version;
export const DEFAULT_TIME_ZONE = "Europe/Budapest";
/** How long the management panel stays open without input, by default and at most. */
export const DEFAULT_PANEL_IDLE_SECONDS = 300;
export const MAX_PANEL_IDLE_SECONDS = 86_400;

export interface Settings {
  firebaseProd: FirebaseOptions | null;
  firebaseDev: FirebaseOptions | null;
  managementBaseUrl: string;
  managementKey: string;
  sentryDsn: string;
  localStoragePassphrase: string;
  /** Base64 text, decoded only at sign-in. */
  devUserEmail: string;
  devUserPassword: string;
  developerEmail: string;
  captivePortalUrl: string;
  authEmulatorHost: string;
  firestoreEmulatorHost: string;
  /** Seconds without input after which the management panel closes. */
  panelIdleSeconds: number;
}

type Env = Partial<Record<keyof ImportMetaEnv, string | undefined>>;

function parseFirebaseConfig(
  name: string,
  text: string | undefined,
): FirebaseOptions | null {
  if (!text) return null;
  try {
    const value: unknown = JSON.parse(text);
    if (value && typeof value === "object" && !Array.isArray(value))
      return value as FirebaseOptions;
  } catch {
    // reported below
  }
  console.error(
    `[INIT] Setting ${name} is not a JSON object; Firebase cannot start.`,
  );
  return null;
}

function text(env: Env, name: keyof ImportMetaEnv): string {
  return (env[name] ?? "").trim();
}

/** A whole number of seconds from 1 to a day; anything else is logged and replaced by the default. */
function panelIdleSeconds(env: Env): number {
  const value = text(env, "VITE_PANEL_IDLE_SECONDS");
  if (value === "") return DEFAULT_PANEL_IDLE_SECONDS;
  const seconds = /^\d{1,6}$/.test(value) ? Number(value) : NaN;
  if (seconds >= 1 && seconds <= MAX_PANEL_IDLE_SECONDS) return seconds;
  console.error(
    `[INIT] Setting VITE_PANEL_IDLE_SECONDS is not a whole number of seconds from 1 to ${MAX_PANEL_IDLE_SECONDS} (${JSON.stringify(value.slice(0, 40))}); the panel closes after ${DEFAULT_PANEL_IDLE_SECONDS} s without input.`,
  );
  return DEFAULT_PANEL_IDLE_SECONDS;
}

/**
 * Reads the settings; logs every missing required one once instead of
 * failing. `panelOnly`: the page is the panel alone (utils/pagemode), which
 * talks to the screens' project and signs staff in at the management server.
 */
export function readSettings(
  env: Env,
  hostPresent: boolean,
  panelOnly = false,
): Settings {
  const settings: Settings = {
    firebaseProd: parseFirebaseConfig(
      "VITE_FIREBASE_PROD_CONFIG",
      env.VITE_FIREBASE_PROD_CONFIG,
    ),
    firebaseDev: parseFirebaseConfig(
      "VITE_FIREBASE_DEV_CONFIG",
      env.VITE_FIREBASE_DEV_CONFIG,
    ),
    managementBaseUrl: text(env, "VITE_MANAGEMENT_BASE_URL").replace(
      /\/+$/,
      "",
    ),
    managementKey: text(env, "VITE_MANAGEMENT_KEY"),
    sentryDsn: text(env, "VITE_SENTRY_DSN"),
    localStoragePassphrase: text(env, "VITE_LOCAL_STORAGE_PASSPHRASE"),
    devUserEmail: text(env, "VITE_DEV_USER_EMAIL"),
    devUserPassword: text(env, "VITE_DEV_USER_PASSWORD"),
    developerEmail: text(env, "VITE_DEVELOPER_EMAIL"),
    captivePortalUrl: text(env, "VITE_CAPTIVE_PORTAL_URL"),
    authEmulatorHost: text(env, "VITE_AUTH_EMULATOR_HOST"),
    firestoreEmulatorHost: text(env, "VITE_FIRESTORE_EMULATOR_HOST"),
    panelIdleSeconds: panelIdleSeconds(env),
  };
  const required: [string, unknown][] = [
    ["VITE_DEVELOPER_EMAIL", settings.developerEmail],
  ];
  // The panel alone keeps nothing of a screen's: its build has no device
  // settings (build/panel.ts).
  if (panelOnly) {
    required.push(
      ["VITE_FIREBASE_PROD_CONFIG", settings.firebaseProd],
      ["VITE_MANAGEMENT_BASE_URL", settings.managementBaseUrl],
    );
  } else if (hostPresent) {
    required.push(
      ["VITE_LOCAL_STORAGE_PASSPHRASE", settings.localStoragePassphrase],
      ["VITE_CAPTIVE_PORTAL_URL", settings.captivePortalUrl],
      ["VITE_FIREBASE_PROD_CONFIG", settings.firebaseProd],
      ["VITE_MANAGEMENT_BASE_URL", settings.managementBaseUrl],
      ["VITE_MANAGEMENT_KEY", settings.managementKey],
      ["VITE_SENTRY_DSN", settings.sentryDsn],
    );
  } else {
    required.push(
      ["VITE_LOCAL_STORAGE_PASSPHRASE", settings.localStoragePassphrase],
      ["VITE_CAPTIVE_PORTAL_URL", settings.captivePortalUrl],
      ["VITE_FIREBASE_DEV_CONFIG", settings.firebaseDev],
    );
  }
  for (const [name, value] of required) {
    if (!value)
      console.error(`[INIT] Setting ${name} is missing; see ui/.env.example.`);
  }
  return settings;
}

export const settings: Settings = readSettings(
  import.meta.env,
  host.present(),
  panelOnly,
);
