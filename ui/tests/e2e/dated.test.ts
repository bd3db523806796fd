// Dated changes and notices with a time window in Chromium, with staff
// signed in through the real management server: on a Friday morning by the
// page's clock, the change dialog's day (today, the next school day a click
// away: Monday, any date), the list and the CSV export of one day, the
// notice dialog's window and its errors, and what the display shows on each
// day, the page's clock moved on to Monday.
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { mkdirSync, readFileSync } from "node:fs";
import { resolve } from "node:path";
import {
  addDoc,
  collection,
  doc,
  getDocs,
  setDoc,
  Timestamp,
  type DocumentData,
} from "firebase/firestore";
import type { BrowserContext, Page } from "playwright-core";
import { beyondNetworkProbe, waitForDisplay } from "../support/browser";
import { adminClient, clearFirestore, type Client } from "../support/emulators";
import { DEFAULT_CONFIGURATION, PAGE_PROJECT } from "../support/page-fixture";
import {
  LOCAL_STACK,
  startStaffFixture,
  type StaffFixture,
} from "./staffstack";

const SCREENSHOTS =
  process.env.UI_SCREENSHOT_DIR ??
  resolve(import.meta.dirname, "../../../tmp/ui-screenshots");
const { ACCESS_KEY } = LOCAL_STACK;

/** The last Friday before today at a local time: never ahead of the emulator's clock. */
function lastFridayAt(hours: number, minutes: number): Date {
  const day = new Date();
  do day.setDate(day.getDate() - 1);
  while (day.getDay() !== 5);
  day.setHours(hours, minutes, 0, 0);
  return day;
}
const FRIDAY = lastFridayAt(10, 20);
const laterAt = (days: number, hours: number, minutes = 0) => {
  const at = new Date(FRIDAY);
  at.setDate(at.getDate() + days);
  at.setHours(hours, minutes, 0, 0);
  return at;
};
const dayOf = (date: Date) =>
  [date.getFullYear(), date.getMonth() + 1, date.getDate()]
    .map((n, i) => String(n).padStart(i === 0 ? 4 : 2, "0"))
    .join("-");
/** As the log names a day. */
const logDay = (day: string) => `${day.replaceAll("-", ". ")}.`;
const fridayDay = dayOf(FRIDAY);
const mondayDay = dayOf(laterAt(3, 0));

let fixture: StaffFixture;
let owner: Client;
let context: BrowserContext | undefined;
let page: Page;

async function documents(name: string): Promise<Map<string, DocumentData>> {
  const snapshot = await getDocs(collection(owner.db, name));
  return new Map(snapshot.docs.map((d) => [d.id, d.data()]));
}
const eventually = <T>(check: () => Promise<T> | T, timeout = 10_000) =>
  expect.poll(check, { timeout, interval: 100 });

async function screenshot(name: string): Promise<void> {
  mkdirSync(SCREENSHOTS, { recursive: true });
  await page.waitForTimeout(400);
  await page.screenshot({ path: resolve(SCREENSHOTS, `${name}.png`) });
}

/** The display at 1366 × 768 on Friday 10:20, then the panel signed in. */
async function signedInPanel(): Promise<void> {
  await setDoc(doc(owner.db, "store", "auth"), {
    tokens: [ACCESS_KEY],
    adminTokens: ["admin-kulcs"],
  });
  context = await fixture.newContext({
    viewport: { width: 1366, height: 768 },
    timezoneId: "Europe/Budapest",
    acceptDownloads: true,
  });
  page = await context.newPage();
  page.on("pageerror", (error) => console.error("[page error]", error));
  await page.clock.install({ time: FRIDAY });
  await page.goto(fixture.pageUrl);
  await waitForDisplay(page);
  await page.keyboard.press("F2");
  await page.fill('input[name="access-key"]', ACCESS_KEY);
  await page.keyboard.press("Enter");
  await page.locator("nav.hub").waitFor();
}

/**
 * The page's clock jumping days ahead ends the WebChannel's stream, which
 * reconnects after probing the network: the policy blocks that probe, and
 * nothing else.
 */
function expectNoViolationBeyondProbe(): void {
  expect(beyondNetworkProbe(fixture.cspViolations.splice(0))).toEqual([]);
}

async function choose(label: string): Promise<void> {
  await page.locator(".menu-item", { hasText: label }).click();
  await page.locator(".panel-header", { hasText: label }).waitFor();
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
  expect(fixture.cspViolations.splice(0)).toEqual([]);
});

