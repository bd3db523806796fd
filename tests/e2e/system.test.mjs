// The whole system as staff and pupils meet it: the host in its real WebKitGTK
// window under Xvfb against the local stack (Firestore and Auth emulators with
// the demo content, the reference management server publishing the front end),
// a second screen showing the same display in Chromium, keys and clicks sent
// with xdotool, and what happens read from screenshots (tesseract) and logs.
// The overlay alert's round trip is in display.test.mjs.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import {
  cpSync,
  existsSync,
  mkdirSync,
  mkdtempSync,
  readFileSync,
  readdirSync,
  renameSync,
  rmSync,
  writeFileSync,
} from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";

import {
  answerUpdateBoxes,
  assertInstalledAtStart,
  capturePixels,
  clickAt,
  clickPointer,
  colourBox,
  colourShare,
  deviceIdOf,
  launchChromium,
  makeHome,
  MOUNTED,
  movePointer,
  NOTICE_COLOURS,
  packInterface,
  plainText,
  pressKeys,
  readLines,
  screenshot,
  serveDirectory,
  startHost,
  startHostWithMachineId,
  startXvfb,
  logsOnFailure,
  typeText,
  waitFor,
  windowGeometry,
} from "./lib.mjs";
import { grab, missingForCage, savePng, startCage } from "./cage.mjs";
import { ACCESS_KEY } from "../../server/localstack.mjs";
import {
  ensureLocalStackBuild,
  localFirestore,
  localStackHostEnv,
  missingForEmulators,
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
const UI_VERSION = JSON.parse(
  readFileSync(path.join(root, "ui", "package.json"), "utf8"),
).version;
const NEWER_VERSION = UI_VERSION.replace(/\d+$/, (n) => String(Number(n) + 1));
const PACKAGE_DOWNLOAD = "GET /packages/interface-e2e.zip 200";
const SEND_GREEN = [0x4c, 0xaf, 0x50];

function missing() {
  const emulators = missingForEmulators();
  if (emulators) return emulators;
  for (const command of ["tesseract", "xdotool"]) {
    try {
      execFileSync("sh", ["-c", `command -v ${command}`], { stdio: "ignore" });
    } catch {
      return `${command} is missing (scripts/setup installs it)`;
    }
  }
  if (!existsSync("/etc/machine-id")) return "/etc/machine-id is missing";
  return undefined;
}
const skip = missing();

const firestore = localFirestore();
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const count = (lines, line) => lines.filter((l) => l === line).length;

let work,
  stack,
  management,
  xvfb,
  home,
  host,
  hostStartedAt,
  boxes,
  packageFile,
  newerPackage,
  newerScript,
  hostWindow,
  pages,
  chromium,
  secondScreen,
  deviceId;

// Prints the last lines of the host and the management server when `body` fails.
const withLogs = (body) =>
  logsOnFailure(() => ({ host, "management server": management }), body);

// A screenshot of the host's window, kept under `name`, and the lines read from it.
function shotLines(name) {
  mkdirSync(screenshots, { recursive: true });
  const file = path.join(screenshots, `${name}.png`);
  screenshot(xvfb.display, hostWindow.id, file);
  return readLines(file);
}

// Waits until a line of the host's window reads as `pattern` (accents dropped); returns it.
function waitForLine(what, pattern, name, timeoutMs = 15_000) {
  let seen = [];
  return waitFor(
    `${what} on screen`,
    () => {
      seen = shotLines(name);
      return seen.find((line) => pattern.test(plainText(line.text)));
    },
    timeoutMs,
    300,
  ).catch((error) => {
    error.message += `\nread: ${JSON.stringify(seen.map((l) => l.text))}`;
    throw error;
  });
}

// F2's sign-in form is on screen. The key field has the focus at once, so the keys go
// to it without a click. (Its focus ring keeps the OCR from reading the placeholder;
// the heading's "ő" reads as anything.)
const waitForSignInForm = (name) =>
  waitForLine("the sign-in form", /^vezerl.panel$/, name);

// The demo notices are on screen: their cards' colours in `pixels()`, and
// their titles in the lines `readScreen()` reads.
async function assertDemoNoticesShown(pixels, readScreen) {
  const now = Date.now();
  const notices = (await firestore.list("informations"))
    .filter(
      ({ data }) =>
        !(data.showFrom && data.showFrom.getTime() > now) &&
        !(data.showUntil && data.showUntil.getTime() <= now),
    )
    .map((d) => ({
      title: d.data.title,
      priority: Number(d.data.priority ?? 0),
    }));
  const coloured = [
    ...new Set(notices.map((n) => n.priority).filter((p) => NOTICE_COLOURS[p])),
  ];
  assert.ok(coloured.length > 0, JSON.stringify(notices));
  await waitFor(
    "the demo notices' card colours",
    () => {
      const shot = pixels();
      return coloured.every((p) => colourShare(shot, NOTICE_COLOURS[p]) > 0.01);
    },
    30_000,
    250,
  );
  // The start of each title's longest word, accents dropped: OCR misreads some accented letters.
  const stems = notices.map((n) =>
    plainText(n.title)
      .split(/\s+/)
      .sort((a, b) => b.length - a.length)[0]
      .slice(0, 5),
  );
  let read = "";
  await waitFor(
    "the demo notices' titles read from the screen",
    () => {
      read = plainText(
        readScreen()
          .map((l) => l.text)
          .join(" "),
      );
      return stems.every((stem) => read.includes(stem));
    },
    15_000,
    500,
  ).catch((error) => {
    error.message += `\nlooked for ${JSON.stringify(stems)} in: ${read}`;
    throw error;
  });
}

const centre = (line) => [
  Math.round((line.left + line.right) / 2),
  Math.round((line.top + line.bottom) / 2),
];

// A copy of the front end that calls itself `version`: its main script carries
// the version and a new name, so the window has to fetch it anew.
function frontEndOfVersion(version, dir) {
  cpSync(uiDist, dir, { recursive: true });
  const assets = path.join(dir, "assets");
  const main = readdirSync(assets).find((name) =>
    readFileSync(path.join(assets, name), "utf8").includes(`"${UI_VERSION}"`),
  );
  assert.ok(main, `no script of ${uiDist} carries "${UI_VERSION}"`);
  const text = readFileSync(path.join(assets, main), "utf8");
  assert.equal(text.split(`"${UI_VERSION}"`).length, 2, "one version text");
  const renamed = `index-v${version.replaceAll(".", "")}.js`;
  writeFileSync(
    path.join(assets, renamed),
    text.replace(`"${UI_VERSION}"`, `"${version}"`),
  );
  rmSync(path.join(assets, main));
  for (const folder of [dir, assets])
    for (const name of readdirSync(folder)) {
      const file = path.join(folder, name);
      if (!/\.(html|js|css)$/.test(name)) continue;
      const content = readFileSync(file, "utf8");
      if (content.includes(main))
        writeFileSync(file, content.replaceAll(main, renamed));
    }
  return renamed;
}

before(
  withLogs(async () => {
    if (skip) return;
    assert.ok(binary, "TALVANE_BIN names the host");
    const startedAt = Date.now();
    work = mkdtempSync(path.join(tmpdir(), "talvane-system-"));
    stack = startFirebaseStack(work);
    await ensureLocalStackBuild(uiDist);
    packageFile = path.join(work, "packages", "interface-e2e.zip");
    packInterface(uiDist, packageFile, UI_VERSION);
    const newerDist = path.join(work, "ui-newer");
    newerScript = frontEndOfVersion(NEWER_VERSION, newerDist);
    newerPackage = path.join(work, "newer", "interface-e2e.zip");
    packInterface(newerDist, newerPackage, NEWER_VERSION);

    // Only this computer is admitted; test 4 starts a host with another id.
    deviceId = deviceIdOf(readFileSync("/etc/machine-id", "utf8"));
    management = await startManagementServer(packageFile, deviceId);
    xvfb = await startXvfb();
    pages = await serveDirectory(uiDist);
    chromium = await launchChromium(root);

    const failure = await stack.started;
    if (failure) throw failure;
    await seedDemo();
    console.log(
      `local stack up and seeded in ${((Date.now() - startedAt) / 1000).toFixed(1)} s`,
    );

    home = makeHome();
    boxes = answerUpdateBoxes(xvfb.display);
    hostStartedAt = Date.now();
    host = startHost(binary, localStackHostEnv(home.home, xvfb.display));

    // The second screen: the same build in Chromium, signed in as the
    // seeder's debug user; it notes when each live text first shows.
    const context = await chromium.newContext({
      viewport: { width: 1920, height: 1080 },
    });
    secondScreen = await context.newPage();
    await secondScreen.addInitScript(() => {
      const seen = (window.__liveSeenAt = {});
      new MutationObserver(() => {
        for (const element of document.querySelectorAll(".live-content")) {
          const text = element.textContent;
          if (!(text in seen)) seen[text] = Date.now();
        }
      }).observe(document, {
        childList: true,
        subtree: true,
        characterData: true,
      });
    });
    await secondScreen.goto(`${pages.url}/index.html`);
  }),
);

after(async () => {
  boxes?.stop();
  await host?.stop();
  await chromium?.close();
  await pages?.close();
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
  "a fresh start installs the published package and shows the demo school",
  { skip },
  withLogs(async () => {
    await host.waitForLine("the display mounted", MOUNTED, 40_000);
    console.log(
      `host start to the mounted display: ${((Date.now() - hostStartedAt) / 1000).toFixed(1)} s`,
    );
    assertInstalledAtStart(host.lines);
    assert.deepEqual(
      readFileSync(path.join(home.appData, "interface.zip")),
      readFileSync(packageFile),
    );
    assert.equal(count(management.lines, PACKAGE_DOWNLOAD), 1);
    assert.equal(count(management.lines, "GET /live/auth 200"), 1);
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
    await assertDemoNoticesShown(
      () => capturePixels(xvfb.display, hostWindow.id),
      () => shotLines("system-display"),
    );
    assert.equal(boxes.count(), 0);
  }),
);

test(
  "a live broadcast sent from the real window shows on the second screen within a second",
  { skip },
  withLogs(async () => {
    await secondScreen.waitForSelector('[data-view="infotainment"]', {
      state: "attached",
      timeout: 20_000,
    });
    await secondScreen.waitForSelector("#loading-screen", {
      state: "hidden",
      timeout: 20_000,
    });
    const message = `Rendkivuli tajekoztato ${Date.now() % 100000}`;

    pressKeys(xvfb.display, hostWindow.id, "F2");
    await waitForSignInForm("system-sign-in");
    typeText(xvfb.display, hostWindow.id, ACCESS_KEY);
    pressKeys(xvfb.display, hostWindow.id, "Return");
    const hubItem = await waitForLine(
      "the hub's live item",
      /^e[l1]\S{0,2} inform/, // "El" is read as "E1" at times
      "system-hub",
    );
    clickAt(xvfb.display, hostWindow.id, ...centre(hubItem));
    const field = await waitForLine(
      "the live panel's text field",
      /^tartalom$/,
      "system-live-panel",
    );
    clickAt(xvfb.display, hostWindow.id, ...centre(field));
    typeText(xvfb.display, hostWindow.id, message);
    // The send button is the form's green (#4caf50) box; its white label reads poorly.
    const send = colourBox(
      capturePixels(xvfb.display, hostWindow.id),
      SEND_GREEN,
    );
    assert.ok(
      send && send.right - send.left > 40 && send.bottom - send.top > 20,
      `no green send button: ${JSON.stringify(send)}`,
    );
    movePointer(xvfb.display, hostWindow.id, ...centre(send));
    const sentAt = Date.now();
    clickPointer(xvfb.display);

    const shownAt = await waitFor(
      "the broadcast on the second screen",
      () => secondScreen.evaluate((text) => window.__liveSeenAt[text], message),
      10_000,
      50,
    );
    const latency = shownAt - sentAt;
    // The emulator's commit time splits the way in two: the sending window, the receiving screen.
    const stored = await firestore.get("store/live");
    assert.equal(stored.data.content, message);
    const committedAt = Date.parse(stored.updateTime);
    console.log(
      `live broadcast: click to Chromium showing it ${latency} ms (click to commit ${committedAt - sentAt} ms, commit to shown ${shownAt - committedAt} ms)`,
    );
    await secondScreen.screenshot({
      path: path.join(screenshots, "system-second-screen-live.png"),
    });
    // The second screen follows the stored write within a second. The click's own way
    // to the emulator grows with machine load (0.5-0.9 s at load 9 on two cores), so the
    // whole way gets a looser bound.
    assert.ok(
      shownAt - committedAt < 1000,
      `shown ${shownAt - committedAt} ms after the write was stored`,
    );
    assert.ok(latency < 3000, `shown ${latency} ms after the click`);

    // The panel went back to the hub; F2 leads back to the display, which shows it too.
    pressKeys(xvfb.display, hostWindow.id, "F2");
    await waitForLine(
      "the broadcast on the host's display",
      new RegExp(plainText(message)),
      "system-display-live",
    );
    await firestore.remove("store/live");
    await waitFor(
      "the broadcast gone from the second screen",
      async () => (await secondScreen.locator(".live-content").count()) === 0,
      5000,
    );
  }),
);

test(
  "in the real window the panel saves its CSV export and names the file; an alert covers the panel until the signed-in staff end it",
  { skip },
  withLogs(async () => {
    pressKeys(xvfb.display, hostWindow.id, "F2");
    await waitForSignInForm("system-export-sign-in");
    typeText(xvfb.display, hostWindow.id, ACCESS_KEY);
    pressKeys(xvfb.display, hostWindow.id, "Return");
    // A hovered menu item is lighter and reads poorly: the pointer goes to a corner.
    movePointer(xvfb.display, hostWindow.id, 5, 5);
    const changesItem = await waitForLine(
      "the hub's changes item",
      /^valtozasok$/,
      "system-export-hub",
    );
    clickAt(xvfb.display, hostWindow.id, ...centre(changesItem));
    await waitForLine(
      "the changes panel",
      /^valtozasok$/,
      "system-export-panel",
    );
    // The export is an icon without text: the second of the large frame's
    // corner buttons (the frame starts at 10vw, 10vh; the icon is 28 px at 60 px, 20 px).
    clickAt(xvfb.display, hostWindow.id, 192 + 60 + 14, 108 + 20 + 14);
    // The host logs the file once it is written whole.
    const downloads = path.join(home.home, "Downloads");
    const savedLine = await host.waitForLine(
      "the export saved",
      /^\[EXPORT\] Saved \d+ bytes to /,
      10_000,
    );
    const saved = savedLine.slice(savedLine.indexOf(" to ") + 4);
    assert.equal(path.dirname(saved), downloads);
    assert.match(path.basename(saved), /^maivaltozasok_export_.*\.csv$/);
    const csv = readFileSync(saved, "utf8");
    assert.match(csv, /^\uFEFFÓra száma;Tantárgy;/);
    // OCR splits the long path; its file name's stem is enough.
    await waitForLine(
      "the panel naming the file",
      /a fajl mentve.*maivaltozasok/,
      "system-export-saved",
    );

    try {
      await firestore.write("store/overlayalert", {
        content: "Tuzriado gyakorlat",
        backgroundColor: "#B00020",
        color: "#FFFFFF",
        icon: "flame",
        expireOn: new Date(Date.now() + 120_000),
      });
      await waitFor(
        "the alert over the panel",
        () =>
          colourShare(
            capturePixels(xvfb.display, hostWindow.id),
            [0xb0, 0x00, 0x20],
          ) > 0.6,
        6000,
        200,
      );
      // Around the pointer, still over the export button, nothing but the
      // alert: no tooltip of the button's title stands over it.
      const { width, rgb } = capturePixels(xvfb.display, hostWindow.id);
      let other = 0;
      for (let y = 100; y < 300; y++)
        for (let x = 200; x < 450; x++) {
          const i = (y * width + x) * 3;
          if (
            Math.abs(rgb[i] - 0xb0) > 6 ||
            rgb[i + 1] > 6 ||
            Math.abs(rgb[i + 2] - 0x20) > 6
          )
            other++;
        }
      assert.equal(other, 0, "pixels other than the alert's near the pointer");
      const end = await waitForLine(
        "the alert's end button",
        /figyelmeztetes befejezese/,
        "system-alert-over-panel",
      );
      clickAt(xvfb.display, hostWindow.id, ...centre(end));
      await waitFor(
        "store/overlayalert deleted",
        async () => (await firestore.get("store/overlayalert")) === null,
        6000,
        200,
      );
      await waitForLine(
        "the changes panel again",
        /^valtozasok$/,
        "system-export-panel-after-alert",
      );
    } finally {
      // Left behind, it would cover the later tests' screens.
      await firestore.remove("store/overlayalert");
    }
    pressKeys(xvfb.display, hostWindow.id, "F2");
    await waitFor(
      "the display again",
      () =>
        colourShare(
          capturePixels(xvfb.display, hostWindow.id),
          NOTICE_COLOURS[2],
        ) > 0.01,
      10_000,
      250,
    );
  }),
);

test(
  "a newer package and an update:force_check command reload the display into the new version",
  { skip },
  withLogs(async () => {
    const checksBefore = count(management.lines, "GET /updates/spa 200");
    const mountsBefore = count(host.lines, MOUNTED);
    // Publish: the server re-reads its package file when it changes.
    renameSync(newerPackage, packageFile);
    const command = `force-check-${Date.now()}`;
    await firestore.write(`messages/${command}`, {
      event: "update:force_check",
      data: null,
      pendingTo: [deviceId],
      expiry: new Date(Date.now() + 120_000),
    });
    const sentAt = Date.now();
    await waitFor(
      "the new version's script served to the window",
      () =>
        host.lines.includes(
          `[ZIPHTTP] File found and served: spa/assets/${newerScript}`,
        ),
      20_000,
    );
    console.log(
      `update:force_check to the new version's script in the window: ${Date.now() - sentAt} ms`,
    );
    assert.ok(
      count(management.lines, "GET /updates/spa 200") > checksBefore,
      "the display asked for the published package",
    );
    assert.equal(count(management.lines, PACKAGE_DOWNLOAD), 2);
    assert.deepEqual(
      readFileSync(path.join(home.appData, "interface.zip")),
      readFileSync(packageFile),
    );
    await waitFor(
      "the display mounted again",
      () => count(host.lines, MOUNTED) === mountsBefore + 1,
      20_000,
    );
    // The only device acknowledged the command, which deletes it.
    assert.equal(await firestore.get(`messages/${command}`), null);
    // The new page knows its version: it asks again and downloads nothing.
    await waitFor(
      "the new page's own update check",
      () => count(management.lines, "GET /updates/spa 200") >= checksBefore + 2,
      10_000,
    );
    await sleep(2000);
    assert.equal(count(management.lines, PACKAGE_DOWNLOAD), 2);
    assert.equal(count(host.lines, MOUNTED), mountsBefore + 1);
  }),
);

test(
  "a device the server does not admit shows the unauthorized-device screen with its id",
  { skip },
  withLogs(async () => {
    await host.stop();
    // Any machine id but this computer's; its device id starts "8ecd20f".
    const machineId = "5e1f0e2e0000400080000000unadmitt";
    const refusedId = deviceIdOf(machineId);
    assert.notEqual(refusedId, deviceId);
    const refusals = count(management.lines, "GET /live/auth 401");
    const admissions = count(management.lines, "GET /live/auth 200");
    home.remove();
    home = makeHome();
    host = startHostWithMachineId(
      binary,
      localStackHostEnv(home.home, xvfb.display),
      work,
      machineId,
    );
    await waitFor(
      "the refused sign-in",
      () => count(management.lines, "GET /live/auth 401") > refusals,
      30_000,
    );
    hostWindow = await waitFor(
      "the window",
      () => {
        try {
          return windowGeometry(xvfb.display, "Ervalda");
        } catch {
          return null;
        }
      },
      10_000,
    );
    const shown = await waitForLine(
      "the device id's first 7 characters",
      new RegExp(`^${refusedId.slice(0, 7)}$`),
      "system-unauthorized",
    );
    // Nothing else is written: only the id's start, on the loading screen's black.
    const lines = shotLines("system-unauthorized");
    assert.deepEqual(
      lines.map((l) => l.text),
      [shown.text],
    );
    const pixels = capturePixels(xvfb.display, hostWindow.id);
    assert.ok(colourShare(pixels, [0, 0, 0], 2) > 0.8);
    assert.equal(count(host.lines, MOUNTED), 0);
    assert.equal(count(management.lines, "GET /live/auth 200"), admissions);
  }),
);

test(
  "the same fresh start under cage installs the package and shows the demo school",
  { skip: skip ?? missingForCage() },
  withLogs(async () => {
    await host.stop();
    home.remove();
    home = makeHome();
    const downloads = count(management.lines, PACKAGE_DOWNLOAD);
    const kiosk = await startCage(
      binary,
      home.home,
      localStackHostEnv(home.home, xvfb.display),
    );
    host = kiosk.cage; // its output is the host's, for the failure report
    try {
      await kiosk.cage.waitForLine("the display mounted", MOUNTED, 40_000);
      assertInstalledAtStart(kiosk.cage.lines);
      assert.equal(count(management.lines, PACKAGE_DOWNLOAD), downloads + 1);
      assert.deepEqual(
        readFileSync(path.join(home.appData, "interface.zip")),
        readFileSync(packageFile),
      );
      const file = path.join(screenshots, "system-cage-display.png");
      await assertDemoNoticesShown(
        () => grab(kiosk.env),
        () => {
          savePng(grab(kiosk.env), file);
          return readLines(file);
        },
      );
      // The window covers cage's whole output: its black shows nowhere, such
      // as above the status bar, where only the page's background is.
      const shot = grab(kiosk.env);
      assert.deepEqual([shot.width, shot.height], [1920, 1080]);
      const top = { rgb: shot.rgb.subarray(0, shot.width * 3 * 16) };
      assert.equal(colourShare(top, [0, 0, 0], 8), 0);
    } finally {
      await kiosk.stop();
    }
  }),
);
