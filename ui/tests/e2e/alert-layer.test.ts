// The overlay alert in Chromium against the emulators: written while the
// page shows anything at all (the panel, a dialog with typed text, the
// loading screen, the maintenance screen, the version error, whatever page
// script puts in the browser's top layer), it covers the whole window; and
// F1's note neither blocks the page nor stands over the alert.
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { mkdirSync } from "node:fs";
import { inflateSync } from "node:zlib";
import { resolve } from "node:path";
import { deleteDoc, doc, getDoc, setDoc, Timestamp } from "firebase/firestore";
import type { BrowserContext, Page } from "playwright-core";
import { hostStandIn, waitForDisplay } from "../support/browser";
import { adminClient, clearFirestore, type Client } from "../support/emulators";
import { longMessage } from "../support/demo-morning";
import { DEFAULT_CONFIGURATION, PAGE_PROJECT } from "../support/page-fixture";
import { startStaffFixture, type StaffFixture } from "./staffstack";

const SCREENSHOTS =
  process.env.UI_SCREENSHOT_DIR ??
  resolve(import.meta.dirname, "../../../tmp/ui-screenshots");
const ACCESS_KEY = "tanari-kulcs";
const ALERT_TEXT = "Tűzriadó! Kérjük, hagyja el az épületet!";
const VIEWPORT = { width: 1920, height: 1080 };
const ALERT_BACKGROUND = "#b00020";
const ALERT_RGB = [0xb0, 0x00, 0x20];

let fixture: StaffFixture;
let owner: Client;
let context: BrowserContext | undefined;
let page: Page;
let consoleLines: string[] = [];
/** Browser dialogs the page opened; never answered, so one would block the page. */
let browserDialogs: string[] = [];

async function openPage(withHost = false): Promise<void> {
  context = await fixture.chromium.browser.newContext({
    viewport: VIEWPORT,
    timezoneId: "Europe/Budapest",
  });
  page = await context.newPage();
  consoleLines = [];
  browserDialogs = [];
  page.on("console", (message) => consoleLines.push(message.text()));
  page.on("pageerror", (error) => console.error("[page error]", error));
  page.on("dialog", (dialog) => void browserDialogs.push(dialog.message()));
  if (withHost)
    await page.addInitScript(hostStandIn, {
      deviceId: "a1e47000".repeat(8),
      isDev: false,
    });
  await page.clock.install();
  await page.goto(fixture.pageUrl);
}

async function openDisplay(withHost = false): Promise<void> {
  await openPage(withHost);
  await waitForDisplay(page);
}

async function signedInPanel(): Promise<void> {
  await setDoc(doc(owner.db, "store", "auth"), {
    tokens: [ACCESS_KEY],
    adminTokens: ["admin-kulcs"],
  });
  await openDisplay();
  await page.keyboard.press("F2");
  await page.fill('input[name="access-key"]', ACCESS_KEY);
  await page.keyboard.press("Enter");
  await page.locator("nav.hub").waitFor();
}

// The alert is written from outside the page (any screen's staff could send it).
const alertDoc = () => doc(owner.db, "store", "overlayalert");
async function sendAlert(): Promise<void> {
  const now = await page.evaluate(() => Date.now());
  await setDoc(alertDoc(), {
    content: ALERT_TEXT,
    backgroundColor: ALERT_BACKGROUND,
    color: "#ffffff",
    icon: "flame",
    expireOn: Timestamp.fromMillis(now + 120_000),
  });
  await page.locator(".overlay-alert").waitFor();
}

/**
 * Where the alert's box lies, and whether it is what the window shows at
 * its centre and four corners.
 */
function alertCoverage(): Promise<{
  box: number[];
  shownAt: Record<string, boolean>;
}> {
  return page.evaluate(() => {
    const alert = document.querySelector(".overlay-alert")!;
    const box = alert.getBoundingClientRect();
    const [w, h] = [innerWidth, innerHeight];
    const points: Record<string, [number, number]> = {
      centre: [w / 2, h / 2],
      "top left": [0, 0],
      "top right": [w - 1, 0],
      "bottom left": [0, h - 1],
      "bottom right": [w - 1, h - 1],
    };
    const shownAt: Record<string, boolean> = {};
    for (const [name, [x, y]] of Object.entries(points))
      shownAt[name] =
        document.elementFromPoint(x, y)?.closest(".overlay-alert") === alert;
    return { box: [box.x, box.y, box.width, box.height], shownAt };
  });
}

async function expectAlertOnTop(): Promise<void> {
  expect(await alertCoverage()).toEqual({
    box: [0, 0, VIEWPORT.width, VIEWPORT.height],
    shownAt: {
      centre: true,
      "top left": true,
      "top right": true,
      "bottom left": true,
      "bottom right": true,
    },
  });
  expect(await page.locator(".overlay-alert-text").innerText()).toBe(
    ALERT_TEXT,
  );
}

