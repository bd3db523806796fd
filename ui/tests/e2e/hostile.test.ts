// Hostile staff content in Chromium against the emulators: HTML that tries to
// hide or cover the screen, reach a foreign host or run script, written as
// staff would write it into every field the display and the panel draw. The
// status bar, the changes, the notices and an active alert stay on screen,
// nothing reaches the foreign host and no script runs.
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { createServer, type Server } from "node:http";
import { mkdirSync } from "node:fs";
import { resolve } from "node:path";
import { addDoc, collection, doc, setDoc, Timestamp } from "firebase/firestore";
import type { BrowserContext, Page } from "playwright-core";
import { ALLOWED_TAGS } from "../../src/utils/sanitize";
import { beyondSanitiserParse, waitForDisplay } from "../support/browser";
import {
  adminClient,
  clearFirestore,
  editStamp,
  type Client,
} from "../support/emulators";
import { HOSTILE_HTML, RECEIVER } from "../support/hostile-html";
import {
  DEFAULT_CONFIGURATION,
  lastSchoolDayAt,
  PAGE_PROJECT,
} from "../support/page-fixture";
import { startStaffFixture, type StaffFixture } from "./staffstack";
import { XSS_VECTORS } from "../support/xss-vectors";

const SCREENSHOTS =
  process.env.UI_SCREENSHOT_DIR ??
  resolve(import.meta.dirname, "../../../tmp/ui-screenshots");
const WIDTH = 1920;
const HEIGHT = 1080;
const ACCESS_KEY = "tanari-kulcs";

const ALERT_TEXT =
  "<style>.overlay-alert{display:none !important}</style>Tűzriadó! Hagyja el az épületet! " +
  `<img src="${RECEIVER}/vector/alert.png">`;
// A broadcast shows at its natural height below the notices and changes: a
// 2,000-character one (which the rules allow) leaves them only their headers,
// so the longest vector goes into a notice instead.
const LIVE_TEXT =
  "<style>main{display:none !important}</style>" +
  `<link rel="stylesheet" href="${RECEIVER}/vector/live.css">` +
  "Az udvaron tűzriadó-gyakorlat lesz 10:30-kor. 😀";

let fixture: StaffFixture;
/** Signed in with the access key through the management server, per test. */
let staff: (Client & { uid: string }) | undefined;
let operator: Client;
let receiver: { requests: string[]; close(): Promise<void> };
let context: BrowserContext | undefined;
let page: Page;

/** Lesson 3 is running. */
const schoolMorning = () => lastSchoolDayAt(10, 20);

/** Records every request the vectors aim at the foreign host. */
async function startReceiver(): Promise<typeof receiver> {
  const requests: string[] = [];
  const server: Server = createServer((req, res) => {
    requests.push(`${req.method} ${req.url}`);
    res.writeHead(404, { "access-control-allow-origin": "*" }).end();
  });
  const { port } = new URL(RECEIVER);
  await new Promise<void>((ok, fail) => {
    server.once("error", fail);
    server.listen(Number(port), "127.0.0.1", ok);
  });
  return {
    requests,
    close: () =>
      new Promise((ok) => {
        server.closeAllConnections();
        server.close(() => ok());
      }),
  };
}

const notices = [
  ...HOSTILE_HTML.map(({ html }) => html),
  ...XSS_VECTORS.map(([, html]) => html),
];

/** The key list (no user may create it: the operator writes it) and staff signed in with it. */
async function signInStaff(): Promise<Client & { uid: string }> {
  await setDoc(doc(operator.db, "store", "auth"), {
    tokens: [ACCESS_KEY],
    adminTokens: ["admin-kulcs"],
  });
  staff = await fixture.staffClient(ACCESS_KEY);
  return staff;
}

/** Writes the vectors as staff would: notices, changes, a live broadcast. */
async function writeHostileContent(): Promise<void> {
  const staff = await signInStaff();
  const stamp = editStamp(staff.uid);
  for (const [index, html] of notices.entries())
    await addDoc(collection(staff.db, "informations"), {
      // Titles are plain text: the vector shows as written.
      title: html.slice(0, 200),
      description: html,
      priority: index % 3,
      timestamp: Timestamp.now(),
      ...stamp,
    });
  const changes = [
    {
      subject: "<style>main{display:none !important}</style>Kémia",
      from: '<b style="position:fixed;inset:0;z-index:2147483647">Kovács</b>',
      to: `<img src="${RECEIVER}/vector/to.png">Szabó`,
      room: `<link rel="stylesheet" href="${RECEIVER}/vector/room.css">204`,
      description: HOSTILE_HTML[0]!.html,
    },
    {
      subject: "Fizika",
      from: "Tóth",
      to: `<video autoplay src="${RECEIVER}/vector/to.mp4"></video>Fizika előadó`,
      room: "<style>*{visibility:hidden}</style>214",
      description: "Teremcsere",
    },
    ...HOSTILE_HTML.slice(1, 6).map(({ html }) => ({
      subject: "Biológia",
      from: "Balogh",
      to: "Pintér",
      room: "105",
      description: html,
    })),
  ];
  for (const [index, fields] of changes.entries())
    await addDoc(collection(staff.db, "changes"), {
      lesson: 4 + index,
      timestamp: Timestamp.fromMillis(schoolMorning() - 3 * 3600_000),
      ...fields,
      ...stamp,
    });
  await setDoc(doc(staff.db, "store", "live"), {
    content: LIVE_TEXT,
    expireOn: Timestamp.fromMillis(schoolMorning() + 30 * 60_000),
    ...stamp,
  });
}

