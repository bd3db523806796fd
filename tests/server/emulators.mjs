// The Firestore emulator (java, from the machine image) and the Auth emulator
// (firebase-tools from ui/node_modules) for the server's tests, each on a free
// loopback port in its own process group, so they never meet the local
// stack's or another test's.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import {
  existsSync,
  mkdirSync,
  mkdtempSync,
  rmSync,
  writeFileSync,
} from "node:fs";
import net from "node:net";
import { tmpdir } from "node:os";
import path from "node:path";

const ROOT = path.resolve(import.meta.dirname, "../..");
const FIRESTORE_JAR =
  "/usr/lib/google-cloud-sdk/platform/cloud-firestore-emulator/cloud-firestore-emulator.jar";
const FIREBASE_CLI = path.join(
  ROOT,
  "ui/node_modules/firebase-tools/lib/bin/firebase.js",
);

/** Why the emulators cannot run here, or undefined. */
export function missingEmulators({ auth = false } = {}) {
  if (!existsSync(FIRESTORE_JAR))
    return `no Firestore emulator (${FIRESTORE_JAR})`;
  try {
    execFileSync("sh", ["-c", "command -v java"], { stdio: "ignore" });
  } catch {
    return "java is missing";
  }
  if (auth && !existsSync(FIREBASE_CLI))
    return `no firebase-tools (${FIREBASE_CLI}); scripts/build-ui installs it`;
  return undefined;
}

/** A port nothing listens on just now. */
export const freePort = () =>
  new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.once("error", reject);
    probe.listen(0, "127.0.0.1", () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });

async function answering(name, child, url, output) {
  const deadline = Date.now() + 90_000;
  while (
    !(await fetch(url, { signal: AbortSignal.timeout(2000) }).then(
      () => true,
      () => false,
    ))
  ) {
    assert.equal(child.exitCode, null, `${name} exited:\n${output()}`);
    assert.ok(
      Date.now() < deadline,
      `${name} did not answer within 90 s:\n${output()}`,
    );
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
}

function started(name, command, args, options) {
  const child = spawn(command, args, {
    ...options,
    stdio: ["ignore", "pipe", "pipe"],
    detached: true,
  });
  let output = "";
  const keep = (chunk) => (output = (output + chunk).slice(-4000));
  child.stdout.on("data", keep);
  child.stderr.on("data", keep);
  return {
    child,
    output: () => output,
    stop() {
      if (child.exitCode === null && child.signalCode === null)
        try {
          process.kill(-child.pid, "SIGKILL");
        } catch {
          /* gone already */
        }
    },
  };
}

/** The Firestore emulator: { host ("127.0.0.1:port"), origin, stop() }. */
export async function startFirestoreEmulator() {
  const port = await freePort();
  const emulator = started("the Firestore emulator", "java", [
    "-Duser.language=en",
    "-cp",
    FIRESTORE_JAR,
    "com.google.cloud.datastore.emulator.firestore.CloudFirestore",
    "--host=127.0.0.1",
    `--port=${port}`,
  ]);
  const origin = `http://127.0.0.1:${port}`;
  try {
    await answering(
      "the Firestore emulator",
      emulator.child,
      origin,
      emulator.output,
    );
  } catch (error) {
    emulator.stop();
    throw error;
  }
  return { host: `127.0.0.1:${port}`, origin, stop: emulator.stop };
}

/** The Auth emulator for `project`: { host, origin, stop() }. */
export async function startAuthEmulator(project) {
  const port = await freePort();
  const home = mkdtempSync(path.join(tmpdir(), "auth-emulator-"));
  mkdirSync(path.join(home, "home"));
  writeFileSync(
    path.join(home, "firebase.json"),
    JSON.stringify({
      emulators: {
        auth: { host: "127.0.0.1", port },
        ui: { enabled: false },
        logging: { level: "WARN" },
      },
    }),
  );
  const emulator = started(
    "the Auth emulator",
    process.execPath,
    [
      FIREBASE_CLI,
      "emulators:start",
      "--only",
      "auth",
      "--project",
      project,
      "--config",
      path.join(home, "firebase.json"),
    ],
    {
      cwd: home,
      env: {
        ...process.env,
        HOME: path.join(home, "home"),
        CI: "true",
        NO_UPDATE_NOTIFIER: "1",
      },
    },
  );
  const stop = () => {
    emulator.stop();
    rmSync(home, { recursive: true, force: true });
  };
  const origin = `http://127.0.0.1:${port}`;
  try {
    await answering(
      "the Auth emulator",
      emulator.child,
      origin,
      emulator.output,
    );
  } catch (error) {
    stop();
    throw error;
  }
  return { host: `127.0.0.1:${port}`, origin, stop };
}
