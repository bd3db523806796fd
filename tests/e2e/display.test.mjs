// The host in its real WebKitGTK window under Xvfb against the local stack, as
// scripts/run wires it: Firestore and Auth emulators with the demo content and
// the reference management server publishing a local-stack build of the front
// end. The host installs that package, the display signs the device in through
// the management server and follows Firestore.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";

import {
  answerUpdateBoxes,
  assertInstalledAtStart,
  capturePixels,
  colourShare,
  makeHome,
  screenshot,
  startHost,
  startXvfb,
  logsOnFailure,
  MOUNTED,
  NOTICE_COLOURS,
  plainText,
  readLines,
  schoolMorningZone,
  waitFor,
  windowGeometry,
} from "./lib.mjs";
import {
  ensureLocalStackBuild,
  localFirestore,
  localStackHostEnv,
  missingForEmulators,
  packageInterface,
  seedDemo,
  startFirebaseStack,
  startManagementServer,
} from "./localstack.mjs";

const binary = process.env.TALVANE_BIN;
const root = path.resolve(import.meta.dirname, "../..");
const uiDist =
  process.env.TALVANE_E2E_UI_DIST || path.join(root, "tmp", "ui-e2e-dist");
const screenshots =
  process.env.TALVANE_E2E_SCREENSHOTS ||
  path.join(root, "tmp", "e2e-screenshots");
// The host's watchdog checks every 10 s and reloads after 21 s without a heartbeat.
const WATCHDOG_WORST_CASE_MS = 33_000;
const ALERT_BACKGROUND = "#00c853";
const ALERT_RGB = [0x00, 0xc8, 0x53];
const DEMO = JSON.parse(
  readFileSync(path.join(root, "server", "demo-content.json"), "utf8"),
);

const skip = missingForEmulators();

const firestore = localFirestore();
const documentExists = async (documentPath) =>
  (await firestore.get(documentPath)) !== null;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

let work,
  stack,
  management,
  xvfb,
  home,
  host,
  hostStartedAt,
  boxes,
  packageFile,
  mountedAt,
  hostWindow;

// Prints the last lines of the host and the management server when `body` fails.
const withLogs = (body) =>
  logsOnFailure(() => ({ host, "management server": management }), body);

// About 7 o'clock, before the first lesson, in the zone of the wall screen
// and of the demo content written for it.
const wallZone = schoolMorningZone(7);

before(
  withLogs(async () => {
    if (skip) return;
    assert.ok(binary, "TALVANE_BIN names the host");
    const startedAt = Date.now();
    work = mkdtempSync(path.join(tmpdir(), "talvane-display-"));
    // The emulators take seconds to start; the package and the server are made meanwhile.
    stack = startFirebaseStack(work);
    await ensureLocalStackBuild(uiDist);
    packageFile = path.join(work, "packages", "interface-e2e.zip");
    await packageInterface(uiDist, packageFile);

    management = await startManagementServer(packageFile, "*");
    xvfb = await startXvfb();

    const failure = await stack.started;
    if (failure) throw failure;
    await seedDemo(wallZone);
    console.log(
      `local stack up and seeded in ${((Date.now() - startedAt) / 1000).toFixed(1)} s`,
    );

    home = makeHome();
    boxes = answerUpdateBoxes(xvfb.display);
    hostStartedAt = Date.now();
    // About 7 o'clock, before the first lesson: every change of the day is
    // shown (on a Saturday or Sunday there, too).
    host = startHost(binary, {
      ...localStackHostEnv(home.home, xvfb.display),
      TZ: wallZone,
    });
  }),
);

after(async () => {
  boxes?.stop();
  await host?.stop();
  await management?.stop();
  xvfb?.stop();
  home?.remove();
  try {
    await stack?.stop();
  } finally {
    if (work) rmSync(work, { recursive: true, force: true });
  }
});

