// The information display in Chromium against the emulators: what a school
// sees on its walls, at full HD and 4K, light and dark, as staff write (a
// staff user with a session, each write naming its writer, as the rules
// require).
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { mkdirSync } from "node:fs";
import { resolve } from "node:path";
import {
  addDoc,
  collection,
  deleteDoc,
  doc,
  getDoc,
  setDoc,
  Timestamp,
  type DocumentData,
} from "firebase/firestore";
import type { BrowserContext, Page } from "playwright-core";
import { beyondSanitiserParse, hostStandIn } from "../support/browser";
import { drawnGlyphs, platformFonts } from "../support/glyphs";
import {
  clearFirestore,
  editStamp,
  staffClient,
  writeStaffSession,
  type StaffClient,
} from "../support/emulators";
import {
  DEFAULT_CONFIGURATION,
  lastSchoolDayAt,
  PAGE_PROJECT,
  startPageFixture,
  type PageFixture,
} from "../support/page-fixture";
import { serveRemoteConfig } from "../support/remote-config";
import { XSS_VECTORS } from "../support/xss-vectors";

const SCREENSHOTS =
  process.env.UI_SCREENSHOT_DIR ??
  resolve(import.meta.dirname, "../../../tmp/ui-screenshots");

let fixture: PageFixture;
let staff: StaffClient;
/** Who wrote it and when: every staff write of content carries them. */
const stamp = () => editStamp(staff.uid);
let context: BrowserContext | undefined;
let page: Page;
let consoleLines: string[] = [];

/** Lesson 3 is running. */
const schoolMorning = () => lastSchoolDayAt(10, 20);

interface DisplayOptions {
  width?: number;
  height?: number;
  theme?: string;
  withHost?: boolean;
  /** The Remote Config service accepts the fetch and never answers. */
  silentRemoteConfig?: boolean;
}

async function openDisplay(options: DisplayOptions = {}): Promise<void> {
  const {
    width = 1920,
    height = 1080,
    theme,
    withHost = false,
    silentRemoteConfig = false,
  } = options;
  context = await fixture.newContext({
    viewport: { width, height },
    timezoneId: "Europe/Budapest",
  });
  page = await context.newPage();
  page.on("pageerror", (error) => console.error("[page error]", error));
  consoleLines = [];
  page.on("console", (message) => consoleLines.push(message.text()));
  if (withHost)
    await page.addInitScript(hostStandIn, {
      deviceId: "d15b1a70".repeat(8),
      isDev: false,
    });
  await page.clock.install({ time: schoolMorning() });
  if (theme) await serveRemoteConfig(page, { theme });
  if (silentRemoteConfig)
    await page.route("https://firebaseinstallations.googleapis.com/**", () => {
      // never answered
    });
  await page.goto(fixture.pageUrl);
  await page.waitForSelector('[data-view="infotainment"]', {
    state: "attached",
    timeout: 20_000,
  });
  await page.waitForSelector("#loading-screen", {
    state: "hidden",
    timeout: 10_000,
  });
}

async function screenshot(name: string): Promise<void> {
  mkdirSync(SCREENSHOTS, { recursive: true });
  await page.waitForTimeout(1200); // the bar's 1 s transition
  await page.screenshot({ path: resolve(SCREENSHOTS, `${name}.png`) });
}

const pageNow = () => page.evaluate(() => Date.now());
const inPageTime = async (ms: number) =>
  Timestamp.fromMillis((await pageNow()) + ms);

const change = (fields: DocumentData) =>
  addDoc(collection(staff.db, "changes"), {
    subject: "",
    from: "",
    to: "",
    room: "",
    description: "",
    timestamp: Timestamp.fromMillis(schoolMorning() - 3 * 3600_000),
    ...fields,
    ...stamp(),
  });
const notice = (title: string, description: string, priority: number) =>
  addDoc(collection(staff.db, "informations"), {
    title,
    description,
    priority,
    timestamp: Timestamp.now(),
    ...stamp(),
  });

