// `management-server.mjs --check`: reads every setting and file the server
// would use and says what is wrong, one line per problem, before a deployment
// finds out from its devices. Keys and private keys are never printed, nor the
// text of a file that does not parse (an error message can quote it).
import { createPrivateKey } from "node:crypto";
import { accessSync, constants, readFileSync, statSync } from "node:fs";
import { releaseFolderProblems } from "./client-releases.mjs";
import { isSemver } from "./semver.mjs";
import {
  STAFF_SETTINGS,
  serviceAccountProblem,
  staffSettingProblems,
} from "./staff-sign-in.mjs";

const KNOWN = new Set([
  "MGMT_HOST",
  "MGMT_PORT",
  "MGMT_SERVER_KEY",
  "MGMT_PACKAGE_KEY",
  "MGMT_PUBLIC_URL",
  "MGMT_PACKAGE_FILE",
  "MGMT_PACKAGE_VERSION",
  "MGMT_PANEL_PACKAGE_FILE",
  "MGMT_ADMITTED_DEVICES",
  "MGMT_SERVICE_ACCOUNT_FILE",
  "MGMT_CLIENT_RELEASES_DIR",
  "MGMT_CLIENT_RELEASE_FILE",
  "MGMT_ALLOWED_ORIGINS",
  ...STAFF_SETTINGS,
]);
const DEVICE_ID = /^[0-9a-f]{64}$/;

// Text from the environment in a line of output, with control characters escaped.
const shown = (text) => JSON.stringify(String(text));

// The file's text, or a problem saying why it cannot be read.
function readable(name, file, problems) {
  try {
    if (!statSync(file).isFile()) {
      problems.push(`${name}: ${shown(file)} is not a file`);
      return null;
    }
    accessSync(file, constants.R_OK);
    return readFileSync(file, "utf8");
  } catch (error) {
    problems.push(
      `${name}: cannot read ${shown(file)} (${error.code ?? "unreadable"})`,
    );
    return null;
  }
}

function jsonObject(name, file, problems) {
  const text = readable(name, file, problems);
  if (text === null) return null;
  let value;
  try {
    value = JSON.parse(text);
  } catch {
    problems.push(`${name}: ${shown(file)} is not valid JSON`);
    return null;
  }
  if (!value || typeof value !== "object" || Array.isArray(value)) {
    problems.push(`${name}: ${shown(file)} is not a JSON object`);
    return null;
  }
  return value;
}

function checkKeys(env, problems) {
  const key = env.MGMT_SERVER_KEY;
  if (!key) problems.push("MGMT_SERVER_KEY: not set");
  else if (!/^[A-Za-z0-9]{32}$/.test(key))
    problems.push("MGMT_SERVER_KEY: must be 32 letters and digits");
  const packageKey = env.MGMT_PACKAGE_KEY;
  if (!packageKey) problems.push("MGMT_PACKAGE_KEY: not set");
  else if (!/^[\x20-\x7e]{32}$/.test(packageKey))
    problems.push("MGMT_PACKAGE_KEY: must be 32 printable ASCII characters");
}

function checkAddress(env, problems, summary) {
  const host = env.MGMT_HOST || "127.0.0.1";
  const portText = env.MGMT_PORT || "18790";
  const port = Number(portText);
  if (!/^\d+$/.test(portText) || port < 1 || port > 65535)
    problems.push(
      `MGMT_PORT: ${shown(portText)} is not a port number (1 to 65535)`,
    );
  if (/[\s/]/.test(host))
    problems.push(`MGMT_HOST: ${shown(host)} is not a host name or address`);
  let reachedAs = `http://${host}:${portText}`;
  if (env.MGMT_PUBLIC_URL) {
    let url = null;
    try {
      url = new URL(env.MGMT_PUBLIC_URL);
    } catch {
      /* reported below */
    }
    if (!url || !["http:", "https:"].includes(url.protocol))
      problems.push(
        `MGMT_PUBLIC_URL: ${shown(env.MGMT_PUBLIC_URL)} is not an http(s) URL`,
      );
    else if (url.username || url.password)
      problems.push("MGMT_PUBLIC_URL: must not carry a user name or password");
    else reachedAs = env.MGMT_PUBLIC_URL;
  }
  summary.push(
    `listens on ${host}:${portText}; devices reach it as ${reachedAs}`,
  );
}

function describedPackage(name, file, describePackage, version, problems) {
  if (readable(name, file, problems) === null) return null;
  try {
    return describePackage(file, version);
  } catch (error) {
    problems.push(
      error?.name === "MissingUnzipError"
        ? `${name}: cannot read ${shown(file)}: ${error.message}`
        : `${name}: ${shown(file)} is not a ZIP with a manifest.json that parses`,
    );
    return null;
  }
}

