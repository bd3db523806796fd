// The host as the kiosk runs it: the only client of cage, a Wayland compositor
// with no desktop, drawn through GTK's Wayland backend. cage runs nested in a
// private X server (wlroots' X11 backend), which also gives it a pointer and a
// keyboard. Its headless backend (wlroots 0.15, software renderer) hands grim
// a black frame whenever the screen has not changed since the request, as a
// settled page has not. cage refuses to run as root, so as root the compositor
// and the host run as "nobody".
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import {
  accessSync,
  chmodSync,
  chownSync,
  copyFileSync,
  constants,
  existsSync,
  mkdirSync,
  mkdtempSync,
  rmSync,
} from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";

import {
  colourShare,
  hostEnv,
  makeHome,
  startProcess,
  startReceiver,
  startXvfb,
  waitFor,
} from "./lib.mjs";

const binary = process.env.TALVANE_E2E_BIN;
const artifacts =
  process.env.TALVANE_E2E_SCREENSHOTS ||
  process.env.TALVANE_E2E_ARTIFACTS ||
  path.resolve("e2e-artifacts");
const NOBODY = 65534;
const PAGE_BACKGROUND = [0x1d, 0x35, 0x57];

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

const missing = ["cage", "grim", "Xwayland"].filter((tool) => !onPath(tool));
const skip = missing.length
  ? `${missing.join(", ")} not installed (scripts/setup installs them)`
  : false;

const asRoot = process.getuid() === 0;
// The command line that runs `args` as the compositor's user.
const asKioskUser = (args) =>
  asRoot
    ? [
        "setpriv",
        [`--reuid=${NOBODY}`, `--regid=${NOBODY}`, "--clear-groups", ...args],
      ]
    : [args[0], args.slice(1)];

function ownedByKioskUser(dir) {
  if (asRoot) chownSync(dir, NOBODY, NOBODY);
  return dir;
}

let xvfb,
  home,
  program,
  runtimeDir,
  receiver,
  cage,
  env,
  boxShot,
  loadedBeforeAnswer;