async function seedMorning(): Promise<void> {
  await change({
    lesson: 2,
    subject: "Matematika",
    from: "Kovács Anna",
    to: "Szabó Péter",
    room: "204",
  });
  await change({
    lesson: 3,
    subject: "Történelem",
    from: "Nagy László",
    to: "elmarad",
    room: "112",
  });
  await change({
    lesson: 4,
    subject: "Fizika",
    from: "Tóth Eszter",
    to: "Fizika előadó",
    room: "214",
    description: "Teremcsere",
  });
  await change({
    lesson: 5,
    subject: "Biológia",
    from: "Balogh Katalin",
    to: "Pintér Márta",
    room: "Biológia labor",
    description: "A témazáró elmarad.<br>Pótlása a jövő héten.",
  });
  await change({
    lesson: 6,
    subject: "Angol nyelv",
    from: "Varga Zsófia",
    to: "Lakatos Réka",
    room: "105",
  });
  await notice(
    "Papírgyűjtés",
    "Pénteken 7:15 és 8:00 között a hátsó udvaron.",
    0,
  );
  await notice(
    "Vízszünet",
    "Ma <b>10:00 és 12:00</b> között nincs víz a főépületben.<br>Addig az udvari mosdók használhatók.",
    2,
  );
  await notice(
    "Szalagavató főpróba",
    "Csütörtökön 15:00-tól a tornateremben.",
    1,
  );
}

const texts = (selector: string) => page.locator(selector).allInnerTexts();
const statusText = () => page.locator(".status-text").innerText();
const style = (selector: string, property: string) =>
  page
    .locator(selector)
    .first()
    .evaluate(
      (element, name) => getComputedStyle(element).getPropertyValue(name),
      property,
    );

beforeAll(async () => {
  fixture = await startPageFixture();
  staff = await staffClient(PAGE_PROJECT);
});
afterAll(async () => {
  await staff?.close();
  await fixture?.close();
});
afterEach(async () => {
  await context?.close();
  context = undefined;
  await clearFirestore(PAGE_PROJECT);
  // The clearing took the staff user's session with it.
  await writeStaffSession(PAGE_PROJECT, staff.session);
  await fixture.setConfiguration(DEFAULT_CONFIGURATION);
  // The page runs under its policy without a single violation.
  expect(fixture.cspViolations.splice(0)).toEqual([]);
});

describe("the display of a school morning", () => {
  it.each([
    [
      1920,
      1080,
      "light",
      { status: "40px", changes: "14px", accent: "71, 100, 106" },
    ],
    [
      1920,
      1080,
      "dark",
      { status: "40px", changes: "14px", accent: "135, 32, 204" },
    ],
    [
      3840,
      2160,
      "light",
      { status: "64px", changes: "32px", accent: "71, 100, 106" },
    ],
    [
      3840,
      2160,
      "dark",
      { status: "64px", changes: "32px", accent: "135, 32, 204" },
    ],
  ])("%ix%i %s", async (width, height, theme, expected) => {
    await seedMorning();
    await openDisplay({ width, height, theme });

    expect(await page.getAttribute("main", "data-theme")).toBe(theme);
    expect((await style("main", "--accent-color")).trim()).toBe(
      expected.accent,
    );
    expect(await statusText()).toMatch(
      /^Jelenleg a\(z\) 3\. tanítási óra van, még: 29:\d\d$/,
    );
    expect(await style(".top-bar-container", "font-size")).toBe(
      expected.status,
    );

    // Lesson 2 is over: neither drawn nor counted.
    expect(await texts(".changes-widget .title")).toEqual([
      "3. óra - Történelem (Nagy László)",
      "4. óra - Fizika (Tóth Eszter)",
      "5. óra - Biológia (Balogh Katalin)",
      "6. óra - Angol nyelv (Varga Zsófia)",
    ]);
    expect(await texts(".changes-widget .value")).toEqual([
      "Az óra elmarad (Terem: 112)",
      "Teremcsere: 214 -> Fizika előadó",
      "Helyettesíti Pintér Márta (Terem: Biológia labor)\nA témazáró elmarad.\nPótlása a jövő héten.",
      "Helyettesíti Lakatos Réka (Terem: 105)",
    ]);
    expect(await page.locator(".changes-widget .item-count").innerText()).toBe(
      "4",
    );
    expect(await style(".changes-list", "font-size")).toBe(expected.changes);

    expect(await texts(".informations-widget .title")).toEqual([
      "Vízszünet",
      "Szalagavató főpróba",
      "Papírgyűjtés",
    ]);
    expect(await page.locator(".informations-list.items-3").count()).toBe(1);
    expect(await page.getAttribute(".widget-grid", "class")).toMatch(
      /has-informations.*has-changes|has-changes.*has-informations/,
    );
    await screenshot(`display-${theme}-${width}x${height}`);
    // A third of lesson 3 is gone: the bar has emptied by a third.
    const bar = (await page.locator(".top-bar-container").boundingBox())!;
    const fill = (await page.locator(".progress-inner").boundingBox())!;
    expect((fill.x + fill.width - bar.x) / bar.width).toBeCloseTo(0.666, 1);
  });
});