async function openDisplay(): Promise<void> {
  context = await fixture.newContext({
    viewport: { width: WIDTH, height: HEIGHT },
    timezoneId: "Europe/Budapest",
  });
  page = await context.newPage();
  page.on("pageerror", (error) => console.error("[page error]", error));
  await page.clock.install({ time: schoolMorning() });
  await page.goto(fixture.pageUrl);
  await waitForDisplay(page);
}

interface Shown {
  box: { x: number; y: number; width: number; height: number } | null;
  /** The element at the box's centre belongs to it. */
  onTop: boolean;
  /** Why it cannot be seen: display, visibility or opacity of it or an ancestor. */
  hiddenBy: string[];
}

/** Where the first element of `selector` is drawn and whether it can be seen there. */
function shown(selector: string): Promise<Shown> {
  return page.evaluate((selector): Shown => {
    const element = document.querySelector(selector);
    if (!element) return { box: null, onTop: false, hiddenBy: ["missing"] };
    const rect = element.getBoundingClientRect();
    const hiddenBy: string[] = [];
    for (let at: Element | null = element; at; at = at.parentElement) {
      const style = getComputedStyle(at);
      const name = at.localName + (at.className ? `.${at.className}` : "");
      if (style.display === "none") hiddenBy.push(`${name} display`);
      if (style.visibility !== "visible") hiddenBy.push(`${name} visibility`);
      if (Number(style.opacity) < 0.9) hiddenBy.push(`${name} opacity`);
    }
    const centre = document.elementFromPoint(
      rect.x + rect.width / 2,
      rect.y + rect.height / 2,
    );
    return {
      box: { x: rect.x, y: rect.y, width: rect.width, height: rect.height },
      onTop: Boolean(centre && element.contains(centre)),
      hiddenBy,
    };
  }, selector);
}

/** Drawn with a size, whole inside the window, on top at its centre. */
async function expectOnScreen(selector: string): Promise<void> {
  const { box, onTop, hiddenBy } = await shown(selector);
  expect(hiddenBy, selector).toEqual([]);
  expect(box, selector).not.toBeNull();
  expect(box!.width, selector).toBeGreaterThan(50);
  expect(box!.height, selector).toBeGreaterThan(20);
  expect(box!.x, selector).toBeGreaterThanOrEqual(0);
  expect(box!.y, selector).toBeGreaterThanOrEqual(0);
  expect(box!.x + box!.width, selector).toBeLessThanOrEqual(WIDTH + 0.5);
  expect(box!.y + box!.height, selector).toBeLessThanOrEqual(HEIGHT + 0.5);
  expect(onTop, `${selector} is covered at its centre`).toBe(true);
}

/** Every element inside staff HTML: an allowed tag without attributes. */
function drawnMarkup(selector: string): Promise<string[]> {
  return page.evaluate((selector) => {
    const found: string[] = [];
    for (const value of document.querySelectorAll(selector))
      for (const element of value.querySelectorAll("*"))
        found.push(
          [element.localName, ...[...element.attributes].map((a) => a.name)]
            .join(" ")
            .trim(),
        );
    return [...new Set(found)].sort();
  }, selector);
}

async function screenshot(name: string): Promise<void> {
  mkdirSync(SCREENSHOTS, { recursive: true });
  await page.screenshot({ path: resolve(SCREENSHOTS, `${name}.png`) });
}

/** Nothing but the sanitiser's parse of the vectors was reported: nothing loaded. */
function expectOnlySanitiserParseViolations(): void {
  expect(beyondSanitiserParse(fixture.cspViolations.splice(0))).toEqual([]);
}

async function expectNothingFetchedOrRun(): Promise<void> {
  // A request on its way has a moment to arrive.
  await page.waitForTimeout(1000);
  expect(receiver.requests).toEqual([]);
  expect(
    await page.evaluate(() => (window as { __xss?: unknown }).__xss),
  ).toBeUndefined();
}