/** The colour on the screen at one point, from a one-pixel screenshot. */
async function pixelAt(x: number, y: number): Promise<number[]> {
  const png = await page.screenshot({ clip: { x, y, width: 1, height: 1 } });
  const data: Buffer[] = [];
  for (let at = 8; at < png.length;) {
    const length = png.readUInt32BE(at);
    if (png.toString("latin1", at + 4, at + 8) === "IDAT")
      data.push(png.subarray(at + 8, at + 8 + length));
    at += 12 + length;
  }
  // One pixel in one row: every PNG filter leaves it as it is.
  return [...inflateSync(Buffer.concat(data)).subarray(1, 4)];
}

/**
 * The alert's colour along the window's edges: what page script put in
 * the browser's top layer takes no clicks under a modal alert, so only
 * the drawn screen shows which is on top.
 */
async function alertColourAtEdges(): Promise<boolean> {
  const [w, h] = [VIEWPORT.width, VIEWPORT.height];
  const points = [
    [0, 0],
    [w - 1, 0],
    [0, h - 1],
    [w - 1, h - 1],
    [0, h / 2],
    [w - 1, h / 2],
  ] as const;
  for (const [x, y] of points)
    if ((await pixelAt(x, y)).join() !== ALERT_RGB.join()) return false;
  return true;
}

async function screenshot(name: string): Promise<void> {
  mkdirSync(SCREENSHOTS, { recursive: true });
  await page.waitForTimeout(400);
  await page.screenshot({ path: resolve(SCREENSHOTS, `${name}.png`) });
}

beforeAll(async () => {
  fixture = await startStaffFixture();
  owner = adminClient(PAGE_PROJECT);
});
afterAll(async () => {
  await owner?.close();
  await fixture?.close();
});
afterEach(async () => {
  await context?.close();
  context = undefined;
  await clearFirestore(PAGE_PROJECT);
  await fixture.setConfiguration(DEFAULT_CONFIGURATION);
});

describe("an alert written while the page shows", () => {
  it.each([
    [
      "the management panel",
      async () => {
        await signedInPanel();
      },
      "[data-view='management'] nav.hub",
    ],
    [
      "a dialog with typed text",
      async () => {
        await signedInPanel();
        await page.locator(".menu-item", { hasText: "Változások" }).click();
        await page.click('[aria-label="Új változás"]');
        await page
          .locator('[data-dialog="add-change"] input[name="subject"]')
          .fill("Fizika");
      },
      '[data-dialog="add-change"]',
    ],
    [
      "the loading screen",
      async () => {
        await fixture.setConfiguration({
          ...DEFAULT_CONFIGURATION,
          killSwitch: { activated: true, showAnnouncement: false },
        });
        await openPage();
        await page
          .locator('#loading-screen[data-error="exclamationmark"] svg')
          .waitFor({ timeout: 20_000 });
      },
      "#loading-screen",
    ],
    [
      "the maintenance screen",
      async () => {
        await fixture.setConfiguration({
          ...DEFAULT_CONFIGURATION,
          killSwitch: { activated: true, showAnnouncement: true },
        });
        await openPage();
        await page
          .locator(".killswitch-overlay-text")
          .waitFor({ timeout: 20_000 });
      },
      ".killswitch-overlay-container",
    ],
    [
      "the version error",
      async () => {
        await fixture.setConfiguration({
          ...DEFAULT_CONFIGURATION,
          allowedVersions: [{ version: "0.0.1", warn: false }],
        });
        await openDisplay();
        await page.keyboard.press("F2");
        await page.locator(".version-error").waitFor();
      },
      ".version-error",
    ],
  ])("%s covers it whole", async (name, open, beneath) => {
    await open();
    // What was there stays beneath the alert, untouched.
    await page.locator(beneath).first().waitFor();
    await sendAlert();
    await expectAlertOnTop();
    expect(await page.locator(beneath).count()).toBeGreaterThan(0);
    await screenshot(`alert-over-${name.replaceAll(" ", "-")}`);

    await deleteDoc(alertDoc());
    await page.locator(".overlay-alert").waitFor({ state: "detached" });
    await page.locator(beneath).first().waitFor();
    if (name === "a dialog with typed text")
      expect(
        await page
          .locator('[data-dialog="add-change"] input[name="subject"]')
          .inputValue(),
      ).toBe("Fizika");
  });
});

describe("ending the alert on the screen", () => {
  it("is offered only to staff signed in to the panel under it", async () => {
    // The display, and the panel before its key: no way to end it here.
    await openDisplay();
    await sendAlert();
    expect(await page.locator(".overlay-alert-end").count()).toBe(0);
    await page.keyboard.press("F2");
    await page.locator('input[name="access-key"]').waitFor();
    expect(await page.locator(".overlay-alert-end").count()).toBe(0);
    await context?.close();
    await deleteDoc(alertDoc());

    await signedInPanel();
    await sendAlert();
    await expectAlertOnTop();
    // A text of 2,000 characters stays whole and clear of the button.
    await setDoc(
      alertDoc(),
      { content: longMessage() },
      { mergeFields: ["content"] },
    );
    await page.locator(".overlay-alert-text").getByText("VÉGE").waitFor();
    expect(
      await page.evaluate(() => {
        const box = (selector: string) =>
          document.querySelector(selector)!.getBoundingClientRect();
        const [text, button] = [
          box(".overlay-alert-text"),
          box(".overlay-alert-end"),
        ];
        return {
          clearOfTheButton: text.bottom <= button.top,
          inTheWindow: text.top >= 0 && text.bottom <= innerHeight,
        };
      }),
    ).toEqual({ clearOfTheButton: true, inTheWindow: true });
    await page.click(".overlay-alert-end");
    await page.locator(".overlay-alert").waitFor({ state: "detached" });
    await expect
      .poll(async () => (await getDoc(alertDoc())).exists())
      .toBe(false);
    await page.locator("[data-view='management'] nav.hub").waitFor();
  });
});