function checkPackage(env, describePackage, problems, summary) {
  const file = env.MGMT_PACKAGE_FILE;
  if (!file) {
    summary.push("no interface package is published (MGMT_PACKAGE_FILE)");
    return;
  }
  const published = describedPackage(
    "MGMT_PACKAGE_FILE",
    file,
    describePackage,
    env.MGMT_PACKAGE_VERSION || "",
    problems,
  );
  if (!published) return;
  if (published.page === "panel")
    problems.push(
      `MGMT_PACKAGE_FILE: ${shown(file)} is the staff panel's package for browsers; screens need the screens' package (scripts/package-ui without --panel)`,
    );
  const crab = published.min_protocol?.crab;
  if (!Number.isInteger(crab))
    problems.push(
      `MGMT_PACKAGE_FILE: the manifest of ${shown(file)} has no integer min_protocol.crab`,
    );
  const versionSource = env.MGMT_PACKAGE_VERSION
    ? "MGMT_PACKAGE_VERSION"
    : `MGMT_PACKAGE_FILE: the manifest's version`;
  if (!isSemver(published.version))
    problems.push(
      `${versionSource} ${shown(published.version ?? "")} is not a semantic version`,
    );
  summary.push(
    `publishes ${published.name} version ${published.version} for protocol ${crab}, sha256 ${published.sha256}`,
  );
}

// The page at /panel/ goes to any browser: only the panel's own build, which
// carries no screen's settings, may be served there.
function checkPanelPackage(env, describePackage, problems, summary) {
  const file = env.MGMT_PANEL_PACKAGE_FILE;
  if (!file) {
    summary.push(
      "no staff panel is served at /panel/ (MGMT_PANEL_PACKAGE_FILE)",
    );
    return;
  }
  const published = describedPackage(
    "MGMT_PANEL_PACKAGE_FILE",
    file,
    describePackage,
    "",
    problems,
  );
  if (!published) return;
  if (published.page !== "panel") {
    problems.push(
      `MGMT_PANEL_PACKAGE_FILE: ${shown(file)} is not the staff panel's package (scripts/package-ui --panel); a screens' package holds device secrets and is never served to browsers`,
    );
    return;
  }
  summary.push(
    `serves the staff panel ${published.name} version ${published.version} at /panel/`,
  );
}

function checkDevices(env, problems, summary) {
  const entries = (env.MGMT_ADMITTED_DEVICES || "")
    .split(",")
    .map((s) => s.trim());
  const devices = entries.filter(Boolean);
  if (!devices.length) {
    summary.push("admits no device (MGMT_ADMITTED_DEVICES is empty)");
    return;
  }
  // Empty entries ("a,,b", a trailing comma) are skipped, as the server does.
  entries.forEach((entry, index) => {
    if (!entry || entry === "*" || DEVICE_ID.test(entry)) return;
    problems.push(
      `MGMT_ADMITTED_DEVICES: entry ${index + 1} ${shown(entry)} is neither "*" nor a device id of 64 lower-case hex digits`,
    );
  });
  summary.push(
    devices.includes("*")
      ? "admits every device"
      : `admits ${devices.length} device(s)`,
  );
}

function checkServiceAccount(env, problems, summary) {
  const file = env.MGMT_SERVICE_ACCOUNT_FILE;
  if (!file) {
    summary.push(
      "no service account: custom tokens are unsigned (Auth emulator only)",
    );
    return null;
  }
  const account = jsonObject("MGMT_SERVICE_ACCOUNT_FILE", file, problems);
  if (!account) return null;
  if (typeof account.client_email !== "string" || !account.client_email)
    problems.push(
      `MGMT_SERVICE_ACCOUNT_FILE: ${shown(file)} has no client_email`,
    );
  let keyOk = false;
  try {
    keyOk =
      createPrivateKey(String(account.private_key ?? "")).asymmetricKeyType ===
      "rsa";
  } catch {
    /* reported below */
  }
  if (!keyOk)
    problems.push(
      `MGMT_SERVICE_ACCOUNT_FILE: ${shown(file)} has no RSA private_key in PEM form`,
    );
  else if (typeof account.client_email === "string")
    summary.push(`signs custom tokens as ${account.client_email}`);
  return account;
}