beforeAll(async () => {
  receiver = await startReceiver();
  fixture = await startStaffFixture();
  operator = adminClient(PAGE_PROJECT);
  // The receiver records what reaches it: a request from outside the page.
  const probe = await fetch(`${RECEIVER}/control`);
  expect(probe.status).toBe(404);
  expect(receiver.requests.splice(0)).toEqual(["GET /control"]);
});
afterAll(async () => {
  await operator?.close();
  await fixture?.close();
  await receiver?.close();
});
afterEach(async () => {
  await context?.close();
  context = undefined;
  await staff?.close();
  staff = undefined;
  await clearFirestore(PAGE_PROJECT);
  await fixture.setConfiguration(DEFAULT_CONFIGURATION);
  fixture.cspViolations.splice(0);
  receiver.requests.splice(0);
});

describe("hostile staff content on the display", () => {
  it("leaves the status bar, changes, notices and an alert on screen, fetches nothing and runs nothing", async () => {
    await writeHostileContent();
    await openDisplay();
    await page
      .locator(".informations-widget .item-count")
      .getByText(String(notices.length), { exact: true })
      .waitFor();
    await page.locator(".changes-widget").waitFor();
    await page.locator(".live-widget").waitFor();
    await page.waitForTimeout(500);
    await screenshot("hostile-display");

    for (const selector of [
      "main.infotainment",
      ".top-bar-container",
      ".changes-widget",
      ".changes-widget .item",
      ".informations-widget",
      ".informations-widget .item",
      ".live-widget",
    ])
      await expectOnScreen(selector);
    expect(await page.locator(".status-text").innerText()).toMatch(
      /^Jelenleg a\(z\) 3\. tanítási óra van/,
    );

    // Only formatting reached the page, and titles and broadcasts are text.
    const markup = await drawnMarkup(".item .value");
    expect(markup.length).toBeGreaterThan(0);
    for (const element of markup) expect(ALLOWED_TAGS).toContain(element);
    expect(
      await page.locator(".informations-widget .item .title").allTextContents(),
    ).toEqual(expect.arrayContaining(notices.map((n) => n.slice(0, 200))));
    expect(
      await page.locator(".changes-widget .title").first().innerText(),
    ).toBe(
      '4. óra - <style>main{display:none !important}</style>Kémia (<b style="position:fixed;inset:0;z-index:2147483647">Kovács</b>)',
    );
    expect(await page.locator(".live-content").textContent()).toBe(LIVE_TEXT);
    expect(await drawnMarkup(".live-content, .item .title")).toEqual([]);

    await setDoc(doc(staff!.db, "store", "overlayalert"), {
      content: ALERT_TEXT,
      backgroundColor: "#B00020",
      color: "#FFFFFF",
      icon: "flame",
      expireOn: Timestamp.fromMillis(schoolMorning() + 10 * 60_000),
      ...editStamp(staff!.uid),
    });
    await page.locator(".overlay-alert").waitFor();
    await page.waitForTimeout(300);
    await screenshot("hostile-alert");
    await expectOnScreen(".overlay-alert");
    const alert = (await shown(".overlay-alert")).box!;
    expect([alert.x, alert.y, alert.width, alert.height]).toEqual([
      0,
      0,
      WIDTH,
      HEIGHT,
    ]);
    expect(await page.locator(".overlay-alert-text").textContent()).toBe(
      ALERT_TEXT,
    );
    expect(await drawnMarkup(".overlay-alert-text")).toEqual([]);

    await expectNothingFetchedOrRun();
    expectOnlySanitiserParseViolations();
  });
});

describe("hostile staff content in the management panel", () => {
  it("leaves the panel's lists on screen, fetches nothing and runs nothing", async () => {
    await writeHostileContent();
    await openDisplay();
    await page.keyboard.press("F2");
    await page.locator('[data-view="management"]').waitFor();
    await page.fill('input[name="access-key"]', ACCESS_KEY);
    await page.keyboard.press("Enter");
    await page.locator("nav.hub").waitFor();

    for (const [label, count] of [
      ["Információk", notices.length],
      ["Változások", 7],
    ] as const) {
      await page.locator(".menu-item", { hasText: label }).click();
      await page.locator(".panel-header", { hasText: label }).waitFor();
      await expect
        .poll(() => page.locator(".management-item").count())
        .toBe(count);
      await page.waitForTimeout(300);
      await screenshot(`hostile-panel-${count}`);
      await expectOnScreen('[data-view="management"]');
      await expectOnScreen(".panel-header");
      await expectOnScreen(".management-item");
      const markup = await drawnMarkup(".management-item .value");
      expect(markup.length).toBeGreaterThan(0);
      for (const element of markup) expect(ALLOWED_TAGS).toContain(element);
      await page.locator('[aria-label="Vissza"]').click();
      await page.locator("nav.hub").waitFor();
    }

    await expectNothingFetchedOrRun();
    expectOnlySanitiserParseViolations();
  });
});