test(
  "installs the package that the management server publishes",
  { skip },
  withLogs(async () => {
    await waitFor(
      "the package's page served",
      () => {
        assert.equal(host.exited, null, "the host exited");
        return host.lines.includes(
          "[ZIPHTTP] File found and served: spa/index.html",
        );
      },
      20_000,
    );
    assertInstalledAtStart(host.lines);
    assert.deepEqual(
      readFileSync(path.join(home.appData, "interface.zip")),
      readFileSync(packageFile),
    );
    assert.ok(management.lines.includes("GET /updates/spa 200"));
    assert.ok(management.lines.includes("GET /packages/interface-e2e.zip 200"));
    // 200 only for a well-formed device id: this is the page inside the host signing in.
    await management.waitForLine(
      "the device's sign-in",
      "GET /live/auth 200",
      20_000,
    );
    assert.equal(boxes.count(), 0);
  }),
);

test(
  "the display mounts and shows the demo notices",
  { skip },
  withLogs(async () => {
    await host.waitForLine("the display mounted", MOUNTED, 20_000);
    mountedAt = Date.now();
    console.log(
      `display mounted ${((mountedAt - hostStartedAt) / 1000).toFixed(1)} s after the host started`,
    );
    // The page asks for full screen; without a window manager the window covers the screen.
    hostWindow = await waitFor(
      "the full-screen window",
      () => {
        const geometry = windowGeometry(xvfb.display, "Ervalda");
        return geometry.width === 1920 && geometry.height === 1080
          ? geometry
          : null;
      },
      10_000,
    );

    const priorities = [
      ...new Set(
        (await firestore.list("informations")).map((d) =>
          Number(d.data.priority ?? 0),
        ),
      ),
    ];
    const coloured = priorities.filter((p) => NOTICE_COLOURS[p]);
    assert.ok(
      coloured.length > 0,
      `the demo notices have no priority 1 or 2 card to look for: ${JSON.stringify(priorities)}`,
    );
    // Each card colour covers at least 1% of the window once the notices are drawn.
    await waitFor(
      `notice cards of priority ${coloured.join(", ")} on screen`,
      () => {
        const pixels = capturePixels(xvfb.display, hostWindow.id);
        return coloured.every(
          (p) => colourShare(pixels, NOTICE_COLOURS[p]) > 0.01,
        );
      },
      15_000,
      250,
    );
    mkdirSync(screenshots, { recursive: true });
    const file = path.join(screenshots, "display.png");
    assert.deepEqual(screenshot(xvfb.display, hostWindow.id, file), {
      width: 1920,
      height: 1080,
    });
    console.log(`screenshot of the display: ${file}`);
  }),
);

test(
  "the demo morning's ten changes and four notices are on screen at once, in large letters",
  { skip },
  withLogs(async () => {
    // Written now, so that they are of the display's day in its zone (the
    // start removes the changes of other days).
    const written = new Date();
    for (const { id, ...change } of DEMO.changes)
      await firestore.write(`changes/${id}`, { ...change, timestamp: written });
    // The start of each subject's and title's first word, accents dropped:
    // OCR misreads some accented letters.
    const stem = (text) => plainText(text).split(/\s+/)[0].slice(0, 5);
    const stems = [
      ...DEMO.changes.map((change) => stem(change.subject)),
      ...DEMO.informations.map((notice) => stem(notice.title)),
    ];
    const file = path.join(screenshots, "display-demo-morning.png");
    let lines = [];
    await waitFor(
      "every change and notice read from the screen",
      () => {
        screenshot(xvfb.display, hostWindow.id, file);
        lines = readLines(file);
        const read = plainText(lines.map((line) => line.text).join(" "));
        return stems.every((part) => read.includes(part));
      },
      20_000,
      500,
    ).catch((error) => {
      error.message += `\nlooked for ${JSON.stringify(stems)} in: ${JSON.stringify(lines.map((l) => l.text))}`;
      throw error;
    });
    // Nothing is in pages: there is no "1/2" beside a count.
    assert.ok(
      !lines.some((line) => /\b1\s*\/\s*\d\b/.test(line.text)),
      JSON.stringify(lines.map((line) => line.text)),
    );
    // The change titles' lines, from their accents to their descenders, are
    // as tall as text of the floor's size (30 px) makes them.
    const titles = lines.filter((line) =>
      /^\d\. ora\b/.test(plainText(line.text)),
    );
    assert.ok(titles.length >= 5, JSON.stringify(lines.map((l) => l.text)));
    const heights = titles.map((line) => line.bottom - line.top);
    console.log(`change title lines: ${JSON.stringify(heights)} px tall`);
    assert.ok(Math.min(...heights) >= 28, JSON.stringify(heights));
  }),
);

