// The local stack as scripts/run wires it, for tests that need the whole
// system: the Firestore and Auth emulators with the demo content, the reference
// management server publishing a local-stack build of the front end (and the
// staff panel's build at /panel/) and signing staff in, and the host's
// settings pointing at them.
import { execFile, execFileSync } from "node:child_process";
import { existsSync } from "node:fs";
import path from "node:path";

import { firestoreClient } from "../../server/firestore-rest.mjs";
import {
  FIRESTORE_HOST,
  MANAGEMENT_ALLOWED_ORIGINS,
  MANAGEMENT_HOST,
  MANAGEMENT_PORT,
  MANAGEMENT_STAFF_ENV,
  MANAGEMENT_URL,
  PACKAGE_KEY,
  PROJECT,
  SERVER_KEY,
} from "../../server/localstack.mjs";
import { hostEnv, startProcess, tail, waitFor } from "./lib.mjs";

const root = path.resolve(import.meta.dirname, "../..");
const FIRESTORE_JAR =
  "/usr/lib/google-cloud-sdk/platform/cloud-firestore-emulator/cloud-firestore-emulator.jar";

// Why the emulators cannot run here, or undefined.
export function missingForEmulators() {
  if (!existsSync(FIRESTORE_JAR))
    return `the Firestore emulator is missing (${FIRESTORE_JAR})`;
  try {
    execFileSync("sh", ["-c", "command -v java"], { stdio: "ignore" });
  } catch {
    return "java is missing";
  }
  return undefined;
}

// Runs a command to its end within `timeoutMs`; rejects with its output on failure.
export function run(command, args, options, timeoutMs) {
  return new Promise((resolve, reject) => {
    execFile(
      command,
      args,
      { ...options, timeout: timeoutMs, maxBuffer: 16 * 1024 * 1024 },
      (error, stdout, stderr) => {
        if (error)
          reject(
            new Error(
              `${path.basename(command)} ${args.join(" ")} failed (${error.signal ?? error.code}):\n${stdout}${stderr}`,
            ),
          );
        else resolve(stdout);
      },
    );
  });
}

// Starts the emulators in `work` without waiting: they take seconds, and the
// caller makes the package meanwhile. `started` resolves to null or the error.
export function startFirebaseStack(work) {
  const env = {
    ...process.env,
    FIREBASE_STACK_DIR: path.join(work, "firebase-stack"),
  };
  // The script waits up to 60 s for the emulators and 30 s for the rules, and
  // then says what went wrong: its own limits come first.
  const started = run(
    path.join(root, "scripts", "firebase-stack"),
    ["start"],
    { env },
    120_000,
  ).then(
    () => null,
    (error) => error,
  );
  return {
    started,
    async stop() {
      // A start still under way would leave its emulators behind a stop.
      await started;
      execFileSync(path.join(root, "scripts", "firebase-stack"), ["stop"], {
        env,
        stdio: "inherit",
        timeout: 30_000,
      });
    },
  };
}

// The staff panel's build for browsers that goes with the build in `uiDist`.
export function panelDistOf(uiDist) {
  return `${uiDist}-panel`;
}

// Builds the local-stack front end into `uiDist` unless it is there already;
// `panel`: the staff panel's build (VITE_PAGE=panel) into panelDistOf(uiDist).
export async function ensureLocalStackBuild(uiDist, { panel = false } = {}) {
  const outDir = panel ? panelDistOf(uiDist) : uiDist;
  if (existsSync(path.join(outDir, "index.html"))) return;
  if (!existsSync(path.join(root, "ui", "node_modules")))
    throw new Error("ui/node_modules is missing: scripts/test-ui installs it");
  console.log(`building the local-stack front end into ${outDir}`);
  await run(
    "npx",
    [
      "--no-install",
      "vite",
      "build",
      "--mode",
      "localstack",
      "--outDir",
      outDir,
      "--emptyOutDir",
      "--logLevel",
      "warn",
    ],
    {
      cwd: path.join(root, "ui"),
      env: { ...process.env, VITE_PAGE: panel ? "panel" : "" },
    },
    180_000,
  );
}

// The reference management server publishing `packageFile` and signing staff
// in against the emulator, once it answers. `panelPackageFile`: the staff
// panel's package, served at /panel/; `allowedOrigins`: pages besides the local
// stack's that may call it (a test's own page server); `env`: further settings.
export async function startManagementServer(
  packageFile,
  admittedDevices,
  { panelPackageFile = "", allowedOrigins = [], env = {} } = {},
) {
  const inherited = Object.fromEntries(
    Object.entries(process.env).filter(([name]) => !name.startsWith("MGMT_")),
  );
  const management = startProcess(
    "node",
    [path.join(root, "server", "management-server.mjs")],
    {
      ...inherited,
      MGMT_HOST: MANAGEMENT_HOST,
      MGMT_PORT: String(MANAGEMENT_PORT),
      MGMT_SERVER_KEY: SERVER_KEY,
      MGMT_PACKAGE_KEY: PACKAGE_KEY,
      MGMT_PACKAGE_FILE: packageFile,
      MGMT_PANEL_PACKAGE_FILE: panelPackageFile,
      MGMT_ADMITTED_DEVICES: admittedDevices,
      ...MANAGEMENT_STAFF_ENV,
      MGMT_ALLOWED_ORIGINS: [
        MANAGEMENT_ALLOWED_ORIGINS,
        ...allowedOrigins,
      ].join(","),
      ...env,
    },
    root,
    "management-server",
  );
  try {
    await waitFor(
      "the management server",
      () => {
        if (management.exited)
          throw new Error(`the management server exited:\n${tail(management)}`);
        return fetch(`${MANAGEMENT_URL}/generate_204`, {
          signal: AbortSignal.timeout(1000),
        }).then(
          (r) => r.status === 204,
          () => false,
        );
      },
      10_000,
    );
  } catch (error) {
    // The caller has no handle to stop it with.
    await management.stop();
    throw error;
  }
  return management;
}

// Packs a built front end into `packageFile` with scripts/package-ui;
// `panel`: the staff panel's build, packed with --panel.
export function packageInterface(uiDist, packageFile, { panel = false } = {}) {
  return run(
    path.join(root, "scripts", "package-ui"),
    [...(panel ? ["--panel"] : []), packageFile],
    { env: { ...process.env, UI_DIST: uiDist } },
    30_000,
  );
}

// The local stack's Firestore as the emulator's administrator ("owner"):
// rules do not apply to it.
export function localFirestore({ timeoutMs = 5000 } = {}) {
  return firestoreClient({
    origin: `http://${FIRESTORE_HOST}`,
    project: PROJECT,
    token: "owner",
    timeoutMs,
  });
}

// The demo school's content, written into the running emulators. `zone`: the
// time zone of the screens that show it (TZ), so that its "today at 7:10" is
// their today, as where seeder and screens share a clock.
export function seedDemo(zone = process.env.TZ) {
  return run(
    "node",
    [path.join(root, "server", "seed-demo.mjs")],
    { cwd: root, env: { ...process.env, ...(zone ? { TZ: zone } : {}) } },
    30_000,
  );
}

// The host's environment for the local stack, with its own home.
export function localStackHostEnv(home, display) {
  return hostEnv(home, display, {
    XDG_CONFIG_HOME: path.join(home, ".config"),
    TALVANE_SERVER_URL: MANAGEMENT_URL,
    TALVANE_SERVER_KEY: SERVER_KEY,
    TALVANE_PACKAGE_KEY: PACKAGE_KEY,
    TALVANE_CLIENT_KIND: "desktop",
  });
}