describe("dated changes", () => {
  it("adds changes for today, the next school day and a chosen date, lists and exports each day's, and the display shows them on their day", async () => {
    await signedInPanel();
    await choose("Változások");
    const listDay = page.locator('input[name="list-day"]');
    expect(await listDay.inputValue()).toBe(fridayDay);
    const rows = () => page.locator(".management-item .title").allInnerTexts();

    const dialog = page.locator('[data-dialog="add-change"]');
    /** Adds lesson `lesson` of `subject` on the day `pick` chooses in the dialog. */
    const add = async (
      lesson: number,
      subject: string,
      pick: () => Promise<void>,
    ) => {
      await page.click('[aria-label="Új változás"]');
      await dialog.waitFor();
      // The dialog opens on today, whatever the list shows.
      expect(await dialog.locator('input[name="day"]').inputValue()).toBe(
        fridayDay,
      );
      await pick();
      await dialog.locator('input[name="lesson"]').fill(String(lesson));
      await dialog.locator('input[name="subject"]').fill(subject);
      await dialog.getByText("Küldés").click();
    };
    const nextSchoolDay = (scope = dialog) =>
      scope.getByRole("button", { name: "Következő tanítási nap (hétfő)" });

    // Friday: the next school day is Monday.
    await add(2, "Földrajz", async () => {
      await nextSchoolDay().click();
      expect(await dialog.locator('input[name="day"]').inputValue()).toBe(
        mondayDay,
      );
      expect(await nextSchoolDay().getAttribute("aria-pressed")).toBe("true");
      await screenshot("dated-add-change-next-school-day");
    });
    await dialog.waitFor({ state: "detached" });
    await add(5, "Kémia", async () => {});
    await dialog.waitFor({ state: "detached" });
    const laterDay = dayOf(laterAt(10, 0));
    await add(1, "Rajz", () =>
      dialog.locator('input[name="day"]').fill(laterDay),
    );
    await dialog.waitFor({ state: "detached" });

    // Refused: a day gone by, and an empty date field. Nothing is written.
    for (const [day, error] of [
      [dayOf(laterAt(-1, 0)), "Elmúlt napra nem vehető fel változás."],
      ["", "Adjon meg egy érvényes napot."],
    ]) {
      await add(6, "Ének", () =>
        dialog.locator('input[name="day"]').fill(day!),
      );
      expect(await dialog.locator(".dialog-error").innerText()).toBe(error);
      await dialog.getByText("Mégse").click();
      await dialog.waitFor({ state: "detached" });
    }

    // Stored: today's without a day, as before; the others with theirs.
    const stored = [...(await documents("changes")).values()]
      .map((d) => [d["subject"], d["day"] ?? null])
      .sort();
    expect(stored).toEqual([
      ["Földrajz", mondayDay],
      ["Kémia", null],
      ["Rajz", laterDay],
    ]);
    const summaries = [...(await documents("audit")).values()]
      .map((entry) => entry["summary"])
      .sort();
    expect(summaries).toEqual(
      [
        `Helyettesítés (${logDay(laterDay)}): 1. óra, Rajz`,
        `Helyettesítés (${logDay(mondayDay)}): 2. óra, Földrajz`,
        "Helyettesítés: 5. óra, Kémia",
      ].sort(),
    );

    // The list, one day at a time: [how it is chosen, its day, its rows].
    const days: [string, () => Promise<void>, string, string[]][] = [
      ["today", async () => {}, fridayDay, ["5. óra - Kémia"]],
      [
        "the next school day",
        () => nextSchoolDay(page.locator(".day-bar")).click(),
        mondayDay,
        ["2. óra - Földrajz"],
      ],
      [
        "a chosen date",
        () => listDay.fill(laterDay),
        laterDay,
        ["1. óra - Rajz"],
      ],
      [
        "a day without changes",
        () => listDay.fill(dayOf(laterAt(4, 0))),
        dayOf(laterAt(4, 0)),
        [],
      ],
      [
        "today again",
        () =>
          page.locator(".day-bar").getByRole("button", { name: "Ma" }).click(),
        fridayDay,
        ["5. óra - Kémia"],
      ],
    ];
    for (const [how, choose, day, expected] of days) {
      await choose();
      expect(await listDay.inputValue(), how).toBe(day);
      await eventually(rows).toEqual(expected);
    }

    // The export is of the listed day, named after it.
    await nextSchoolDay(page.locator(".day-bar")).click();
    await eventually(rows).toEqual(["2. óra - Földrajz"]);
    await screenshot("dated-changes-monday");
    const download = page.waitForEvent("download");
    await page.click('[aria-label="Exportálás CSV-be"]');
    const file = await download;
    expect(file.suggestedFilename()).toMatch(
      new RegExp(
        `^valtozasok_${mondayDay}_export_${fridayDay}T10-2\\d-\\d{2}\\.csv$`,
      ),
    );
    expect(readFileSync((await file.path())!, "utf8")).toBe(
      "\uFEFFÓra száma;Tantárgy;Helyettesített tanár;Helyettesítő tanár;Teremszám;Leírás\n2;Földrajz;;;;",
    );

    // Removing a change of another day names that day in the log.
    const rajz = [...(await documents("changes"))].find(
      ([, d]) => d["subject"] === "Rajz",
    )![0];
    await listDay.fill(laterDay);
    await page
      .locator(`.management-item[data-docid="${rajz}"] [aria-label="Törlés"]`)
      .click();
    await eventually(async () =>
      [...(await documents("audit")).values()].map((e) => e["summary"]),
    ).toContain(`Helyettesítés törölve (${logDay(laterDay)}): 1. óra, Rajz`);

    // The display on Friday: Friday's change only.
    await page.keyboard.press("F2");
    const displayed = () =>
      page.locator(".changes-widget .item .title").allInnerTexts();
    await eventually(displayed).toEqual(["5. óra - Kémia"]);
    // On Monday before school: Monday's; the morning scan deletes Friday's.
    await page.clock.fastForward(laterAt(3, 7).getTime() - FRIDAY.getTime());
    await eventually(displayed, 20_000).toEqual(["2. óra - Földrajz"]);
    await eventually(
      async () =>
        [...(await documents("changes")).values()].map((d) => d["subject"]),
      20_000,
    ).toEqual(["Földrajz"]);
    await screenshot("dated-display-monday");
    expectNoViolationBeyondProbe();
  });
});