describe("the status bar's progress", () => {
  it("moves at once with each tick of a lesson and eases over 1 s into a new period", async () => {
    await openDisplay();
    const bar = page.locator(".progress-inner");
    const drawn = () =>
      bar.evaluate((element) => ({
        width: Number((element as HTMLElement).dataset.width),
        transition: getComputedStyle(element).transitionDuration,
      }));
    await page.clock.pauseAt((await pageNow()) + 1000);
    const lesson = await drawn();
    await page.clock.runFor(1000);
    const tick = await drawn();
    expect(tick.width).toBeLessThan(lesson.width);
    expect(tick.transition).toBe("0s"); // a pixel: the page rests

    // Lesson 3 ends at 10:49:59; the break's bar starts full.
    const breakStarted = schoolMorning() + 30 * 60_000 + 500;
    await page.clock.fastForward(breakStarted - (await pageNow()));
    await expect.poll(statusText).toMatch(/szünetből/);
    const sweep = await drawn();
    expect(sweep.width).toBeGreaterThan(99);
    expect(sweep.transition).toBe("1s");
    await page.clock.runFor(1000); // 3 px of a ten-minute break
    expect((await drawn()).transition).toBe("0s");
  });
});

describe("a Remote Config service that never answers", () => {
  it("lets the local-stack start-up go on with the defaults after its time limit", async () => {
    await openDisplay({ silentRemoteConfig: true });
    expect(consoleLines).toContain(
      "[INIT] Remote Config was not fetched; its defaults stay: no answer",
    );
    expect(await page.getAttribute("main", "data-theme")).toBe("light");
    expect(await statusText()).toMatch(/^Jelenleg a\(z\) 3\. tanítási óra van/);
  });
});

describe("staff writes reach the screen", () => {
  it("a change and a notice appear and leave", async () => {
    await seedMorning();
    await openDisplay();
    const added = await change({
      lesson: 7,
      subject: "Informatika",
      from: "Papp Dániel",
      to: "Simon Ágnes",
      room: "Informatika 2",
    });
    await page.getByText("7. óra - Informatika (Papp Dániel)").waitFor();
    expect(await page.locator(".changes-widget .item-count").innerText()).toBe(
      "5",
    );
    const info = await notice("Fogadóóra", "Holnap 16:00-tól.", 1);
    await page.getByText("Fogadóóra").waitFor();
    expect(
      await page.locator(".informations-widget .item-count").innerText(),
    ).toBe("4");

    await deleteDoc(added);
    await deleteDoc(info);
    await page
      .getByText("7. óra - Informatika (Papp Dániel)")
      .waitFor({ state: "detached" });
    await page.getByText("Fogadóóra").waitFor({ state: "detached" });
  });

  it("a live broadcast takes a second row until staff end it", async () => {
    await seedMorning();
    await openDisplay();
    const rows = () =>
      style(".widget-grid", "grid-template-rows").then(
        (v) => v.split(" ").length,
      );
    expect(await rows()).toBe(1);

    const live = doc(staff.db, "store", "live");
    await setDoc(live, {
      content: "Az udvaron tűzriadó-gyakorlat lesz 10:30-kor.",
      expireOn: await inPageTime(5 * 60_000),
      ...stamp(),
    });
    await page.locator(".live-widget").waitFor();
    expect(await page.locator(".live-content").innerText()).toBe(
      "Az udvaron tűzriadó-gyakorlat lesz 10:30-kor.",
    );
    expect(await page.getAttribute(".widget-grid", "class")).toContain(
      "has-live",
    );
    expect(await rows()).toBe(2);
    await screenshot("display-live");

    await deleteDoc(live);
    await page.locator(".live-widget").waitFor({ state: "detached" });
    expect(await rows()).toBe(1);
  });

  it("an alert covers the screen, draws its icon only for a known key, and ends after its 15 seconds", async () => {
    await seedMorning();
    await openDisplay({ theme: "dark" });
    const alert = doc(staff.db, "store", "overlayalert");
    await setDoc(alert, {
      content: "Az ebédszünet ma 20 perccel hosszabb.",
      backgroundColor: "#0A3D62",
      color: "#FFFFFF",
      icon: "pizza",
      expireOn: await inPageTime(60_000),
      ...stamp(),
    });
    const overlay = page.locator(".overlay-alert");
    await overlay.waitFor();
    expect(await overlay.locator("svg").count()).toBe(0);
    expect(await style(".overlay-alert", "background-color")).toBe(
      "rgb(10, 61, 98)",
    );

    await setDoc(alert, {
      content: "Tűzriadó! Kérjük, hagyja el az épületet!",
      backgroundColor: "#242424",
      color: "#FF9F0A",
      icon: "flame",
      expireOn: await inPageTime(15_000),
      ...stamp(),
    });
    await overlay.locator("svg").waitFor();
    const icon = await overlay.locator("svg").evaluate((svg) => ({
      width: svg.getAttribute("width"),
      stroke: getComputedStyle(svg).stroke,
      zIndex: getComputedStyle(svg.parentElement!).zIndex,
      inTopLayer: svg.parentElement!.matches(":modal"),
    }));
    expect(icon).toEqual({
      width: "512",
      stroke: "rgb(255, 159, 10)",
      zIndex: "2147483647",
      inTopLayer: true,
    });
    expect(await overlay.locator(".overlay-alert-text").innerText()).toBe(
      "Tűzriadó! Kérjük, hagyja el az épületet!",
    );
    await screenshot("display-alert");

    await page.clock.fastForward(15_000);
    await overlay.waitFor({ state: "detached", timeout: 10_000 });
    await expect
      .poll(async () => (await getDoc(alert)).exists(), { timeout: 10_000 })
      .toBe(false);
  });
});