test(
  "the display deletes an expired live broadcast",
  { skip },
  withLogs(async () => {
    await firestore.write("store/live", {
      content: "Lejárt élő adás",
      expireOn: new Date(Date.now() - 60_000),
    });
    await waitFor(
      "store/live deleted",
      async () => !(await documentExists("store/live")),
      10_000,
      200,
    );
  }),
);

test(
  "an overlay alert covers the window until it expires; the display then deletes it",
  { skip },
  withLogs(async () => {
    const expireOn = Date.now() + 8000;
    await firestore.write("store/overlayalert", {
      content: "Tűzriadó gyakorlat",
      backgroundColor: ALERT_BACKGROUND,
      color: "#ffffff",
      icon: "flame",
      expireOn: new Date(expireOn),
    });
    await waitFor(
      "the alert colour over most of the window",
      () =>
        colourShare(capturePixels(xvfb.display, hostWindow.id), ALERT_RGB) >
        0.6,
      6000,
      200,
    );
    const file = path.join(screenshots, "display-alert.png");
    screenshot(xvfb.display, hostWindow.id, file);
    console.log(`screenshot of the overlay alert: ${file}`);

    await waitFor(
      "store/overlayalert deleted",
      async () => !(await documentExists("store/overlayalert")),
      expireOn - Date.now() + 6000,
      200,
    );
    // expireOn counts in whole seconds on the display.
    assert.ok(
      Date.now() >= expireOn - 1500,
      `deleted ${expireOn - Date.now()} ms before its expiry`,
    );
    await waitFor(
      "the alert colour gone",
      () =>
        colourShare(capturePixels(xvfb.display, hostWindow.id), ALERT_RGB) <
        0.01,
      5000,
      200,
    );
  }),
);

test(
  "heartbeats keep the watchdog from reloading the display",
  { skip },
  withLogs(async () => {
    await sleep(mountedAt + WATCHDOG_WORST_CASE_MS - Date.now());
    assert.equal(host.exited, null);
    assert.ok(!host.lines.some((line) => line.includes("UI freeze detected")));
    // A reload would mount the display again.
    assert.equal(host.lines.filter((line) => line === MOUNTED).length, 1);
  }),
);

test(
  "F2 loads the management panel from the package and back",
  { skip },
  withLogs(async () => {
    const brightness = () => {
      const { rgb } = capturePixels(xvfb.display, hostWindow.id);
      let sum = 0;
      for (let i = 0; i < rgb.length; i++) sum += rgb[i];
      return sum / rgb.length;
    };
    const key = (name) =>
      execFileSync(
        "xdotool",
        ["windowfocus", "--sync", hostWindow.id, "key", name],
        { env: { ...process.env, DISPLAY: xvfb.display }, timeout: 5000 },
      );
    assert.ok(brightness() > 150, "the light display is on screen");
    key("F2");
    // The management view's chunk comes from the package; its background is
    // dark (and so is the loading screen that may come first).
    await waitFor(
      "the management view's chunk served",
      () =>
        host.lines.some((line) =>
          /^\[ZIPHTTP\] File found and served: spa\/assets\/Management-.+\.js$/.test(
            line,
          ),
        ),
      10_000,
    );
    await waitFor("the management view", () => brightness() < 80, 10_000, 250);
    assert.ok(
      host.lines.includes(
        "[HEARTBEAT] Heartbeat check deactivated by UI. Reason: infotainment_unload",
      ),
    );
    screenshot(
      xvfb.display,
      hostWindow.id,
      path.join(screenshots, "management.png"),
    );
    key("F2");
    await waitFor("the display again", () => brightness() > 150, 10_000, 250);
  }),
);
