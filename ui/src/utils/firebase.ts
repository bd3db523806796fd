// The only module that initialises Firebase: one app per page load.
import { initializeApp, type FirebaseOptions } from "firebase/app";
import {
  connectAuthEmulator,
  inMemoryPersistence,
  initializeAuth,
} from "firebase/auth";
import { connectFirestoreEmulator, getFirestore } from "firebase/firestore";
import { getRemoteConfig, getString } from "firebase/remote-config";
import remoteConfigDefaults from "./remote_config_defaults.json";
import { host } from "./host";
import { settings } from "./settings";

// Keeps the SDK from throwing at load when the configuration is missing: the
// start-up then fails on its first request and shows its error screen.
const UNCONFIGURED: FirebaseOptions = {
  apiKey: "unconfigured",
  projectId: "unconfigured",
  appId: "unconfigured",
};

function splitHost(hostPort: string): [string, number] {
  const at = hostPort.lastIndexOf(":");
  return [hostPort.slice(0, at), Number(hostPort.slice(at + 1))];
}

const config =
  (host.present() ? settings.firebaseProd : settings.firebaseDev) ??
  UNCONFIGURED;

export const firebaseApp = initializeApp(config);
// The page signs in afresh at every load and never uses pop-up or redirect
// sign-in: keeping the session in memory leaves their code out of the page.
export const fireAuth = initializeAuth(firebaseApp, {
  persistence: inMemoryPersistence,
});
export const fireDB = getFirestore(firebaseApp);
export const remoteConfig = getRemoteConfig(firebaseApp);
remoteConfig.defaultConfig = remoteConfigDefaults;

if (settings.authEmulatorHost) {
  connectAuthEmulator(fireAuth, `http://${settings.authEmulatorHost}`, {
    disableWarnings: true,
  });
}
if (settings.firestoreEmulatorHost) {
  const [hostname, port] = splitHost(settings.firestoreEmulatorHost);
  connectFirestoreEmulator(fireDB, hostname, port);
}

/**
 * Remote Config has no emulator: against the local stack its fetch is only
 * tried, and its defaults stay when it fails.
 */
export const remoteConfigOptional = Boolean(
  settings.authEmulatorHost || settings.firestoreEmulatorHost,
);

export const devUserEmail = settings.devUserEmail;
export const devUserPassword = settings.devUserPassword;

/** A Remote Config value: the activated one, else the default. */
export function remoteString(key: string): string {
  return getString(remoteConfig, key);
}
