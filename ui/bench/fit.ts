// Prints how large the information display draws its text on a wall screen:
// the demo morning's 4 notices and live broadcast (server/demo-content.json)
// with 4, 10, 16 and 30 changes, in Debian Chromium at 1920×1080 (and the
// demo morning at 3840×2160), before the first lesson, when every change is
// shown. For each widget: the text size in px, its capitals' height and the
// minutes of arc they make at 3 m on a 55" panel, the items on the first page
// and the pages; then what one fit costs and what the page lays out while
// nothing changes. Needs a local-stack build (UI_DIST) and the running stack:
//   (cd ui && npx vite build --mode localstack --outDir /tmp/bench-dist)
//   scripts/firebase-stack start
//   (cd ui && UI_DIST=/tmp/bench-dist npm run bench:fit)
//   scripts/firebase-stack stop
// docs/display.md shows how to run it beside a test run. It clears the
// page's project (demo-ervalda) and leaves its own data there.
import os from "node:os";
import { setTimeout as sleep } from "node:timers/promises";
import {
  deleteDoc,
  doc,
  setDoc,
  Timestamp,
  type Firestore,
} from "firebase/firestore";
import type { CDPSession, Page } from "playwright-core";
import {
  DEMO_LIVE,
  DEMO_NOTICES,
  longMessage,
  writeMorning,
} from "../tests/support/demo-morning";
import { adminClient, clearFirestore } from "../tests/support/emulators";
import {
  DEFAULT_CONFIGURATION,
  lastSchoolDayAt,
  PAGE_PROJECT,
  startPageFixture,
  type PageFixture,
} from "../tests/support/page-fixture";

const SCHOOL_TIME_ZONE = "Europe/Budapest";
process.env.TZ = SCHOOL_TIME_ZONE;

const COUNTS = [4, 10, 16, 30];
const VIEWING_DISTANCE_MM = 3000;
/** A 55" 16:9 panel is 1209.6 mm wide. */
const PANEL_WIDTH_MM = 1209.6;
const IDLE_SECONDS = Number(process.env.BENCH_IDLE_SECONDS ?? 10);

/** Before lesson 1 (8:15) on the last school day: every change is shown. */
const beforeSchool = () => lastSchoolDayAt(7, 45);

interface WidgetFigures {
  size: number;
  capHeight: number;
  items: number;
  shown: number;
  count: string;
  page: string;
  width: number;
}

interface WallFigures {
  changes: WidgetFigures | null;
  informations: WidgetFigures | null;
  live: number | null;
}