describe("notices with a time window", () => {
  it("refuses a wrong window with its reason, lists upcoming and shown notices apart, and the display shows each in its window", async () => {
    await signedInPanel();
    await choose("Információk");
    const dialog = page.locator('[data-dialog="add-info"]');
    const field = (name: string) => dialog.locator(`input[name="${name}"]`);
    const local = (date: Date) =>
      `${dayOf(date)}T${String(date.getHours()).padStart(2, "0")}:${String(date.getMinutes()).padStart(2, "0")}`;
    const mondayMorning = laterAt(3, 8);
    const mondayAfternoon = laterAt(3, 16);

    // [start, end, the dialog's error]
    const refused: [string, string, string][] = [
      [
        local(mondayAfternoon),
        local(mondayMorning),
        "A megjelenés vége legyen később, mint a kezdete.",
      ],
      [
        local(mondayMorning),
        local(mondayMorning),
        "A megjelenés vége legyen később, mint a kezdete.",
      ],
      [
        "",
        local(laterAt(0, 9)),
        "A megjelenés vége már elmúlt: adjon meg későbbi időpontot.",
      ],
    ];
    await page.click('[aria-label="Új információ"]');
    await field("title").fill("Nyílt nap");
    for (const [from, until, error] of refused) {
      await field("showFrom").fill(from);
      await field("showUntil").fill(until);
      await dialog.getByText("Küldés").click();
      expect(await dialog.locator(".dialog-error").innerText()).toBe(error);
    }
    expect((await documents("informations")).size).toBe(0);
    await screenshot("dated-notice-window-refused");

    await field("showFrom").fill(local(mondayMorning));
    await field("showUntil").fill(local(mondayAfternoon));
    await dialog.getByText("Küldés").click();
    await dialog.waitFor({ state: "detached" });
    const written = [...(await documents("informations")).values()][0]!;
    expect([
      (written["showFrom"] as Timestamp).toMillis(),
      (written["showUntil"] as Timestamp).toMillis(),
    ]).toEqual([mondayMorning.getTime(), mondayAfternoon.getTime()]);

    await addDoc(collection(owner.db, "informations"), {
      title: "Ebédbefizetés",
      description: "",
      priority: 0,
      timestamp: Timestamp.fromDate(laterAt(0, 7)),
    });
    const group = (key: string) =>
      page
        .locator(`[data-group="${key}"] .management-item .title`)
        .allInnerTexts();
    await eventually(() => group("running")).toEqual(["Ebédbefizetés"]);
    expect(await group("upcoming")).toEqual(["Nyílt nap"]);
    expect(await page.locator(".group-heading").allInnerTexts()).toEqual([
      "Most látható",
      "Közelgő",
    ]);
    expect(
      await page
        .locator('[data-group="upcoming"] .management-item .note')
        .innerText(),
    ).toMatch(/^Megjelenik: .+ 8:00 – Eltűnik: .+ 16:00$/);
    await screenshot("dated-notices");

    // The display: not before Monday 8:00, then until 16:00.
    await page.keyboard.press("F2");
    const shown = () =>
      page.locator(".informations-widget .item .title").allInnerTexts();
    await eventually(shown).toEqual(["Ebédbefizetés"]);
    await page.clock.fastForward(mondayMorning.getTime() - FRIDAY.getTime());
    await eventually(shown, 20_000).toEqual(["Nyílt nap", "Ebédbefizetés"]);
    await page.clock.fastForward(
      mondayAfternoon.getTime() - mondayMorning.getTime(),
    );
    await eventually(shown, 20_000).toEqual(["Ebédbefizetés"]);
    // Over: the display deleted it.
    await eventually(
      async () =>
        [...(await documents("informations")).values()].map((d) => d["title"]),
      20_000,
    ).toEqual(["Ebédbefizetés"]);
    expectNoViolationBeyondProbe();
  });
});
