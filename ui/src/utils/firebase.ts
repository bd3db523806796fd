// The only module that initialises Firebase. The screen's app is made at
// load; the staff app, the management panel's own signed-in user, on its
// first sign-in. Both talk to the same project.
import { initializeApp, type FirebaseOptions } from "firebase/app";
import {
  connectAuthEmulator,
  inMemoryPersistence,
  initializeAuth,
  type Auth,
} from "firebase/auth";
import {
  connectFirestoreEmulator,
  getFirestore,
  type Firestore,
} from "firebase/firestore";
import { getRemoteConfig, getString } from "firebase/remote-config";
import remoteConfigDefaults from "./remote_config_defaults.json";
import { host } from "./host";
import { panelOnly } from "./pagemode";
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

// The panel alone manages the screens' project, like the host's page.
export const firebaseConfig: FirebaseOptions =
  (host.present() || panelOnly
    ? settings.firebaseProd
    : settings.firebaseDev) ?? UNCONFIGURED;

export interface FirebaseHandles {
  auth: Auth;
  db: Firestore;
}

/** Auth and Firestore of `app`, on the emulators when they are set. */
function handlesOf(app: ReturnType<typeof initializeApp>): FirebaseHandles {
  // The page signs in afresh at every load and never uses pop-up or redirect
  // sign-in: keeping the session in memory leaves their code out of the page.
  const auth = initializeAuth(app, { persistence: inMemoryPersistence });
  const db = getFirestore(app);
  if (settings.authEmulatorHost) {
    connectAuthEmulator(auth, `http://${settings.authEmulatorHost}`, {
      disableWarnings: true,
    });
  }
  if (settings.firestoreEmulatorHost) {
    const [hostname, port] = splitHost(settings.firestoreEmulatorHost);
    connectFirestoreEmulator(db, hostname, port);
  }
  return { auth, db };
}

export const firebaseApp = initializeApp(firebaseConfig);
const screen = handlesOf(firebaseApp);
export const fireAuth = screen.auth;
export const fireDB = screen.db;
export const remoteConfig = getRemoteConfig(firebaseApp);
remoteConfig.defaultConfig = remoteConfigDefaults;

let staff: FirebaseHandles | null = null;

/**
 * The management panel's own app ("staff"): staff sign in there with the
 * management server's token, and every read and write of the panel goes
 * through its Firestore. The screen's sign-in and listeners are not touched.
 */
export function staffFirebase(): FirebaseHandles {
  staff ??= handlesOf(initializeApp(firebaseConfig, "staff"));
  return staff;
}

/**
 * A document's URL in Firestore's REST interface (the emulator's when it is
 * set), for a request outside the SDK: one that must outlive the page (the
 * SDK's own writes stop with it), or one the rules must judge afresh.
 */
export function firestoreDocumentUrl(path: string): string {
  const origin = settings.firestoreEmulatorHost
    ? `http://${settings.firestoreEmulatorHost}`
    : "https://firestore.googleapis.com";
  const project = encodeURIComponent(firebaseConfig.projectId ?? "");
  const segments = path.split("/").map(encodeURIComponent).join("/");
  return `${origin}/v1/projects/${project}/databases/(default)/documents/${segments}`;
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