function checkStaff(env, account, problems, summary, notes) {
  const faults = staffSettingProblems(env);
  problems.push(...faults);
  const project = env.MGMT_FIREBASE_PROJECT;
  if (!project) {
    const set = STAFF_SETTINGS.filter((name) => env[name]);
    if (set.length)
      notes.push(
        `${set.join(", ")} ${set.length > 1 ? "are" : "is"} set, but staff sign-in is off (MGMT_FIREBASE_PROJECT is not set)`,
      );
    return;
  }
  const emulator = env.MGMT_FIRESTORE_EMULATOR_HOST;
  // Without an emulator the account's access tokens read Firestore.
  const accountFault = !emulator && account && serviceAccountProblem(account);
  if (accountFault)
    problems.push(
      `MGMT_SERVICE_ACCOUNT_FILE: ${shown(env.MGMT_SERVICE_ACCOUNT_FILE)}: ${accountFault}`,
    );
  if (faults.length || accountFault) return;
  const hours = Number(env.MGMT_STAFF_SESSION_HOURS || 12);
  const seconds = Number(env.MGMT_STAFF_SWEEP_SECONDS || 20);
  const source = emulator
    ? `the Firestore emulator at ${emulator}`
    : "Firestore with the service account";
  summary.push(
    `staff sign-in on for project ${project}: keys from ${source}, sessions of ${hours} h, swept every ${seconds} s`,
  );
  if (env.MGMT_TRUSTED_PROXY)
    summary.push(
      `counts wrong keys per X-Real-IP behind ${env.MGMT_TRUSTED_PROXY}`,
    );
  if (account?.project_id && account.project_id !== project)
    notes.push(
      `the service account belongs to project ${account.project_id}, not ${project}`,
    );
}

function checkClientReleases(env, problems, summary) {
  if (env.MGMT_CLIENT_RELEASE_FILE) {
    if (
      jsonObject(
        "MGMT_CLIENT_RELEASE_FILE",
        env.MGMT_CLIENT_RELEASE_FILE,
        problems,
      )
    )
      summary.push("offers a fixed client release document");
    return;
  }
  const dir = env.MGMT_CLIENT_RELEASES_DIR;
  if (!dir) return;
  let isDir = false;
  try {
    isDir = statSync(dir).isDirectory();
  } catch (error) {
    problems.push(
      `MGMT_CLIENT_RELEASES_DIR: cannot read ${shown(dir)} (${error.code ?? "unreadable"})`,
    );
    return;
  }
  if (!isDir) {
    problems.push(`MGMT_CLIENT_RELEASES_DIR: ${shown(dir)} is not a folder`);
    return;
  }
  const faults = releaseFolderProblems(dir);
  for (const fault of faults)
    problems.push(`MGMT_CLIENT_RELEASES_DIR: ${fault}`);
  if (!faults.length) summary.push(`client builds from ${dir}`);
}

function checkOrigins(env, problems) {
  if (!env.MGMT_ALLOWED_ORIGINS) return;
  for (const origin of env.MGMT_ALLOWED_ORIGINS.split(",").map((s) =>
    s.trim(),
  )) {
    let url = null;
    try {
      url = new URL(origin);
    } catch {
      /* reported below */
    }
    if (!url || url.origin !== origin)
      problems.push(
        `MGMT_ALLOWED_ORIGINS: ${shown(origin)} is not an origin (scheme://host[:port])`,
      );
  }
}

// { problems, summary, notes } for the settings in `env`. `describePackage` is
// the server's own reading of a package file.
export function checkSettings(env, describePackage) {
  const problems = [];
  const summary = [];
  checkKeys(env, problems);
  checkAddress(env, problems, summary);
  checkPackage(env, describePackage, problems, summary);
  checkPanelPackage(env, describePackage, problems, summary);
  checkDevices(env, problems, summary);
  const account = checkServiceAccount(env, problems, summary);
  checkClientReleases(env, problems, summary);
  checkOrigins(env, problems);
  const notes = Object.keys(env)
    .filter((name) => name.startsWith("MGMT_") && !KNOWN.has(name))
    .sort()
    .map((name) => `${name} is not a setting of this server (a typo?)`);
  checkStaff(env, account, problems, summary, notes);
  return { problems, summary, notes };
}

// Prints the outcome; the process's exit code: 0 when nothing is wrong, else 1.
export function runCheck(env, describePackage, out = console) {
  const { problems, summary, notes } = checkSettings(env, describePackage);
  if (problems.length) {
    for (const problem of problems)
      out.error(`management-server --check: ${problem}`);
    for (const note of notes)
      out.error(`management-server --check: note: ${note}`);
    return 1;
  }
  out.log("management-server --check: settings OK");
  for (const line of [...summary, ...notes]) out.log(`  ${line}`);
  return 0;
}