// The compositor's screen as 8-bit RGB, through the screencopy protocol.
function grab({ cursor = false } = {}) {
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

function savePng(shot, name) {
  execFileSync("convert", ["ppm:-", path.join(artifacts, name)], {
    input: shot.ppm,
  });
}

function differingPixels(a, b) {
  let count = 0;
  for (let i = 0; i + 2 < a.rgb.length; i += 3)
    if (
      a.rgb[i] !== b.rgb[i] ||
      a.rgb[i + 1] !== b.rgb[i + 1] ||
      a.rgb[i + 2] !== b.rgb[i + 2]
    )
      count++;
  return count;
}

before(async () => {
  if (skip) return;
  assert.ok(binary, "TALVANE_E2E_BIN names the test build of the host");
  mkdirSync(artifacts, { recursive: true });
  xvfb = await startXvfb();
  home = makeHome();
  ownedByKioskUser(home.home);
  runtimeDir = ownedByKioskUser(
    mkdtempSync(path.join(tmpdir(), "talvane-cage-")),
  );
  chmodSync(runtimeDir, 0o700);
  receiver = await startReceiver();
  // A copy the kiosk user can run wherever the build folder is.
  program = path.join(home.home, "talvane");
  copyFileSync(binary, program);
  chmodSync(program, 0o755);
  // An unreachable management server: the embedded front end (the test page)
  // is shown after the "Update failure" box. The watchdog stays out of the way.
  env = hostEnv(home.home, xvfb.display, {
    TALVANE_SERVER_URL: "http://127.0.0.1:9",
    XDG_RUNTIME_DIR: runtimeDir,
    WAYLAND_DISPLAY: "wayland-0",
    GDK_BACKEND: "wayland",
    WLR_BACKENDS: "x11",
    WLR_RENDERER: "pixman",
    WLR_LIBINPUT_NO_DEVICES: "1",
    TALVANE_TEST_WATCHDOG: "1000,600,200",
  });
  const [command, args] = asKioskUser(["cage", "-d", "--", program]);
  cage = startProcess(command, args, env, undefined, "cage");
  await waitFor(
    "cage's Wayland socket",
    () => existsSync(path.join(runtimeDir, "wayland-0")) || cage.exited,
    15_000,
  );
  assert.equal(cage.exited, null, cage.errors.join("\n"));

  // The box comes before any window; a key press on cage's X window answers it.
  await cage.waitForLine(
    "the update failure",
    /^\[UPDATE - SPA\] An error occured/,
  );
  boxShot = await waitFor(
    "the box on screen",
    () => {
      const shot = grab();
      return colourShare(shot, [0, 0, 0], 0) < 0.99 ? shot : null;
    },
    15_000,
    250,
  );
  loadedBeforeAnswer = receiver.reports.length > 0;
  execFileSync("xdotool", ["mousemove", "500", "400", "key", "Return"], {
    env: { ...process.env, DISPLAY: xvfb.display },
  });
});

after(async () => {
  await cage?.stop();
  await receiver?.close();
  xvfb?.stop();
  home?.remove();
  if (runtimeDir) rmSync(runtimeDir, { recursive: true, force: true });
});

test(
  "the update failure box shows under cage and a key press answers it",
  { skip },
  async () => {
    savePng(boxShot, "cage-update-box.png");
    assert.equal(loadedBeforeAnswer, false, "the start waits for the box");
    // A box on the compositor's black background, not the page yet.
    const black = colourShare(boxShot, [0, 0, 0], 0);
    assert.ok(black > 0.5 && black < 0.99, `black share ${black}`);
    assert.equal(colourShare(boxShot, PAGE_BACKGROUND, 2), 0);
    await receiver.waitFor("loaded", (d) => d.loads === 1);
    assert.ok(
      cage.lines.includes("[MAIN] Protocol version dynamically read as 2"),
    );
  },
);

test("the host shows its page full screen under cage", { skip }, async () => {
  const loaded = await receiver.waitFor("loaded", (d) => d.loads === 1);
  assert.equal(loaded.href, "http://localhost:9768/index.html");
  assert.equal(loaded.hasHost, true);
  const results = await receiver.waitFor("results");
  assert.equal(results.fullscreenOn, true);
  assert.equal(results.cursorOverText, "none");

  // The compositor gives its one window the whole output, full screen or not.
  // The page has just gone full screen and back: a frame may still show the
  // window's own background while it repaints. The last frame is judged.
  let shot;
  await waitFor(
    "the page on screen",
    () => {
      shot = grab();
      return colourShare(shot, PAGE_BACKGROUND, 2) > 0.9;
    },
    10_000,
    200,
  ).catch(() => {});
  savePng(shot, "cage-host.png");
  assert.deepEqual(results.fullSize, {
    width: shot.width,
    height: shot.height,
  });
  assert.notDeepEqual(
    { width: shot.width, height: shot.height },
    { width: 1280, height: 720 },
    "the output differs from the window's own size, so covering it shows",
  );
  // The page's background fills the screen around its text: not blank, no title bar.
  assert.ok(colourShare(shot, PAGE_BACKGROUND, 2) > 0.9, "page background");
  const top = { rgb: shot.rgb.subarray(0, shot.width * 3 * 40) };
  assert.equal(colourShare(top, PAGE_BACKGROUND, 2), 1, "no title bar");
});

test("the pointer shows no cursor over the window", { skip }, async () => {
  await receiver.waitFor("results");
  // The X server's pointer is cage's pointer; grim -c draws the cursor in.
  const display = { ...process.env, DISPLAY: xvfb.display };
  for (const [x, y] of [
    [300, 300],
    [320, 310],
  ])
    execFileSync("xdotool", ["mousemove", String(x), String(y)], {
      env: display,
    });
  await new Promise((r) => setTimeout(r, 500));
  assert.equal(differingPixels(grab(), grab({ cursor: true })), 0);
});

test(
  "a second start hands over its arguments and exits",
  { skip },
  async () => {
    await receiver.waitFor("listening");
    const [command, args] = asKioskUser([program, "--hello", "wörld"]);
    const second = startProcess(command, args, env, "/tmp", "second");
    // It meets the unreachable server too, and shows its own box in cage first.
    const answering = setInterval(() => {
      if (second.exited) return;
      execFileSync("xdotool", ["key", "Return"], {
        env: { ...process.env, DISPLAY: xvfb.display },
      });
    }, 500);
    let timer;
    const exited = await Promise.race([
      second.done,
      new Promise((r) => (timer = setTimeout(() => r(null), 30_000))),
    ]);
    clearTimeout(timer);
    clearInterval(answering);
    assert.deepEqual(
      exited,
      { code: 0, signal: null },
      second.errors.join("\n"),
    );
    await cage.waitForLine(
      "second-instance log line",
      `talvane, ["${program}", "--hello", "wörld"], /tmp`,
    );
    const payload = await receiver.waitFor("single-instance");
    assert.deepEqual(payload, {
      args: [program, "--hello", "wörld"],
      cwd: "/tmp",
    });
    assert.equal(cage.exited, null, "the kiosk keeps running");
  },
);
