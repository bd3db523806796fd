// The host as the kiosk runs it: the only client of cage (tests/e2e/cage.mjs
// says how it runs here), with the embedded front end.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";

import {
  asKioskUser,
  grab,
  missingForCage,
  savePng,
  startCage,
} from "./cage.mjs";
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
const PAGE_BACKGROUND = [0x1d, 0x35, 0x57];
const skip = missingForCage() ?? false;

let xvfb,
  home,
  receiver,
  kiosk,
  cage,
  env,
  program,
  boxShot,
  loadedBeforeAnswer;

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
  receiver = await startReceiver();
  // An unreachable management server: the embedded front end (the test page)
  // is shown after the "Update failure" box. The watchdog stays out of the way.
  kiosk = await startCage(
    binary,
    home.home,
    hostEnv(home.home, xvfb.display, {
      TALVANE_SERVER_URL: "http://127.0.0.1:9",
      TALVANE_TEST_WATCHDOG: "1000,600,200",
    }),
  );
  ({ cage, env, program } = kiosk);

  // The box comes before any window; a key press on cage's X window answers it.
  await cage.waitForLine(
    "the update failure",
    /^\[UPDATE - SPA\] An error occured/,
  );
  boxShot = await waitFor(
    "the box on screen",
    () => {
      const shot = grab(env);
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
  await kiosk?.stop();
  await receiver?.close();
  xvfb?.stop();
  home?.remove();
});

test(
  "the update failure box shows under cage and a key press answers it",
  { skip },
  async () => {
    savePng(boxShot, path.join(artifacts, "cage-update-box.png"));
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
      shot = grab(env);
      return colourShare(shot, PAGE_BACKGROUND, 2) > 0.9;
    },
    10_000,
    200,
  ).catch(() => {});
  savePng(shot, path.join(artifacts, "cage-host.png"));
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
  assert.equal(differingPixels(grab(env), grab(env, { cursor: true })), 0);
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
