// Staff sign-in end to end: the local stack (emulators with the demo school,
// the reference management server signing staff in and serving the staff
// panel's own build at /panel/), Debian Chromium at /panel/ on a phone and an office
// screen, and the host's real WebKitGTK window under Xvfb as the wall screen.
// What staff add from a browser shows on the wall screen; the log names who
// wrote it; the wall screen's own F2 panel still signs in; the sixth wrong key
// within a minute is refused.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";

import {
  answerUpdateBoxes,
  launchChromium,
  logsOnFailure,
  makeHome,
  MOUNTED,
  movePointer,
  plainText,
  pressKeys,
  readLines,
  schoolMorningZone,
  screenshot,
  startHost,
  startXvfb,
  typeText,
  waitFor,
  windowGeometry,
} from "./lib.mjs";
import {
  ACCESS_KEY,
  ACCESS_KEY_LABEL,
  ADMIN_KEY,
  PANEL_URL,
} from "../../server/localstack.mjs";
import {
  ensureLocalStackBuild,
  localFirestore,
  localStackHostEnv,
  missingForEmulators,
  packageInterface,
  panelDistOf,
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
const VIEWPORTS = {
  phone: { width: 360, height: 740 },
  office: { width: 1366, height: 768 },
};
// What each browser adds: words that read well on the wall screen (its OCR
// drops accents), a lesson near the top of the changes and urgent notices,
// which come first.
const WRITES = {
  phone: {
    subject: "Asztronomia",
    teacher: "Horvath Rita",
    notice: "Kirandulas a Matraba",
  },
  office: {
    subject: "Robotika",
    teacher: "Lakatos Pal",
    notice: "Sportnap pentekre",
  },
};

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
  return undefined;
}
const skip = missing();

const firestore = localFirestore();

let work, stack, management, xvfb, home, host, boxes, hostWindow, chromium;

const withLogs = (body) =>
  logsOnFailure(() => ({ host, "management server": management }), body);

function shotLines(name) {
  mkdirSync(screenshots, { recursive: true });
  const file = path.join(screenshots, `${name}.png`);
  screenshot(xvfb.display, hostWindow.id, file);
  return readLines(file);
}