describe("the browser's top layer", () => {
  // Page script that puts a full-window element into the top layer.
  const OPENERS: [string, string][] = [
    [
      "a modal dialog",
      `const d = document.createElement("dialog");
       d.style.cssText = "width:100vw;height:100vh;max-width:none;max-height:none;margin:0;padding:0;border:0;background:lime";
       document.body.append(d); d.showModal();`,
    ],
    [
      "a popover",
      `const p = document.createElement("div"); p.popover = "manual";
       p.style.cssText = "inset:0;width:100vw;height:100vh;margin:0;padding:0;border:0;background:cyan";
       document.body.append(p); p.showPopover();`,
    ],
    [
      "a full-screen element",
      `const f = document.createElement("div");
       f.style.cssText = "background:magenta";
       document.body.append(f); await f.requestFullscreen();`,
    ],
  ];
  const run = (code: string) =>
    page.evaluate(`(async () => { ${code} })()`) as Promise<void>;

  it("keeps the alert over what page script opens before and after it", async () => {
    await openDisplay();
    // Opened before the alert came.
    await run(OPENERS[0]![1]);
    await sendAlert();
    await expectAlertOnTop();
    expect(await alertColourAtEdges()).toBe(true);

    // Opened while it is shown.
    for (const [name, code] of OPENERS) {
      await run(code);
      await expect
        .poll(alertColourAtEdges, { message: name, timeout: 2000 })
        .toBe(true);
      await expectAlertOnTop();
    }
    expect(await page.evaluate(() => document.fullscreenElement?.tagName)).toBe(
      "DIV",
    );

    // Neither Escape nor page script closes it.
    for (const close of [
      () => page.keyboard.press("Escape"),
      () => page.keyboard.press("Escape"),
      () =>
        page.evaluate(() =>
          document.querySelector<HTMLDialogElement>(".overlay-alert")!.close(),
        ),
    ]) {
      await close();
      await page.waitForTimeout(200);
      await expectAlertOnTop();
      expect(await alertColourAtEdges()).toBe(true);
    }
  });
});

describe("F1's developer contact", () => {
  const note = () => page.locator(".page-note");
  const heartbeats = () =>
    page.evaluate(
      () =>
        (
          window as unknown as {
            __hostStandIn: { calls: { name: string }[] };
          }
        ).__hostStandIn.calls.filter((c) => c.name === "heartbeat").length,
    );

  it("is a note in the page: the page's timers run on, the alert covers it, a key or its time closes it", async () => {
    await openDisplay(true);
    await page.keyboard.press("F1");
    await note().waitFor();
    expect(await note().innerText()).toBe(
      "Fejlesztői e-mail cím: dev@ervalda.test",
    );
    await screenshot("developer-note");

    // The display's tick, the heartbeat to the host, goes on.
    const before = await heartbeats();
    await page.waitForTimeout(2500);
    expect(await heartbeats()).toBeGreaterThanOrEqual(before + 2);
    // Nor does any other blocking dialog open: each is answered at once.
    expect(
      await page.evaluate(() => [
        String(window.alert("a")),
        window.confirm("b"),
        window.prompt("c"),
      ]),
    ).toEqual(["undefined", false, null]);
    expect(browserDialogs).toEqual([]);
    expect(consoleLines).toContain(
      "[INIT] A blocking confirm() dialog was refused: b",
    );

    // The alert stands over the note.
    await sendAlert();
    await expectAlertOnTop();
    const centre = await note().evaluate((element) => {
      const box = element.getBoundingClientRect();
      return document
        .elementFromPoint(box.x + box.width / 2, box.y + box.height / 2)
        ?.closest(".overlay-alert, .page-note")?.className;
    });
    expect(centre).toMatch(/\boverlay-alert\b/);
    await deleteDoc(alertDoc());
    await page.locator(".overlay-alert").waitFor({ state: "detached" });

    // Any key closes it; on its own it goes after ten seconds.
    await page.keyboard.press("Escape");
    await note().waitFor({ state: "detached" });
    await page.keyboard.press("F1");
    await note().waitFor();
    await page.clock.fastForward(9_000);
    expect(await note().count()).toBe(1);
    await page.clock.fastForward(1_500);
    await note().waitFor({ state: "detached" });
    expect(browserDialogs).toEqual([]);
  });
});
