// The host under cage, the Wayland kiosk compositor the kiosk installation
// runs. cage runs nested in a private X server (wlroots' X11 backend), which
// also gives it a pointer and a keyboard. Its headless backend (wlroots 0.15,
// software renderer) hands grim a black frame whenever the screen has not
// changed since the request, as a settled page has not. cage refuses to run
// as root, so as root the compositor and the host run as "nobody".
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import {
  accessSync,
  chmodSync,
  chownSync,
  constants,
  copyFileSync,
  existsSync,
  mkdtempSync,
  rmSync,
} from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";

import { startProcess, waitFor } from "./lib.mjs";

const NOBODY = 65534;
const asRoot = process.getuid() === 0;

function onPath(tool) {
  return (process.env.PATH || "/usr/bin:/bin").split(":").some((dir) => {
    try {
      accessSync(path.join(dir, tool), constants.X_OK);
      return true;
    } catch {
      return false;
    }
  });
}

// Why cage cannot run here, or undefined.
export function missingForCage() {
  const missing = ["cage", "grim", "Xwayland"].filter((tool) => !onPath(tool));
  return missing.length
    ? `${missing.join(", ")} not installed (scripts/setup installs them)`
    : undefined;
}

// The command line that runs `args` as the compositor's user.
export function asKioskUser(args) {
  return asRoot
    ? [
        "setpriv",
        [`--reuid=${NOBODY}`, `--regid=${NOBODY}`, "--clear-groups", ...args],
      ]
    : [args[0], args.slice(1)];
}

export function ownedByKioskUser(dir) {
  if (asRoot) chownSync(dir, NOBODY, NOBODY);
  return dir;
}

// A kiosk session: `binary` copied into `home` (so the kiosk user can run it
// wherever the build folder is) and started as cage's only client, drawn
// through GTK's Wayland backend. `hostEnv` is the host's environment with
// DISPLAY naming the X server cage runs in.
export async function startCage(binary, home, hostEnv) {
  ownedByKioskUser(home);
  const runtimeDir = ownedByKioskUser(
    mkdtempSync(path.join(tmpdir(), "talvane-cage-")),
  );
  chmodSync(runtimeDir, 0o700);
  const program = path.join(home, "talvane");
  copyFileSync(binary, program);
  chmodSync(program, 0o755);
  const env = {
    ...hostEnv,
    XDG_RUNTIME_DIR: runtimeDir,
    WAYLAND_DISPLAY: "wayland-0",
    GDK_BACKEND: "wayland",
    WLR_BACKENDS: "x11",
    WLR_RENDERER: "pixman",
    WLR_LIBINPUT_NO_DEVICES: "1",
  };
  const [command, args] = asKioskUser(["cage", "-d", "--", program]);
  const cage = startProcess(command, args, env, undefined, "cage");
  await waitFor(
    "cage's Wayland socket",
    () => existsSync(path.join(runtimeDir, "wayland-0")) || cage.exited,
    15_000,
  );
  assert.equal(cage.exited, null, cage.errors.join("\n"));
  // cage's window on the X server (it has no name) is its output, 1024x768
  // when it opens; as big as the X screen it is a monitor's 1920x1080.
  const display = { ...process.env, DISPLAY: hostEnv.DISPLAY };
  const window = await waitFor(
    "cage's window",
    () =>
      /^\s+(0x[0-9a-f]+) /m.exec(
        execFileSync("xwininfo", ["-root", "-children"], {
          env: display,
        }).toString(),
      )?.[1],
    10_000,
  );
  execFileSync("xdotool", ["windowsize", window, "100%", "100%"], {
    env: display,
  });
  return {
    cage,
    env,
    program,
    async stop() {
      await cage.stop();
      rmSync(runtimeDir, { recursive: true, force: true });
    },
  };
}

// The compositor's screen as 8-bit RGB, through the screencopy protocol.
export function grab(env, { cursor = false } = {}) {
  const [command, args] = asKioskUser([
    "grim",
    ...(cursor ? ["-c"] : []),
    "-t",
    "ppm",
    "-",
  ]);
  const ppm = execFileSync(command, args, {
    env,
    maxBuffer: 64 * 1024 * 1024,
  });
  const header = /^P6\s+(\d+)\s+(\d+)\s+255\s/.exec(
    ppm.subarray(0, 64).toString("latin1"),
  );
  assert.ok(header, "grim did not write an 8-bit PPM image");
  const [width, height] = [Number(header[1]), Number(header[2])];
  const rgb = ppm.subarray(header[0].length);
  assert.equal(rgb.length, width * height * 3);
  return { width, height, rgb, ppm };
}

export function savePng(shot, file) {
  execFileSync("convert", ["ppm:-", file], { input: shot.ppm });
}
