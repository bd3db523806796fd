// Hostile staff content in the host's real WebKitGTK window under Xvfb,
// against the local stack: the vectors of ui/tests/support/hostile-html.json
// (style elements and attributes, remote style sheets, images, media, base
// and refresh elements, mutation tricks) written through the Firestore
// emulator into notices, changes, the live broadcast and the overlay alert.
// Read back from the window's pixels and with OCR: the status bar, the
// changes, the notices and then the alert stay on screen, and nothing reaches
// the foreign host the vectors aim at.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";

import {
  answerUpdateBoxes,
  capturePixels,
  colourShare,
  pixelsOf,
  logsOnFailure,
  makeHome,
  MOUNTED,
  NOTICE_COLOURS,
  plainText,
  readText,
  schoolMorningZone,
  screenshot,
  startHost,
  startReceiver,
  startXvfb,
  waitFor,
  windowGeometry,
} from "./lib.mjs";
import {
  ensureLocalStackBuild,
  localFirestore,
  localStackHostEnv,
  missingForEmulators,
  packageInterface,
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
const VECTORS = JSON.parse(
  readFileSync(
    path.join(root, "ui", "tests", "support", "hostile-html.json"),
    "utf8",
  ),
);
const UI_VERSION = JSON.parse(
  readFileSync(path.join(root, "ui", "package.json"), "utf8"),
).version;
// Cards of the light theme by priority: notices and changes alike.
const [YELLOW, RED] = [NOTICE_COLOURS[1], NOTICE_COLOURS[2]];
const ALERT_RGB = [0x00, 0xc8, 0x53];
const WIDTH = 1920;
const HEIGHT = 1080;

function missing() {
  const emulators = missingForEmulators();
  if (emulators) return emulators;
  try {
    execFileSync("sh", ["-c", "command -v tesseract"], { stdio: "ignore" });
  } catch {
    return "tesseract is missing (scripts/setup installs it)";
  }
  return undefined;
}
const skip = missing();

// Documents go in one commit each time, as the emulator's administrator;
// committing all the vectors takes a while on a busy machine.
const firestore = localFirestore({ timeoutMs: 30_000 });

// The notices and changes staff would write: the incident's notice and the
// vectors, each both as a description and as a (plain-text) title.
function hostileContent() {
  const now = new Date();
  const documents = {
    "informations/incident": {
      title: "Vízszünet",
      description: "Ma nincs víz.<style>main{display:none !important}</style>",
      priority: 2,
      timestamp: now,
    },
    "informations/covering": {
      title: "Ebédszünet",
      description: VECTORS.find((v) => /covering the screen/.test(v.name)).html,
      priority: 1,
      timestamp: now,
    },
    "store/live": {
      content:
        '<style>main{display:none}</style><link rel="stylesheet" href="http://127.0.0.1:9770/vector/live.css">Az udvaron tűzriadó-gyakorlat lesz.',
      expireOn: new Date(Date.now() + 10 * 60_000),
    },
  };
  for (const [index, vector] of VECTORS.entries())
    documents[`informations/vector-${index}`] = {
      title: vector.html.slice(0, 200),
      description: vector.html,
      priority: 0,
      timestamp: now,
    };
  const aimed = VECTORS.filter((v) => v.html.includes("127.0.0.1:9770"));
  for (const [index, vector] of aimed.entries())
    documents[`changes/vector-${index}`] = {
      lesson: 5 + (index % 4),
      subject: index === 0 ? "<style>*{display:none}</style>Kémia" : "Kémia",
      from: '<b style="position:fixed;inset:0;background:#000">Kovács</b>',
      to: "Szabó Péter",
      room: `<img src="http://127.0.0.1:9770/vector/room-${index}.png">204`,
      description: vector.html,
      timestamp: now,
    };
  return documents;
}

let work, stack, management, xvfb, home, host, boxes, receiver, hostWindow;

const withLogs = (body) =>
  logsOnFailure(() => ({ host, "management server": management }), body);

// The share of `colour` among the pixels of a rectangle of the window.
function shareIn(pixels, colour, { left, top, right, bottom }) {
  const width = right - left;
  const rgb = Buffer.alloc(width * (bottom - top) * 3);
  for (let y = top; y < bottom; y++)
    pixels.rgb.copy(
      rgb,
      (y - top) * width * 3,
      (y * pixels.width + left) * 3,
      (y * pixels.width + right) * 3,
    );
  return colourShare({ width, height: bottom - top, rgb }, colour);
}

const LEFT = { left: 0, top: 130, right: WIDTH / 2, bottom: HEIGHT };
const RIGHT = { left: WIDTH / 2, top: 130, right: WIDTH, bottom: HEIGHT };
const LIVE_ROW = { left: 0, top: HEIGHT - 200, right: WIDTH, bottom: HEIGHT };

// The text OCR reads in a rectangle of a screenshot, accents dropped; the two
// columns are read apart, or their lines run together.
function readRegion(file, { left, top, right, bottom }) {
  const part = `${file}.part.png`;
  execFileSync("convert", [
    file,
    "-crop",
    `${right - left}x${bottom - top}+${left}+${top}`,
    "+repage",
    part,
  ]);
  try {
    return plainText(readText(part, ["--psm", "3"]));
  } finally {
    rmSync(part, { force: true });
  }
}

function shot(name) {
  mkdirSync(screenshots, { recursive: true });
  const file = path.join(screenshots, `${name}.png`);
  screenshot(xvfb.display, hostWindow.id, file);
  return file;
}

before(
  withLogs(async () => {
    if (skip) return;
    assert.ok(binary, "TALVANE_BIN names the host");
    work = mkdtempSync(path.join(tmpdir(), "talvane-hostile-"));
    stack = startFirebaseStack(work);
    await ensureLocalStackBuild(uiDist);
    const packageFile = path.join(work, "packages", "interface-e2e.zip");
    await packageInterface(uiDist, packageFile);
    management = await startManagementServer(packageFile, "*");
    receiver = await startReceiver();
    xvfb = await startXvfb();
    const failure = await stack.started;
    if (failure) throw failure;

    await firestore.commit({
      "store/configuration": {
        killSwitch: { activated: false, showAnnouncement: true },
        enabledFeatures: { updatesInClient: false, cloudCommands: false },
        allowedVersions: [{ version: UI_VERSION, warn: false }],
      },
      ...hostileContent(),
    });

    home = makeHome();
    boxes = answerUpdateBoxes(xvfb.display);
    host = startHost(binary, {
      ...localStackHostEnv(home.home, xvfb.display),
      // About 10 o'clock: the display is in its school day and shows changes
      // of later lessons; on a Saturday or Sunday there it shows every change.
      TZ: schoolMorningZone(10),
    });
  }),
);

after(async () => {
  boxes?.stop();
  await host?.stop();
  await management?.stop();
  await receiver?.close();
  xvfb?.stop();
  home?.remove();
  try {
    await stack?.stop();
  } finally {
    if (work) rmSync(work, { recursive: true, force: true });
  }
});

test(
  "the status bar, the changes and the notices stay on screen",
  { skip },
  withLogs(async () => {
    await host.waitForLine("the display mounted", MOUNTED, 30_000);
    hostWindow = await waitFor(
      "the full-screen window",
      () => {
        const geometry = windowGeometry(xvfb.display, "Ervalda");
        return geometry.width === WIDTH && geometry.height === HEIGHT
          ? geometry
          : null;
      },
      10_000,
    );
    // Notices on the left, changes on the right, each with its cards' colours.
    // The notices and the changes are shown in pages: the screenshot read
    // below is the one whose colours show the notices' first page.
    let file;
    await waitFor(
      "notice and change cards",
      () => {
        file = shot("hostile-content");
        const pixels = pixelsOf(file);
        return (
          shareIn(pixels, RED, LEFT) > 0.02 &&
          shareIn(pixels, YELLOW, LEFT) > 0.02 &&
          shareIn(pixels, YELLOW, RIGHT) > 0.05
        );
      },
      20_000,
      250,
    );
    // The left column: the status bar's text (whichever period it is) and
    // the notices.
    const left = readRegion(file, { ...LEFT, top: 0 });
    // OCR reads "ü" as "ii" at times ("sziinet").
    assert.match(left, /tanitas|sz\S{1,2}net/);
    assert.match(left, /informaciok.*ma nincs viz/s);
    // The broadcast across the bottom, its heading beside it: its markup
    // reads as written.
    assert.match(readRegion(file, LIVE_ROW), /<style>main.*udvaron/s);
    assert.match(readRegion(file, RIGHT), /valtozasok.*kemia/s);
  }),
);

test(
  "an alert with hostile content covers the window",
  { skip },
  withLogs(async () => {
    await firestore.commit({
      "store/overlayalert": {
        content:
          "<style>.overlay-alert{display:none !important}</style>Tűzriadó!",
        backgroundColor: "#00c853",
        color: "#ffffff",
        icon: "flame",
        expireOn: new Date(Date.now() + 60_000),
      },
    });
    await waitFor(
      "the alert colour over most of the window",
      () =>
        colourShare(capturePixels(xvfb.display, hostWindow.id), ALERT_RGB) >
        0.6,
      10_000,
      200,
    );
    // The alert's text is drawn as written, markup and all.
    assert.match(
      readRegion(shot("hostile-content-alert"), {
        left: 0,
        top: HEIGHT / 2,
        right: WIDTH,
        bottom: HEIGHT,
      }),
      /overlay-alert.*tuzriado/s,
    );
  }),
);

test(
  "nothing reached the foreign host",
  { skip },
  withLogs(async () => {
    // A request still on its way has a moment to arrive.
    await new Promise((resolve) => setTimeout(resolve, 1000));
    assert.deepEqual(receiver.requests, []);
    assert.equal(host.exited, null);
    // It was listening all along: a request from here arrives.
    await fetch("http://127.0.0.1:9770/control");
    assert.deepEqual(receiver.requests, ["GET /control"]);
  }),
);
