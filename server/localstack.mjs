// The local stack's settings, in one place: the Firebase emulators, the demo
// project, the reference management server with its demo keys, and the
// browser copy of the display. The values the page is built with live in
// ui/.env.localstack, because Vite reads that file; they are read from there,
// and the values only the tools use are written here. Node code imports this
// module; shell scripts read it as variable assignments:
//
//   eval "$(node server/localstack.mjs)"   sets LOCALSTACK_PROJECT, ... (see shellAssignments)
//
// Demo project and loopback hosts only: none of these is a secret, and none is
// a deployment's setting.
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";

export const ENV_FILE = fileURLToPath(
  new URL("../ui/.env.localstack", import.meta.url),
);

// NAME=VALUE lines as Vite reads them: comments and blank lines skipped, the
// last assignment of a name counts, surrounding quotes dropped.
export function parseEnvFile(text) {
  const values = {};
  for (const line of text.split("\n")) {
    const match = /^\s*([A-Za-z_][A-Za-z0-9_]*)\s*=\s*(.*?)\s*$/.exec(line);
    if (!match) continue;
    const quoted = /^(["'])(.*)\1$/.exec(match[2]);
    values[match[1]] = quoted ? quoted[2] : match[2];
  }
  return values;
}

function required(values, name) {
  const value = values[name];
  if (!value) throw new Error(`${ENV_FILE} sets no ${name}`);
  return value;
}

function hostAndPort(values, name) {
  const text = required(values, name);
  const match = /^([^:/\s]+):(\d{1,5})$/.exec(text);
  if (!match) throw new Error(`${name} in ${ENV_FILE} is not host:port`);
  return { host: text, port: Number(match[2]) };
}

const base64Text = (values, name) =>
  Buffer.from(required(values, name), "base64").toString();

const page = parseEnvFile(readFileSync(ENV_FILE, "utf8"));
const firebase = JSON.parse(required(page, "VITE_FIREBASE_DEV_CONFIG"));

const firestoreEmulator = hostAndPort(page, "VITE_FIRESTORE_EMULATOR_HOST");
const authEmulator = hostAndPort(page, "VITE_AUTH_EMULATOR_HOST");

/** The demo Firebase project; only a demo-* project keeps the emulators offline. */
export const PROJECT = firebase.projectId;
if (!/^demo-[a-z0-9-]+$/.test(PROJECT ?? ""))
  throw new Error(`${ENV_FILE} names no demo-* project: ${PROJECT}`);
/** The web API key of the demo project (any text does for the emulators). */
export const API_KEY = firebase.apiKey;
/** The Firestore emulator: host:port, and the port alone. */
export const FIRESTORE_HOST = firestoreEmulator.host;
export const FIRESTORE_PORT = firestoreEmulator.port;
/** The Auth emulator: host:port, and the port alone. */
export const AUTH_HOST = authEmulator.host;
export const AUTH_PORT = authEmulator.port;
/** The reference management server as the page and the host reach it. */
export const MANAGEMENT_URL = required(page, "VITE_MANAGEMENT_BASE_URL");
export const MANAGEMENT_HOST = new URL(MANAGEMENT_URL).hostname;
export const MANAGEMENT_PORT = Number(new URL(MANAGEMENT_URL).port);
/** Its key in "Authorization" (MGMT_SERVER_KEY, TALVANE_SERVER_KEY). */
export const SERVER_KEY = required(page, "VITE_MANAGEMENT_KEY");
/** Its key on package downloads (MGMT_PACKAGE_KEY, TALVANE_PACKAGE_KEY). */
export const PACKAGE_KEY = "localstack-package-key-000000000";
/** The one debug user a plain browser signs in with; the rules admit it. */
export const DEBUG_USER = Object.freeze({
  email: base64Text(page, "VITE_DEV_USER_EMAIL"),
  password: base64Text(page, "VITE_DEV_USER_PASSWORD"),
});
/** The management panel's demo keys and their labels, as the seeder writes them. */
export const ACCESS_KEY = "tanari-kulcs";
export const ADMIN_KEY = "admin-kulcs";
export const ACCESS_KEY_LABEL = "Titkárság";
export const ADMIN_KEY_LABEL = "Igazgatóság";
/** The secret of the staff uids (MGMT_STAFF_SECRET): a fixed demo value, so uids stay the same between runs. */
export const STAFF_SECRET = "localstack-staff-secret-000000000000";
/** The page at /panel/ on the management server, where staff sign in from a browser. */
export const PANEL_URL = `${MANAGEMENT_URL}/panel/`;
/** The port of the display's copy for an ordinary browser (scripts/run). */
export const BROWSER_PORT = 4173;
/** Pages that may call the management server: the host's, Vite's dev server, the browser copy. */
export const MANAGEMENT_ALLOWED_ORIGINS = [
  "http://localhost:9768",
  "http://localhost:5173",
  `http://127.0.0.1:${BROWSER_PORT}`,
].join(",");
/** What the management server needs for staff sign-in in the local stack. */
export const MANAGEMENT_STAFF_ENV = Object.freeze({
  MGMT_FIREBASE_PROJECT: PROJECT,
  MGMT_FIRESTORE_EMULATOR_HOST: FIRESTORE_HOST,
  MGMT_STAFF_SECRET: STAFF_SECRET,
});

// What shell scripts get, as LOCALSTACK_<NAME>.
const FOR_SHELL = {
  PROJECT,
  API_KEY,
  FIRESTORE_HOST,
  FIRESTORE_PORT,
  AUTH_HOST,
  AUTH_PORT,
  MANAGEMENT_URL,
  MANAGEMENT_HOST,
  MANAGEMENT_PORT,
  SERVER_KEY,
  PACKAGE_KEY,
  DEBUG_EMAIL: DEBUG_USER.email,
  ACCESS_KEY,
  ADMIN_KEY,
  BROWSER_PORT,
  STAFF_SECRET,
  PANEL_URL,
  MANAGEMENT_ALLOWED_ORIGINS,
};

/** LOCALSTACK_<NAME>='value' lines for a shell's eval, each value quoted whole. */
export function shellAssignments(values = FOR_SHELL) {
  const quote = (value) => `'${String(value).replaceAll("'", `'\\''`)}'`;
  return Object.entries(values)
    .map(([name, value]) => {
      if (!/^[A-Z][A-Z0-9_]*$/.test(name))
        throw new TypeError(`not a shell variable name: ${name}`);
      return `LOCALSTACK_${name}=${quote(value)}\n`;
    })
    .join("");
}

if (process.argv[1] === fileURLToPath(import.meta.url))
  process.stdout.write(shellAssignments());