/** Runs in the page: what the wall shows once its fit has settled. */
function readWall(): WallFigures {
  const canvas = document.createElement("canvas").getContext("2d")!;
  const capHeight = (element: Element) => {
    const style = getComputedStyle(element);
    canvas.font = `${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
    return canvas.measureText("H").actualBoundingBoxAscent;
  };
  const widget = (name: string): WidgetFigures | null => {
    const panel = document.querySelector(`.${name}-widget`);
    const list = panel?.querySelector(`.${name}-list`);
    if (!panel || !list) return null;
    const items = [...list.querySelectorAll<HTMLElement>(":scope > .item")];
    const value = list.querySelector(".item .value") ?? list;
    return {
      size: parseFloat(getComputedStyle(value).fontSize),
      capHeight: capHeight(value),
      items: items.length,
      shown: items.filter((item) => !item.hidden).length,
      count: panel.querySelector(".item-count")?.textContent ?? "",
      page: panel.querySelector(".page-indicator")?.textContent ?? "",
      width: panel.getBoundingClientRect().width,
    };
  };
  const live = document.querySelector(".live-content");
  return {
    changes: widget("changes"),
    informations: widget("informations"),
    live: live ? parseFloat(getComputedStyle(live).fontSize) : null,
  };
}

/** Two frames: the fit runs in the first after a change. */
const frames = (page: Page) =>
  page.evaluate(
    () =>
      new Promise<void>((resolve) =>
        requestAnimationFrame(() => requestAnimationFrame(() => resolve())),
      ),
  );

async function openWall(
  fixture: PageFixture,
  width: number,
  height: number,
): Promise<{ page: Page; cdp: CDPSession; close: () => Promise<void> }> {
  const context = await fixture.newContext({
    viewport: { width, height },
    timezoneId: SCHOOL_TIME_ZONE,
  });
  await context.clock.install({ time: beforeSchool() });
  const page = await context.newPage();
  page.on("pageerror", (error) => console.log(`  page error: ${error}`));
  await page.goto(fixture.pageUrl);
  await page.waitForSelector('[data-view="infotainment"]', {
    state: "attached",
    timeout: 30_000,
  });
  await page.waitForSelector("#loading-screen", {
    state: "hidden",
    timeout: 30_000,
  });
  const cdp = await context.newCDPSession(page);
  await cdp.send("Performance.enable", { timeDomain: "threadTicks" });
  return { page, cdp, close: () => context.close() };
}

async function settledWall(page: Page, count: number): Promise<WallFigures> {
  await page.waitForFunction(
    ({ count, notices }) =>
      document.querySelectorAll(".changes-list > .item").length === count &&
      document.querySelectorAll(".informations-list > .item").length ===
        notices &&
      document.querySelector(".live-content") !== null,
    { count, notices: DEMO_NOTICES },
    { timeout: 30_000 },
  );
  await page.evaluate(() => document.fonts.ready);
  await frames(page);
  return page.evaluate(readWall);
}

function arcMinutes(px: number, lines: number): number {
  const pitch = PANEL_WIDTH_MM / ((lines * 16) / 9);
  return (
    ((2 * Math.atan((px * pitch) / 2 / VIEWING_DISTANCE_MM) * 180) / Math.PI) *
    60
  );
}

function widgetLine(
  name: string,
  figures: WidgetFigures | null,
  lines: number,
): string {
  if (!figures) return `  ${name}: not drawn`;
  const paging = figures.page
    ? `${figures.shown} of them on page ${figures.page}`
    : `all ${figures.items} on one page`;
  return (
    `  ${name.padEnd(13)} ${figures.size.toFixed(1)} px text` +
    ` (capitals ${figures.capHeight.toFixed(1)} px, ${arcMinutes(figures.capHeight, lines).toFixed(1)}′;` +
    ` the em ${arcMinutes(figures.size, lines).toFixed(1)}′), ${paging},` +
    ` badge ${figures.count}, ${Math.round(figures.width)} px wide`
  );
}

async function metrics(cdp: CDPSession): Promise<Record<string, number>> {
  const { metrics } = await cdp.send("Performance.getMetrics");
  return Object.fromEntries(metrics.map((m) => [m.name, m.value]));
}

async function measure(
  fixture: PageFixture,
  db: Firestore,
  count: number,
  width: number,
  height: number,
): Promise<void> {
  await clearFirestore(PAGE_PROJECT);
  await fixture.setConfiguration(DEFAULT_CONFIGURATION);
  await writeMorning(db, { at: beforeSchool(), changes: count });
  const wall = await openWall(fixture, width, height);
  try {
    const figures = await settledWall(wall.page, count);
    console.log(
      `\n${count} changes, 4 notices, live broadcast at ${width}×${height}:` +
        ` live text ${figures.live?.toFixed(1)} px`,
    );
    console.log(widgetLine("changes", figures.changes, height));
    console.log(widgetLine("notices", figures.informations, height));
    if (width !== 1920 || (count !== 10 && count !== 30)) return;

    // One more notice: the layouts and CPU time of the page from the write
    // until its fit has settled (the listener's own work included).
    const before = await metrics(wall.cdp);
    const extra = doc(db, "informations", "bench-extra");
    await setDoc(extra, {
      title: "Fogadóóra",
      description: "Holnap 16:00-tól a tanáriban.",
      priority: 0,
      timestamp: Timestamp.fromMillis(beforeSchool()),
    });
    await wall.page.waitForFunction(
      () => document.querySelectorAll(".informations-list > .item").length > 4,
    );
    await frames(wall.page);
    const after = await metrics(wall.cdp);
    const delta = (name: string) => (after[name] ?? 0) - (before[name] ?? 0);
    console.log(
      `one notice added: ${delta("LayoutCount")} layouts,` +
        ` ${(delta("LayoutDuration") * 1000).toFixed(1)} ms layout,` +
        ` ${(delta("ScriptDuration") * 1000).toFixed(1)} ms script,` +
        ` ${(delta("RecalcStyleDuration") * 1000).toFixed(1)} ms style (main-thread CPU)`,
    );
    await deleteDoc(extra);
    if (count !== 10) return;
    await sleep(1000);
    const idleStart = await metrics(wall.cdp);
    await sleep(IDLE_SECONDS * 1000);
    const idleEnd = await metrics(wall.cdp);
    const idle = (name: string) =>
      ((idleEnd[name] ?? 0) - (idleStart[name] ?? 0)) / IDLE_SECONDS;
    console.log(
      `idle for ${IDLE_SECONDS} s: ${idle("LayoutCount").toFixed(1)} layouts and` +
        ` ${idle("RecalcStyleCount").toFixed(1)} style recalculations a second` +
        ` (the status bar's tick), ${(idle("LayoutDuration") * 1000).toFixed(2)} ms layout a second`,
    );
    await longTexts(wall.page, db);
  } finally {
    await wall.close();
  }
}

/** The live broadcast's and the alert's text size for 2,000 characters. */
async function longTexts(page: Page, db: Firestore): Promise<void> {
  const text = longMessage();
  const expireOn = Timestamp.fromMillis(beforeSchool() + 3600_000);
  const sizeOf = async (selector: string) => {
    await page.locator(selector).getByText("VÉGE").waitFor();
    await frames(page);
    return page
      .locator(selector)
      .evaluate((element) => getComputedStyle(element).fontSize);
  };
  await setDoc(doc(db, "store", "live"), { content: text, expireOn });
  const live = await sizeOf(".live-content");
  await setDoc(doc(db, "store", "overlayalert"), {
    content: text,
    expireOn,
    backgroundColor: "#242424",
    color: "#FF9F0A",
    icon: "flame",
  });
  const alert = await sizeOf(".overlay-alert-text");
  console.log(
    `2,000 characters (emoji, a 300-letter word): live text ${live}, alert text ${alert}`,
  );
  await deleteDoc(doc(db, "store", "overlayalert"));
  await setDoc(doc(db, "store", "live"), { content: DEMO_LIVE, expireOn });
}

async function main(): Promise<void> {
  const fixture = await startPageFixture();
  const writer = adminClient(PAGE_PROJECT);
  try {
    console.log(
      `Wall fit in ${await fixture.chromium.browser.version()}, load average` +
        ` ${os
          .loadavg()
          .map((n) => n.toFixed(1))
          .join(" ")} on ${os.cpus().length} cores;` +
        ` a 55" panel, viewed from ${VIEWING_DISTANCE_MM / 1000} m` +
        ` (pixel pitch ${(PANEL_WIDTH_MM / 1920).toFixed(3)} mm at 1920×1080)`,
    );
    for (const count of COUNTS)
      await measure(fixture, writer.db, count, 1920, 1080);
    await measure(fixture, writer.db, 10, 3840, 2160);
  } finally {
    await writer.close();
    await fixture.close();
    await clearFirestore(PAGE_PROJECT);
  }
}

await main();