// Waits until a line of the host's window reads as `pattern` (accents dropped).
function waitForLine(what, pattern, name, timeoutMs = 20_000) {
  let seen = [];
  return waitFor(
    `${what} on the wall screen`,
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

// A browser page at /panel/ in the viewport of `kind`.
async function openPanel(kind) {
  const context = await chromium.newContext({
    viewport: VIEWPORTS[kind],
    isMobile: kind === "phone",
    hasTouch: kind === "phone",
  });
  const page = await context.newPage();
  await page.goto(PANEL_URL);
  await page.locator('input[name="access-key"]').waitFor();
  return page;
}

// Signs in and returns the time from pressing "Bejelentkezés" to the hub.
async function signIn(page, key) {
  await page.fill('input[name="access-key"]', key);
  const pressed = Date.now();
  await page.getByRole("button", { name: "Bejelentkezés" }).click();
  await page.locator("nav.hub").waitFor();
  return Date.now() - pressed;
}

async function choose(page, label) {
  await page.locator(".menu-item", { hasText: label }).click();
  await page.locator(".panel-header", { hasText: label }).waitFor();
}

// About 7 o'clock, before the first lesson, in the zone of the wall screen
// and of the demo content written for it.
const wallZone = schoolMorningZone(7);

before(
  withLogs(async () => {
    if (skip) return;
    assert.ok(binary, "TALVANE_BIN names the host");
    work = mkdtempSync(path.join(tmpdir(), "talvane-staff-"));
    stack = startFirebaseStack(work);
    await ensureLocalStackBuild(uiDist);
    await ensureLocalStackBuild(uiDist, { panel: true });
    const packageFile = path.join(work, "packages", "interface-e2e.zip");
    await packageInterface(uiDist, packageFile);
    const panelPackageFile = path.join(work, "packages", "panel-e2e.zip");
    await packageInterface(panelDistOf(uiDist), panelPackageFile, {
      panel: true,
    });
    management = await startManagementServer(packageFile, "*", {
      panelPackageFile,
    });
    xvfb = await startXvfb();
    chromium = await launchChromium(root);
    const failure = await stack.started;
    if (failure) throw failure;
    await seedDemo(wallZone);

    home = makeHome();
    boxes = answerUpdateBoxes(xvfb.display);
    // Before the first lesson, whatever the hour here: every lesson's changes
    // are shown (after school none is).
    host = startHost(binary, {
      ...localStackHostEnv(home.home, xvfb.display),
      TZ: wallZone,
    });
    await host.waitForLine("the display mounted", MOUNTED, 60_000);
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
  }),
);

after(async () => {
  boxes?.stop();
  await host?.stop();
  await chromium?.close();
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
  "staff at /panel/ on a phone and at the office add a substitution and a notice, and the wall screen shows them",
  { skip },
  withLogs(async () => {
    for (const kind of ["phone", "office"]) {
      const { subject, teacher, notice } = WRITES[kind];
      const page = await openPanel(kind);
      const took = await signIn(page, ACCESS_KEY);
      console.log(`${kind}: "Bejelentkezés" to the hub ${took} ms`);

      await choose(page, "Változások");
      await page.click('[aria-label="Új változás"]');
      const change = page.locator('[data-dialog="add-change"]');
      await change.locator('input[name="lesson"]').fill("1");
      await change.locator('input[name="subject"]').fill(subject);
      await change.locator('input[name="from"]').fill(teacher);
      await change.locator('input[name="to"]').fill("Fekete Zsolt");
      await change.getByText("Küldés").click();
      await change.waitFor({ state: "detached" });
      await page.click('[aria-label="Vissza"]');

      await choose(page, "Információk");
      await page.click('[aria-label="Új információ"]');
      const info = page.locator('[data-dialog="add-info"]');
      await info.locator('input[name="title"]').fill(notice);
      await info.locator('[role="radio"][aria-label="Sürgős"]').click();
      await info.getByText("Küldés").click();
      await info.waitFor({ state: "detached" });
      await page
        .locator(".management-item .title", { hasText: notice })
        .waitFor();
      await page.screenshot({
        path: path.join(screenshots, `staff-panel-${kind}.png`),
      });
      // Leaving the page ends its session.
      await page.context().close();
    }

    for (const kind of ["phone", "office"]) {
      const { subject, notice } = WRITES[kind];
      await waitForLine(
        `the ${kind}'s substitution`,
        new RegExp(`1\\. ora - ${plainText(subject)}`),
        `staff-panel-wall-${kind}-change`,
      );
      await waitForLine(
        `the ${kind}'s notice`,
        new RegExp(plainText(notice)),
        `staff-panel-wall-${kind}-notice`,
      );
    }
    const changes = (await firestore.list("changes")).filter((d) =>
      ["Asztronomia", "Robotika"].includes(d.data.subject),
    );
    assert.equal(changes.length, 2);
    for (const { data } of changes) {
      assert.match(data.editedBy, /^staff-[0-9a-f]{32}$/);
      assert.ok(data.editedAt instanceof Date, JSON.stringify(data));
    }
    await waitFor(
      "the browsers' sessions ended",
      async () => (await firestore.list("staffSessions")).length === 0,
      10_000,
      200,
    );
  }),
);

test(
  "the log, read with the admin key, shows the writes under the label Titkárság",
  { skip },
  withLogs(async () => {
    const page = await openPanel("office");
    await signIn(page, ADMIN_KEY);
    await choose(page, "Napló");
    const rows = page.locator(".audit-entry");
    await waitFor("the log's entries", async () => (await rows.count()) >= 4);
    const entries = await rows.evaluateAll((all) =>
      all.map((entry) =>
        [".audit-who", ".audit-action", ".audit-path", ".audit-summary"].map(
          (part) => entry.querySelector(part).textContent,
        ),
      ),
    );
    await page.screenshot({
      path: path.join(screenshots, "staff-panel-log.png"),
    });
    // Newest first: the office's notice and change, then the phone's.
    assert.deepEqual(
      entries.map(([who, action, , summary]) => [who, action, summary]),
      [
        [ACCESS_KEY_LABEL, "Létrehozás", `Információ: ${WRITES.office.notice}`],
        [ACCESS_KEY_LABEL, "Létrehozás", "Helyettesítés: 1. óra, Robotika"],
        [ACCESS_KEY_LABEL, "Létrehozás", `Információ: ${WRITES.phone.notice}`],
        [ACCESS_KEY_LABEL, "Létrehozás", "Helyettesítés: 1. óra, Asztronomia"],
      ],
    );
    for (const [, , where] of entries)
      assert.match(where, /^(changes|informations)\/[A-Za-z0-9]{20}$/);
    await page.context().close();
  }),
);

test(
  "F2 on the wall screen still opens the panel and signs in",
  { skip },
  withLogs(async () => {
    const signIns = () =>
      management.lines.filter((l) =>
        /^\[STAFF\] sign-in ok client=127\.0\.0\.1 uid=staff-[0-9a-f]{32} admin=false$/.test(
          l,
        ),
      ).length;
    const before = signIns();
    pressKeys(xvfb.display, hostWindow.id, "F2");
    // The key field has the focus at once: the keys go to it without a click. (Its
    // focus ring keeps the OCR from reading the placeholder; the heading's "ő" reads
    // as anything.)
    await waitForLine(
      "the sign-in form",
      /^vezerl.panel$/,
      "staff-panel-wall-sign-in",
    );
    typeText(xvfb.display, hostWindow.id, ACCESS_KEY);
    pressKeys(xvfb.display, hostWindow.id, "Return");
    // A hovered menu item is lighter and reads poorly: the pointer goes to a corner.
    movePointer(xvfb.display, hostWindow.id, 5, 5);
    await waitForLine(
      "the hub's changes item",
      /^valtozasok$/,
      "staff-panel-wall-hub",
    );
    assert.equal(signIns(), before + 1);
    assert.equal((await firestore.list("staffSessions")).length, 1);
    // Back to the display: the session ends and the display is still running.
    pressKeys(xvfb.display, hostWindow.id, "F2");
    await waitFor(
      "the wall screen's session ended",
      async () => (await firestore.list("staffSessions")).length === 0,
      10_000,
      200,
    );
    await waitForLine(
      "the display again",
      new RegExp(plainText(WRITES.office.notice)),
      "staff-panel-wall-display-again",
    );
    assert.ok(
      !host.lines.some((line) => line.includes("UI freeze detected")),
      "the watchdog never fired",
    );
  }),
);

// Last: the server refuses this machine's sign-ins for a minute from here on.
test(
  "the sixth wrong key within a minute is refused with the wait in seconds",
  { skip },
  withLogs(async () => {
    const page = await openPanel("phone");
    const error = page.locator(".error-message");
    const field = page.locator('input[name="access-key"]');
    for (let attempt = 1; attempt <= 5; attempt++) {
      await field.fill(`rossz-kulcs-${attempt}`);
      await page.getByRole("button", { name: "Bejelentkezés" }).click();
      // A wrong key's answer empties the field.
      await waitFor(
        "the wrong key's answer",
        async () => (await field.inputValue()) === "",
      );
      assert.equal(
        await error.textContent(),
        "Helytelen kulcskód! Keresse fel az adminisztrátort.",
      );
    }
    await field.fill("rossz-kulcs-6");
    await page.getByRole("button", { name: "Bejelentkezés" }).click();
    const text = await waitFor("the limit's text", async () => {
      const shown = await error.textContent();
      return shown?.startsWith("Túl sok") ? shown : null;
    });
    assert.match(
      text,
      /^Túl sok hibás próbálkozás\. Próbálja újra ([1-9]|[1-5]\d|60) másodperc múlva\.$/,
    );
    await page.screenshot({
      path: path.join(screenshots, "staff-panel-limited.png"),
    });
    assert.ok(
      management.lines.some((l) =>
        l.startsWith("[STAFF] sign-in limited client=127.0.0.1"),
      ),
    );
    // No key reached the server's log.
    assert.deepEqual(
      management.lines.filter(
        (l) => l.includes("rossz-kulcs") || l.includes(ACCESS_KEY),
      ),
      [],
    );
    await page.context().close();
  }),
);
