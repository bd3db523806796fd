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
import {
  beyondSanitiserParse,
  hostStandIn,
  waitForDisplay,
} from "../support/browser";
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
import { longMessage, writeMorning } from "../support/demo-morning";
import {
  PAGE_INTERVAL_MS,
  REFERENCE_LINES,
  SHRINK_FLOOR_PX,
  TEXT_CEILING_PX,
  TEXT_FLOOR_PX,
} from "../../src/lib/textfit";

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
  /** The page's clock at the start; lesson 3 when not given. */
  at?: number;
}

async function openDisplay(options: DisplayOptions = {}): Promise<void> {
  const {
    width = 1920,
    height = 1080,
    theme,
    withHost = false,
    silentRemoteConfig = false,
    at = schoolMorning(),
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
  await page.clock.install({ time: at });
  if (theme) await serveRemoteConfig(page, { theme });
  if (silentRemoteConfig)
    await page.route("https://firebaseinstallations.googleapis.com/**", () => {
      // never answered
    });
  await page.goto(fixture.pageUrl);
  await waitForDisplay(page);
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
    [1920, 1080, "light", { status: "40px", accent: "71, 100, 106" }],
    [1920, 1080, "dark", { status: "40px", accent: "135, 32, 204" }],
    [3840, 2160, "light", { status: "64px", accent: "71, 100, 106" }],
    [3840, 2160, "dark", { status: "64px", accent: "135, 32, 204" }],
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
    // Few items: larger than the floor, within the ceiling, at either size.
    const floor = (TEXT_FLOOR_PX * height) / REFERENCE_LINES;
    const ceiling = (TEXT_CEILING_PX * height) / REFERENCE_LINES;
    for (const list of [".changes-list", ".informations-list"]) {
      const size = parseFloat(await style(list, "font-size"));
      expect(size).toBeGreaterThan(floor);
      expect(size).toBeLessThanOrEqual(ceiling);
    }

    expect(await texts(".informations-widget .title")).toEqual([
      "Vízszünet",
      "Szalagavató főpróba",
      "Papírgyűjtés",
    ]);
    expect(
      await page.locator(".informations-widget .item-count").innerText(),
    ).toBe("3");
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
  it("count what they draw: an empty notice is neither drawn nor counted", async () => {
    await openDisplay();
    await notice("Könyvtár", "Ma zárva.", 0);
    const count = page.locator(".informations-widget .item-count");
    await count.getByText("1").waitFor();
    await notice("", "", 0);
    await notice("Menza", "Részletek az osztályfőnököknél.", 0);
    await page.getByText("Menza").waitFor();
    expect(await page.locator(".informations-widget .item").count()).toBe(2);
    expect(await count.innerText()).toBe("2");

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

/** Before lesson 1: every change of the day is shown. */
const beforeSchool = () => lastSchoolDayAt(7, 45);

interface FitItem {
  id: string;
  hidden: boolean;
  /** Within its widget's box. */
  inside: boolean;
  /** Of its title and text. */
  sizes: number[];
}
interface FitWidget {
  indicator: string | null;
  count: string | null;
  items: FitItem[];
}
type FitState = Record<"changes" | "informations", FitWidget | null>;

/** Runs in the page: each widget's items, where they are and how large. */
function readFit(): FitState {
  const widget = (name: string): FitWidget | null => {
    const panel = document.querySelector(`.${name}-widget`);
    if (!panel) return null;
    const box = panel.getBoundingClientRect();
    const items = [
      ...panel.querySelectorAll<HTMLElement>(`.${name}-list > .item`),
    ].map((item) => {
      const drawn = item.getBoundingClientRect();
      return {
        id: item.dataset["docid"] ?? "",
        hidden: item.hidden || drawn.height === 0,
        inside:
          drawn.left >= box.left - 1 &&
          drawn.right <= box.right + 1 &&
          drawn.top >= box.top - 1 &&
          drawn.bottom <= box.bottom + 1,
        sizes: [...item.querySelectorAll(".title, .value")].map((text) =>
          parseFloat(getComputedStyle(text).fontSize),
        ),
      };
    });
    return {
      indicator: panel.querySelector(".page-indicator")?.textContent ?? null,
      count: panel.querySelector(".item-count")?.textContent ?? null,
      items,
    };
  };
  return { changes: widget("changes"), informations: widget("informations") };
}

const LONG_NOTICE_ID = "more-notice-5";
const shortNotices = (count: number) =>
  ["Menza", "Büfé", "Kosárlabda", "Énekkar", "Könyvtár", "Fogadóóra"]
    .slice(0, count)
    .map((title) => ({
      title,
      description: "Részletek az osztályfőnököknél.",
    }));
/** A notice's text of 2,000 characters. */
const LONG_NOTICE = {
  title: "Házirend",
  description:
    "A házirend módosítása: ".padEnd(1990, " a tanulók kötelességei,") +
    " <b>VÉGE</b>",
};

describe("the wall's fit", () => {
  // At 1920×1080 before lesson 1, with the demo's live broadcast: pages
  // per widget, as measured (bench/fit.ts).
  it.each([
    { name: "4 changes", changes: 4, notices: [], pages: [1, 1] },
    { name: "the demo morning", changes: 10, notices: [], pages: [1, 1] },
    { name: "16 changes", changes: 16, notices: [], pages: [1, 2] },
    { name: "30 changes", changes: 30, notices: [], pages: [1, 4] },
    { name: "9 notices", changes: 10, notices: shortNotices(5), pages: [1, 2] },
    {
      name: "a notice of 2,000 characters among 10",
      changes: 10,
      notices: [...shortNotices(5), LONG_NOTICE],
      pages: [2, 1],
    },
  ])(
    "$name: every item on screen, on its page, at the floor's size or larger",
    async ({ name, changes, notices, pages }) => {
      const at = beforeSchool();
      const written = await writeMorning(staff.db, {
        at,
        changes,
        moreNotices: notices,
        stamp,
      });
      await openDisplay({ at });
      await page.waitForFunction(
        ([changes, notices]) =>
          document.querySelectorAll(".changes-list > .item").length ===
            changes &&
          document.querySelectorAll(".informations-list > .item").length ===
            notices,
        [written.changes.length, written.notices.length],
      );
      await page.evaluate(() => document.fonts.ready);
      await screenshot(`display-fit-${name.replaceAll(/\W+/g, "-")}`);

      // Two rounds of pages, a second at a time.
      await page.clock.pauseAt((await pageNow()) + 1000);
      const step = 1000;
      const steps = ((Math.max(...pages) + 1) * PAGE_INTERVAL_MS) / step;
      const states: FitState[] = [await page.evaluate(readFit)];
      for (let i = 0; i < steps; i++) {
        await page.clock.runFor(step);
        states.push(await page.evaluate(readFit));
      }

      const widgets = ["informations", "changes"] as const;
      for (const [index, widget] of widgets.entries()) {
        const expectedPages = pages[index]!;
        const seen = states.map((state) => state[widget]!);
        const ids = seen[0]!.items.map((item) => item.id);
        expect(ids).toHaveLength(
          written[widget === "changes" ? "changes" : "notices"].length,
        );
        for (const { indicator, count, items } of seen) {
          const shown = items.filter((item) => !item.hidden);
          expect(count).toBe(String(items.length));
          expect(shown.filter((item) => !item.inside)).toEqual([]);
          expect(
            Math.min(...shown.flatMap((item) => item.sizes)),
          ).toBeGreaterThanOrEqual(TEXT_FLOOR_PX);
          // Nothing left out without a sign.
          if (expectedPages === 1) {
            expect(indicator).toBeNull();
            expect(shown).toHaveLength(items.length);
          } else {
            expect(indicator).toMatch(new RegExp(`^[1-9]/${expectedPages}$`));
          }
        }
        if (expectedPages === 1) continue;
        // A page turns every interval, the first after the last, and the
        // pages show every item once, in order.
        const turns = seen.flatMap((state, i) =>
          i > 0 && state.indicator !== seen[i - 1]!.indicator ? [i] : [],
        );
        expect(
          turns.slice(1).map((turn, i) => (turn - turns[i]!) * step),
        ).toEqual(turns.slice(1).map(() => PAGE_INTERVAL_MS));
        const byPage = new Map(
          seen.map(({ indicator, items }) => [
            indicator,
            items.filter((item) => !item.hidden).map((item) => item.id),
          ]),
        );
        const order = Array.from(
          { length: expectedPages },
          (_, page) => `${page + 1}/${expectedPages}`,
        );
        expect([...byPage.keys()].sort()).toEqual(order);
        expect(order.flatMap((page) => byPage.get(page)!)).toEqual(ids);
      }

      if (notices.includes(LONG_NOTICE)) {
        // Cut after its sixth line, with an ellipsis, and no taller.
        const item = page.locator(`[data-docid="${LONG_NOTICE_ID}"]`);
        for (let i = 0; i < steps && !(await item.isVisible()); i++)
          await page.clock.runFor(step);
        const long = await item.locator(".value").evaluate((value) => ({
          lines:
            value.clientHeight / parseFloat(getComputedStyle(value).lineHeight),
          cut: value.scrollHeight > value.clientHeight,
          clamp: getComputedStyle(value).webkitLineClamp,
        }));
        expect(long).toEqual({
          lines: expect.closeTo(6, 1),
          cut: true,
          clamp: "6",
        });
      }
    },
  );
});

describe("long live and alert texts", () => {
  it.each([
    ["live broadcast", ".live-widget", ".live-content"],
    ["alert", ".overlay-alert", ".overlay-alert-text"],
  ])(
    "a %s of 2,000 characters shrinks until the whole of it fits, start and end in view",
    async (kind, areaSelector, textSelector) => {
      const text = longMessage();
      expect(text).toHaveLength(2000);
      const at = beforeSchool();
      await writeMorning(staff.db, { at, changes: 10, stamp });
      await openDisplay({ at });
      await page.locator(".changes-widget").waitFor();
      const written = {
        content: text,
        expireOn: Timestamp.fromMillis(at + 3600_000),
        ...stamp(),
      };
      if (kind === "alert")
        await setDoc(doc(staff.db, "store", "overlayalert"), {
          ...written,
          backgroundColor: "#242424",
          color: "#FF9F0A",
          icon: "flame",
        });
      else await setDoc(doc(staff.db, "store", "live"), written);
      await page.locator(textSelector).getByText("VÉGE").waitFor();
      await page.evaluate(() => document.fonts.ready);
      await screenshot(`display-long-${kind.replace(" ", "-")}`);

      const seen = await page.evaluate(
        ([areaSelector, textSelector]) => {
          const area = document.querySelector(areaSelector!)!;
          const text = document.querySelector(textSelector!)!;
          const node = text.firstChild as Text;
          const range = (from: number, to: number) => {
            const part = document.createRange();
            part.setStart(node, from);
            part.setEnd(node, to);
            return part.getBoundingClientRect();
          };
          const window = {
            left: 0,
            top: 0,
            right: innerWidth,
            bottom: innerHeight,
          };
          const within = (inner: DOMRect, outer: Omit<DOMRect, "toJSON">) =>
            inner.left >= outer.left - 1 &&
            inner.right <= outer.right + 1 &&
            inner.top >= outer.top - 1 &&
            inner.bottom <= outer.bottom + 1;
          // Nothing is drawn over it there.
          const onTop = (part: DOMRect) =>
            text.contains(
              document.elementFromPoint(
                part.left + part.width / 2,
                part.top + part.height / 2,
              ),
            );
          const areaBox = area.getBoundingClientRect();
          const start = range(0, 5);
          const length = node.length;
          const end = range(length - 4, length);
          const height = (selector: string) =>
            document.querySelector(selector)?.getBoundingClientRect().height ??
            0;
          return {
            textInArea: within(text.getBoundingClientRect(), areaBox),
            areaInWindow: within(areaBox, window as DOMRect),
            start: node.data.slice(0, 5),
            startShown: within(start, areaBox) && onTop(start),
            end: node.data.slice(-4),
            endShown: within(end, areaBox) && onTop(end),
            size: parseFloat(getComputedStyle(text).fontSize),
            gridHeight: height(".widget-grid"),
            widgetHeights: [
              height(".informations-widget"),
              height(".changes-widget"),
            ],
          };
        },
        [areaSelector, textSelector],
      );
      expect(seen).toMatchObject({
        textInArea: true,
        areaInWindow: true,
        start: "ELEJE",
        startShown: true,
        end: "VÉGE",
        endShown: true,
      });
      expect(seen.size).toBeGreaterThanOrEqual(SHRINK_FLOOR_PX);
      // The broadcast keeps to its third: the changes and notices keep the rest.
      for (const widgetHeight of seen.widgetHeights)
        expect(widgetHeight).toBeGreaterThan(seen.gridHeight * 0.55);
      if (kind === "alert")
        expect(
          await page
            .locator(".overlay-alert")
            .evaluate((dialog) => dialog.matches(":modal")),
        ).toBe(true);
    },
  );
});