describe("the layout grid", () => {
  it("spans a lone widget over both columns and keeps notices left of a lone broadcast", async () => {
    await openDisplay();
    const width = (selector: string) =>
      page
        .locator(selector)
        .boundingBox()
        .then((box) => Math.round(box?.width ?? 0));
    const inner = (await width(".widget-grid")) - 40;
    const full = inner;
    const half = (inner - 20) / 2;

    // Nothing to show: the background and the status bar only.
    expect(await page.locator(".widget-grid > *").count()).toBe(0);
    expect(await page.locator(".top-bar-container").count()).toBe(1);

    const info = await notice("Vízszünet", "Ma délelőtt nincs víz.", 2);
    await page.locator(".informations-widget").waitFor();
    expect(await width(".informations-widget")).toBeCloseTo(full, -1);

    const lesson5 = await change({
      lesson: 5,
      subject: "Kémia",
      to: "Jakab Ferenc",
    });
    await page.locator(".changes-widget").waitFor();
    expect(await width(".informations-widget")).toBeCloseTo(half, -1);
    expect(await width(".changes-widget")).toBeCloseTo(half, -1);

    await setDoc(doc(staff.db, "store", "live"), {
      content: "Ma rövidített órák vannak.",
      expireOn: await inPageTime(5 * 60_000),
      ...stamp(),
    });
    await page.locator(".live-widget").waitFor();
    expect(await width(".live-widget")).toBeCloseTo(full, -1);

    await deleteDoc(lesson5);
    await page.locator(".changes-widget").waitFor({ state: "detached" });
    // Beside the broadcast alone the notices keep the left column.
    expect(await width(".informations-widget")).toBeCloseTo(half, -1);

    await change({ lesson: 6, subject: "Rajz", room: "12" });
    await deleteDoc(info);
    await page.locator(".informations-widget").waitFor({ state: "detached" });
    expect(await width(".changes-widget")).toBeCloseTo(full, -1);

    // A change whose lesson has passed takes the widget with it.
    await change({ lesson: 1, subject: "Ének" });
    await deleteDoc(doc(staff.db, "store", "live"));
    await page.locator(".live-widget").waitFor({ state: "detached" });
    expect(await width(".changes-widget")).toBeCloseTo(full, -1);
    expect(await page.locator(".changes-widget .item").count()).toBe(1);
  });
});

describe("notices", () => {
  it("size their text by their number and count an empty notice without drawing it", async () => {
    await openDisplay();
    await notice("Könyvtár", "Ma zárva.", 0);
    const list = page.locator(".informations-list");
    await list.waitFor();
    expect(await list.getAttribute("class")).toContain("items-1");
    expect(await style(".informations-list", "font-size")).toBe("28px");

    await notice("", "", 0);
    await page.locator(".items-2").waitFor();
    expect(await page.locator(".informations-widget .item").count()).toBe(1);
    expect(
      await page.locator(".informations-widget .item-count").innerText(),
    ).toBe("2");
    expect(await style(".informations-list", "font-size")).toBe("21px");

    for (const title of ["Menza", "Büfé", "Kosárlabda", "Énekkar"])
      await notice(title, "Részletek az osztályfőnököknél.", 0);
    await page.locator(".items-6").waitFor();
    expect(await style(".informations-list", "font-size")).toBe("16px");

    await notice("Kirándulás", "első sor\nmásodik sor", 1);
    await page.getByText("Kirándulás").waitFor();
    expect(
      await page
        .locator(".informations-widget .item", { hasText: "Kirándulás" })
        .locator(".value")
        .innerText(),
    ).toBe("első sor második sor");
  });
});

describe("emoji", () => {
  it("are drawn in colour from the emoji font, not as missing-glyph boxes, and the text stays Inter", async () => {
    await openDisplay();
    await notice("🔥 Tűzriadó-gyakorlat 🚒", "✅", 0);
    const item = page.locator(".informations-widget .item", {
      hasText: "Tűzriadó",
    });
    await item.waitFor();
    await page.evaluate(() => document.fonts.ready);
    const drawn = [
      await drawnGlyphs(item.locator(".title"), ["🔥", "🚒"]),
      await drawnGlyphs(item.locator(".value"), ["✅"]),
    ];
    for (const { missingWidth, glyphs } of drawn)
      expect(
        glyphs.map(({ glyph, width, colouredPixels }) => ({
          glyph,
          unlikeTheMissingBox: width > 0 && Math.abs(width - missingWidth) > 1,
          coloured: colouredPixels > 20,
        })),
      ).toEqual(
        glyphs.map(({ glyph }) => ({
          glyph,
          unlikeTheMissingBox: true,
          coloured: true,
        })),
      );
    // Only the two emoji come from the emoji font.
    expect(await platformFonts(item.locator(".title"))).toEqual({
      Inter: 20,
      "Noto Color Emoji": 2,
    });
  });
});

describe("the irregular-timetable switch", () => {
  it("hides the status bar while the heartbeats go on", async () => {
    await openDisplay({ withHost: true });
    const heartbeats = () =>
      page.evaluate(
        () =>
          (
            window as unknown as {
              __hostStandIn: { calls: { name: string }[] };
            }
          ).__hostStandIn.calls.filter((c) => c.name === "heartbeat").length,
      );
    const bar = doc(staff.db, "changes", "disableActivityBar");
    await setDoc(bar, { active: true, ...stamp() });
    await page.locator(".top-bar-container").waitFor({ state: "detached" });
    const before = await heartbeats();
    await page.waitForTimeout(3200);
    expect((await heartbeats()) - before).toBeGreaterThanOrEqual(3);
    await screenshot("display-no-status-bar");
    await deleteDoc(bar);
    await page.locator(".top-bar-container").waitFor();
  });
});

describe("staff-entered HTML", () => {
  it("runs no script in Chromium and keeps bold and line breaks", async () => {
    for (const [name, html] of XSS_VECTORS) await notice(name, html, 0);
    await notice("Formázás", "<b>félkövér</b><br>új sor", 1);
    await change({
      lesson: 8,
      subject: "Kémia",
      description: XSS_VECTORS[1]![1],
    });
    await setDoc(doc(staff.db, "store", "live"), {
      content: '<b>nem félkövér</b><img src="x" onerror="window.__xss=1">',
      expireOn: Timestamp.fromMillis(schoolMorning() + 5 * 60_000),
      ...stamp(),
    });
    await openDisplay();
    await page
      .locator(`.informations-widget .item-count`)
      .getByText(String(XSS_VECTORS.length + 1))
      .waitFor();
    await page.locator(".live-widget").waitFor();
    await page.waitForTimeout(1000);

    expect(
      await page.evaluate(() => (window as { __xss?: unknown }).__xss),
    ).toBeUndefined();
    const active = await page.evaluate(() => {
      const found: string[] = [];
      for (const item of document.querySelectorAll(".item")) {
        for (const element of item.querySelectorAll("*")) {
          const tag = element.tagName.toLowerCase();
          if (
            [
              "script",
              "iframe",
              "object",
              "embed",
              "svg",
              "math",
              "style",
            ].includes(tag)
          )
            found.push(tag);
          for (const attribute of element.attributes)
            if (
              /^on/i.test(attribute.name) ||
              /javascript:/i.test(attribute.value)
            )
              found.push(`${tag}[${attribute.name}]`);
        }
      }
      return found;
    });
    expect(active).toEqual([]);
    const formatted = page
      .locator(".item", { hasText: "félkövér" })
      .locator(".value");
    expect(await formatted.innerHTML()).toBe("<b>félkövér</b><br>új sor");
    expect(await page.locator(".live-content").innerText()).toBe(
      '<b>nem félkövér</b><img src="x" onerror="window.__xss=1">',
    );
    expect(await page.locator(".live-widget img, .live-widget b").count()).toBe(
      0,
    );
    // Reported only while the sanitiser parsed the vectors: nothing loaded.
    expect(beyondSanitiserParse(fixture.cspViolations.splice(0))).toEqual([]);
  });
});
