// The management panel in Chromium against the emulators and their security
// rules, with staff signed in by the real management server: every flow staff
// use, checked on the screen and in Firestore (with who wrote it and the
// audit entry beside it).
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { version } from "../../package.json";
import { mkdirSync, readFileSync } from "node:fs";
import { resolve } from "node:path";
import {
  addDoc,
  collection,
  deleteDoc,
  doc,
  getDoc,
  getDocs,
  serverTimestamp,
  setDoc,
  Timestamp,
  type DocumentData,
} from "firebase/firestore";
import type { BrowserContext, Page } from "playwright-core";
import {
  beyondNetworkProbe,
  hostStandIn,
  waitForDisplay,
  type StandInAnswer,
} from "../support/browser";
import {
  adminClient,
  clearFirestore,
  FIRESTORE_HOST,
  localStackRules,
  type Client,
} from "../support/emulators";
import {
  DEFAULT_CONFIGURATION,
  lastSchoolDayAt,
  PAGE_PROJECT,
} from "../support/page-fixture";
import { startStaffFixture, type StaffFixture } from "./staffstack";
import { drawnGlyphs, platformFonts } from "../support/glyphs";

const SCREENSHOTS =
  process.env.UI_SCREENSHOT_DIR ??
  resolve(import.meta.dirname, "../../../tmp/ui-screenshots");
// The page signs in as the local stack's debug user, which these admit.
const RULES = localStackRules();
const ACCESS_KEY = "tanari-kulcs";
const ADMIN_KEY = "admin-kulcs";
const AUTH = { tokens: [ACCESS_KEY, "portas-kulcs"], adminTokens: [ADMIN_KEY] };

let fixture: StaffFixture;
let owner: Client;
let context: BrowserContext | undefined;
let page: Page;
let consoleLines: string[] = [];

/** Lesson 3 is running. */
const schoolMorning = () => lastSchoolDayAt(10, 20);
/** The page's day, "YYYY-MM-DD": the one the changes list shows first. */
const schoolDay = () => {
  const at = new Date(schoolMorning());
  return [at.getFullYear(), at.getMonth() + 1, at.getDate()]
    .map((n, i) => String(n).padStart(i === 0 ? 4 : 2, "0"))
    .join("-");
};
/** Entered on the page's day, before school: listed with that day's. */
const enteredThatMorning = () =>
  Timestamp.fromMillis(schoolMorning() - 3 * 3600_000);

/** `hostCommands`: the page runs in a stand-in host that has these commands besides the basic ones. */
async function openDisplay(
  hostCommands?: Record<string, StandInAnswer>,
): Promise<void> {
  context = await fixture.newContext({
    viewport: { width: 1920, height: 1080 },
    timezoneId: "Europe/Budapest",
    acceptDownloads: true,
  });
  page = await context.newPage();
  consoleLines = [];
  page.on("console", (message) => consoleLines.push(message.text()));
  page.on("pageerror", (error) => console.error("[page error]", error));
  if (hostCommands)
    await page.addInitScript(hostStandIn, {
      deviceId: "3a4a9e11".repeat(8),
      isDev: false,
      commands: hostCommands,
    });
  await page.clock.install({ time: schoolMorning() });
  await page.goto(fixture.pageUrl);
  await waitForDisplay(page);
}

async function openPanel(
  hostCommands?: Record<string, StandInAnswer>,
): Promise<void> {
  await openDisplay(hostCommands);
  await page.keyboard.press("F2");
  await page.locator('[data-view="management"]').waitFor();
}

async function signIn(key: string): Promise<void> {
  await page.fill('input[name="access-key"]', key);
  await page.keyboard.press("Enter");
}

async function signedInPanel(
  key = ACCESS_KEY,
  hostCommands?: Record<string, StandInAnswer>,
): Promise<void> {
  await openPanel(hostCommands);
  await signIn(key);
  await page.locator("nav.hub").waitFor();
}

async function choose(label: string): Promise<void> {
  await page.locator(".menu-item", { hasText: label }).click();
  await page.locator(".panel-header", { hasText: label }).waitFor();
}

async function screenshot(name: string): Promise<void> {
  mkdirSync(SCREENSHOTS, { recursive: true });
  await page.waitForTimeout(400);
  await page.screenshot({ path: resolve(SCREENSHOTS, `${name}.png`) });
}

async function documents(name: string): Promise<Map<string, DocumentData>> {
  const snapshot = await getDocs(collection(owner.db, name));
  return new Map(snapshot.docs.map((d) => [d.id, d.data()]));
}
const stored = async (path: string) =>
  (await getDoc(doc(owner.db, path))).data();
/** The two fields of a staff write: its writer's uid and the server's time. */
const STAMPED = {
  editedBy: expect.stringMatching(/^staff-[0-9a-f]{32}$/),
  editedAt: expect.any(Timestamp),
};
/** The audit entries, oldest first, without their times. */
async function auditTrail(): Promise<DocumentData[]> {
  const entries = [...(await documents("audit")).values()];
  for (const entry of entries) expect(entry["at"]).toBeInstanceOf(Timestamp);
  return entries
    .sort(
      (a, b) =>
        (a["at"] as Timestamp).toMillis() - (b["at"] as Timestamp).toMillis(),
    )
    .map(({ at: _at, ...entry }) => entry);
}
const eventually = <T>(check: () => Promise<T> | T, timeout = 10_000) =>
  expect.poll(check, { timeout, interval: 100 });

/** The document's update time, read past the rules: changes only on a write. */
async function updateTime(path: string): Promise<string | undefined> {
  const response = await fetch(
    `http://${FIRESTORE_HOST}/v1/projects/${PAGE_PROJECT}/databases/(default)/documents/${path}`,
    { headers: { Authorization: "Bearer owner" } },
  );
  return ((await response.json()) as { updateTime?: string }).updateTime;
}

async function loadRules(content: string): Promise<void> {
  const response = await fetch(
    `http://${FIRESTORE_HOST}/emulator/v1/projects/${PAGE_PROJECT}:securityRules`,
    {
      method: "PUT",
      body: JSON.stringify({
        rules: { files: [{ name: "firestore.rules", content }] },
      }),
    },
  );
  expect(response.ok).toBe(true);
}

/** Signed-in users may read everything and write all but what `deniedWrite` names. */
function rulesDenying(deniedWrite: string): string {
  return `rules_version = '2';
service cloud.firestore {
  match /databases/{database}/documents {
    match /{collection}/{id} {
      allow read: if request.auth != null;
      allow write: if request.auth != null && !(${deniedWrite});
    }
  }
}`;
}

beforeAll(async () => {
  fixture = await startStaffFixture();
  owner = adminClient(PAGE_PROJECT);
});
afterAll(async () => {
  await loadRules(RULES);
  await owner?.close();
  await fixture?.close();
});
afterEach(async () => {
  await context?.close();
  context = undefined;
  await loadRules(RULES);
  await clearFirestore(PAGE_PROJECT);
  await fixture.setConfiguration(DEFAULT_CONFIGURATION);
  // The page runs under its policy without a single violation.
  expect(fixture.cspViolations.splice(0)).toEqual([]);
});

async function seedAuth(): Promise<void> {
  await setDoc(doc(owner.db, "store", "auth"), AUTH);
}

describe("sign-in", () => {
  it("opens the hub with the key icon for an admin key only, and asks again after leaving", async () => {
    await seedAuth();
    await openPanel();
    await screenshot("management-sign-in");
    expect(
      await page.locator('input[name="username"]').evaluate((input) => ({
        value: (input as HTMLInputElement).value,
        disabled: (input as HTMLInputElement).disabled,
        hidden: (input as HTMLInputElement).hidden,
      })),
    ).toEqual({ value: "admin", disabled: true, hidden: true });
    expect(await page.getAttribute('input[name="access-key"]', "type")).toBe(
      "password",
    );

    await signIn("rossz-kulcs");
    const error = page.locator(".error-message");
    await expect
      .poll(() => error.textContent())
      .toBe("Helytelen kulcskód! Keresse fel az adminisztrátort.");
    expect(await page.inputValue('input[name="access-key"]')).toBe("");
    await screenshot("management-sign-in-wrong-key");

    await signIn(ADMIN_KEY);
    await page.locator("nav.hub").waitFor();
    expect(await error.count()).toBe(0);
    expect(await page.locator('[aria-label="Kulcsok kezelése"]').count()).toBe(
      1,
    );
    // Administrators also have the log.
    expect(await page.locator(".menu-item").allInnerTexts()).toEqual([
      "Információk",
      "Változások",
      "Élő információ",
      "Figyelmeztetés kezelése",
      "Napló",
    ]);
    expect(consoleLines).toContain("[MANAGEMENT] Authorized");
    await screenshot("management-hub-admin");
    // The key bought one session, which names no key.
    const sessions = await documents("staffSessions");
    expect([...sessions.values()]).toEqual([
      expect.objectContaining({
        uid: expect.stringMatching(/^staff-[0-9a-f]{32}$/),
        admin: true,
      }),
    ]);
    expect(JSON.stringify([...sessions.values()])).not.toContain(ADMIN_KEY);

    // Leaving with F2 ends the session and coming back asks for the key again.
    await page.keyboard.press("F2");
    await page.locator('[data-view="infotainment"]').waitFor();
    await eventually(async () => (await documents("staffSessions")).size).toBe(
      0,
    );
    await page.keyboard.press("F2");
    await page.locator('input[name="access-key"]').waitFor();

    await page.click("text=Bejelentkezés");
    await signIn(ACCESS_KEY);
    await page.locator("nav.hub").waitFor();
    expect(await page.locator('[aria-label="Kulcsok kezelése"]').count()).toBe(
      0,
    );
    expect(await page.locator(".menu-item").allInnerTexts()).not.toContain(
      "Napló",
    );
  });
});

describe("the panel left alone", () => {
  it("goes back to the display after 300 s without input, as F2 would; input before that keeps it", async () => {
    await seedAuth();
    await signedInPanel();
    await choose("Változások");
    await page.click('[aria-label="Új változás"]');
    const dialog = page.locator('[data-dialog="add-change"]');
    await dialog.locator('input[name="subject"]').fill("Fizika");
    await dialog.locator('textarea[name="note"]').fill("Dolgozat elmarad");
    const inPanel = async () =>
      (await page.locator('[data-view="management"]').count()) === 1;

    // Each input starts the 300 s again: 250 s after each, the panel is still there.
    const inputs: [string, () => Promise<void>][] = [
      ["typing", () => page.keyboard.type(" és")],
      ["a key alone", () => page.keyboard.press("Shift")],
      ["a pointer move", () => page.mouse.move(700, 300)],
      ["a click", () => page.mouse.click(20, 20)],
      [
        "the wheel",
        async () => {
          await page.mouse.wheel(0, 200);
          // The page gets a wheel event with its next frame; a screenshot draws one.
          await page.screenshot({ clip: { x: 0, y: 0, width: 1, height: 1 } });
        },
      ],
    ];
    for (const [name, input] of inputs) {
      await page.clock.fastForward(250_000);
      expect(await inPanel(), name).toBe(true);
      await input();
    }
    // Events made up by script, and a pointer that stays where it is, are no input.
    await page.clock.fastForward(250_000);
    await page.evaluate(() => {
      const made = [
        new KeyboardEvent("keydown", { key: "a", bubbles: true }),
        new PointerEvent("pointerdown", { bubbles: true }),
        new PointerEvent("pointermove", { bubbles: true, screenX: 5 }),
        new WheelEvent("wheel", { deltaY: 100, bubbles: true }),
        new Event("touchstart", { bubbles: true }),
      ];
      for (const event of made) document.body.dispatchEvent(event);
    });
    await page.mouse.move(20, 20);
    expect(await inPanel()).toBe(true);
    expect(await dialog.locator('textarea[name="note"]').inputValue()).toBe(
      "Dolgozat elmarad és",
    );
    await page.clock.fastForward(50_500);
    await page.locator('[data-view="infotainment"]').waitFor();
    expect(consoleLines).toContain(
      "[MANAGEMENT] No input for 300 s: back to the display",
    );
    // The panel and its dialog went with it, at once, and so does the session.
    expect(
      await page.locator('[data-view="management"], [data-dialog]').count(),
    ).toBe(0);
    await eventually(async () => (await documents("staffSessions")).size).toBe(
      0,
    );

    // The way back in asks for the key, and the dialog starts empty.
    await page.keyboard.press("F2");
    await page.locator('input[name="access-key"]').waitFor();
    expect(await page.locator("nav.hub").count()).toBe(0);
    await signIn(ACCESS_KEY);
    await choose("Változások");
    expect(await dialog.count()).toBe(0);
    await page.click('[aria-label="Új változás"]');
    expect(await dialog.locator('input[name="subject"]').inputValue()).toBe("");
    expect(await dialog.locator('textarea[name="note"]').inputValue()).toBe("");

    // On the display no time limit runs.
    await page.keyboard.press("F2");
    await page.clock.fastForward(400_000);
    await page.keyboard.press("F2");
    await page.locator('input[name="access-key"]').waitFor();
    await page.clock.fastForward(299_000);
    expect(await inPanel()).toBe(true);
  });
});

describe("the version check", () => {
  it("replaces the page with the red error for a version that is not listed", async () => {
    await fixture.setConfiguration({
      ...DEFAULT_CONFIGURATION,
      allowedVersions: [{ version: "3.0.0", warn: false }],
    });
    await openDisplay();
    await page.keyboard.press("F2");
    const error = page.locator(".version-error");
    await error.waitFor();
    expect(await error.innerText()).toBe(
      `A jelenlegi verzió (${version}) nem támogatott\n\nA stabil működés érdekében az alkalmazás frissítése szükséges. Vegye fel a kapcsolatot a fejlesztővel, vagy ha már rendelkezik frissítőfájllal, telepítse azt.`,
    );
    // Nothing of the views is left, and F2 brings none back.
    expect(await page.locator("[data-view]").count()).toBe(0);
    await page.keyboard.press("F2");
    expect(await page.locator("[data-view]").count()).toBe(0);
    expect(
      await page.evaluate(
        () =>
          document
            .elementFromPoint(innerWidth / 2, innerHeight / 2)
            ?.closest(".version-error") != null,
      ),
    ).toBe(true);
    expect(await style(".version-error", "background-color")).toBe(
      "rgb(255, 74, 64)",
    );
    await screenshot("management-version-unsupported");
  });

  it("shows only the version banner when the version is about to go, even with the switch on", async () => {
    await fixture.setConfiguration({
      ...DEFAULT_CONFIGURATION,
      allowedVersions: [{ version, warn: true }],
    });
    await setDoc(doc(owner.db, "changes", "disableActivityBar"), {
      active: true,
    });
    await seedAuth();
    await openPanel();
    const banner = page.locator(".banner");
    await expect
      .poll(() => banner.allInnerTexts())
      .toEqual([
        `A jelenlegi verzió (${version}) hamarosan elavulttá válik, működése nem lesz támogatott. Amennyiben ezt az üzenetet olvassa, jelezze azt a rendszergazdának.`,
      ]);
    await screenshot("management-version-warning");
  });
});

describe("changes", () => {
  it("refuses an incomplete change, stores a three-line note with two <br>, shows it and removes it at once", async () => {
    await seedAuth();
    await signedInPanel();
    await choose("Változások");
    await page.click('[aria-label="Új változás"]');
    const dialog = page.locator('[data-dialog="add-change"]');
    await dialog.waitFor();
    await screenshot("management-add-change");

    // No lesson number, then no subject: nothing is written.
    await dialog.locator('input[name="subject"]').fill("Fizika");
    await dialog.getByText("Küldés").click();
    await dialog.locator('input[name="lesson"]').fill("8");
    await dialog.locator('input[name="subject"]').fill("");
    await dialog.getByText("Küldés").click();
    expect(
      consoleLines.filter(
        (l) => l === "[MANAGEMENT] Lesson or subject is empty",
      ),
    ).toHaveLength(2);
    expect(await dialog.locator(".dialog-error").innerText()).toBe(
      "Az óra száma és a tantárgy kötelező.",
    );
    expect((await documents("changes")).size).toBe(0);

    await dialog.locator('input[name="subject"]').fill("Fizika");
    await dialog.locator('input[name="from"]').fill("Tóth Eszter");
    await dialog.locator('input[name="to"]').fill("Kiss Bence");
    await dialog.locator('input[name="room"]').fill("214");
    await dialog
      .locator('textarea[name="note"]')
      .fill("Dolgozat elmarad\nHozzátok a füzetet\nA 2. emeleten");
    const before = await page.evaluate(() => Date.now());
    await dialog.getByText("Küldés").click();
    await dialog.waitFor({ state: "detached" });
    expect(consoleLines).toContain("[MANAGEMENT] Change sent");
    // A dialog opens with empty fields every time.
    await page.click('[aria-label="Új változás"]');
    expect(await dialog.locator('input[name="subject"]').inputValue()).toBe("");
    expect(await dialog.locator('textarea[name="note"]').inputValue()).toBe("");
    await dialog.getByText("Mégse").click();
    await dialog.waitFor({ state: "detached" });

    const [id, written] = [...(await documents("changes"))][0]!;
    expect({ ...written, timestamp: undefined }).toEqual({
      lesson: 8,
      subject: "Fizika",
      from: "Tóth Eszter",
      to: "Kiss Bence",
      room: "214",
      description: "Dolgozat elmarad<br>Hozzátok a füzetet<br>A 2. emeleten",
      timestamp: undefined,
      ...STAMPED,
    });
    // The key has no label: the entry names the staff uid alone.
    expect(await auditTrail()).toEqual([
      {
        by: written!["editedBy"],
        label: null,
        action: "create",
        path: `changes/${id}`,
        summary: "Helyettesítés: 8. óra, Fizika",
      },
    ]);
    expect((written!.timestamp as Timestamp).toMillis()).toBeGreaterThan(
      before - 60_000,
    );
    const row = page.locator(`.management-item[data-docid="${id}"]`);
    await row.waitFor();
    await screenshot("management-changes");

    // On the display the note stands on three lines.
    await page.keyboard.press("F2");
    const item = page.locator(`.item[data-docid="${id}"] .value`);
    await item.waitFor();
    expect(await item.innerText()).toBe(
      "Helyettesíti Kiss Bence (Terem: 214)\nDolgozat elmarad\nHozzátok a füzetet\nA 2. emeleten",
    );

    await page.keyboard.press("F2");
    await signIn(ACCESS_KEY);
    await choose("Változások");
    await page
      .locator(`.management-item[data-docid="${id}"] [aria-label="Törlés"]`)
      .click();
    await eventually(async () => (await documents("changes")).size).toBe(0);
    await page
      .locator(`.management-item[data-docid="${id}"]`)
      .waitFor({ state: "detached" });
    expect((await auditTrail()).at(-1)).toEqual({
      by: written!["editedBy"],
      label: null,
      action: "delete",
      path: `changes/${id}`,
      summary: "Helyettesítés törölve: 8. óra, Fizika",
    });
  });

  it("writes the irregular-timetable switch only when it changes", async () => {
    await seedAuth();
    await signedInPanel();
    await choose("Változások");
    const open = async () => {
      await page.click('[aria-label="Beállítások"]');
      await page.locator('[data-dialog="changes-settings"]').waitFor();
    };
    const toggle = page.locator(
      '[data-dialog="changes-settings"] input[role="switch"]',
    );

    await open();
    expect(await toggle.isChecked()).toBe(false);
    await page.locator('[data-dialog="changes-settings"] .switch').click();
    await screenshot("management-changes-settings");
    await page.getByText("Mentés").click();
    await eventually(() => stored("changes/disableActivityBar")).toEqual({
      active: true,
      ...STAMPED,
    });
    await page
      .locator(".banner", {
        hasText:
          "Rendhagyó csengetési rend van érvényben. A státusz sáv jelenleg nem jelenik meg.",
      })
      .waitFor();

    const written = await updateTime("changes/disableActivityBar");
    await open();
    expect(await toggle.isChecked()).toBe(true);
    await page.getByText("Mentés").click();
    await page.waitForTimeout(1000);
    expect(await updateTime("changes/disableActivityBar")).toBe(written);

    await open();
    await page.locator('[data-dialog="changes-settings"] .switch').click();
    await page.getByText("Mentés").click();
    await eventually(() =>
      stored("changes/disableActivityBar"),
    ).toBeUndefined();
    await page.locator(".banner").waitFor({ state: "detached" });
  });

  it("exports the changes as CSV, byte for byte", async () => {
    await seedAuth();
    await signedInPanel();
    await choose("Változások");
    const exportCsv = async () => {
      const download = page.waitForEvent("download");
      await page.click('[aria-label="Exportálás CSV-be"]');
      const file = await download;
      return {
        name: file.suggestedFilename(),
        bytes: readFileSync((await file.path())!),
      };
    };
    const header =
      "Óra száma;Tantárgy;Helyettesített tanár;Helyettesítő tanár;Teremszám;Leírás";
    const bom = Buffer.from([0xef, 0xbb, 0xbf]);

    const empty = await exportCsv();
    expect(empty.name).toMatch(
      new RegExp(`^maivaltozasok_export_${schoolDay()}T10-2\\d-\\d{2}\\.csv$`),
    );
    expect(empty.bytes).toEqual(Buffer.concat([bom, Buffer.from(header)]));

    const staff = collection(owner.db, "changes");
    const at = enteredThatMorning();
    await addDoc(staff, {
      lesson: 6,
      subject: "Kémia",
      from: "Jakab Ferenc",
      to: "Bognár; Edit",
      room: "Labor",
      description: "",
      timestamp: at,
    });
    await addDoc(staff, {
      lesson: 0,
      subject: "Testnevelés",
      from: "Molnár Zoltán",
      to: "elmarad",
      room: "",
      description: "Otthon<br>maradnak",
      timestamp: at,
    });
    await addDoc(staff, {
      lesson: 3,
      subject: "Fizika",
      from: "Tóth Eszter",
      to: "Fizika előadó",
      room: "214",
      description: "Teremcsere",
      timestamp: at,
    });
    await addDoc(staff, {
      lesson: 7,
      subject: "Kémia 🧪",
      from: '=HYPERLINK("x")',
      to: "",
      room: "",
      description: '🔥 Tűzriadó-gyakorlat 🚒<br/>"Gyülekező"',
      timestamp: at,
    });
    await eventually(() => page.locator(".management-item").count()).toBe(4);
    // The list draws the emoji from the emoji font, its text from Inter.
    const chemistry = page
      .locator(".management-item", { hasText: "Kémia 🧪" })
      .locator(".title");
    const { missingWidth, glyphs } = await drawnGlyphs(chemistry, ["🧪"]);
    expect(Math.abs(glyphs[0]!.width - missingWidth)).toBeGreaterThan(1);
    expect(await platformFonts(chemistry)).toEqual({
      Inter: 33,
      "Noto Color Emoji": 1,
    });
    const four = await exportCsv();
    expect(four.bytes).toEqual(
      Buffer.concat([
        bom,
        Buffer.from(
          [
            header,
            '0;Testnevelés;Molnár Zoltán;elmarad;;"Otthon\nmaradnak"',
            "3;Fizika;Tóth Eszter;;214 -> Fizika előadó;Teremcsere",
            '6;Kémia;Jakab Ferenc;"Bognár; Edit";Labor;',
            `7;Kémia 🧪;"'=HYPERLINK(""x"")";;;"🔥 Tűzriadó-gyakorlat 🚒\n""Gyülekező"""`,
          ].join("\n"),
        ),
      ]),
    );
    // The browser's own download needs no word from the panel.
    expect(await page.locator(".info-message, .error-message").count()).toBe(0);
  });

  it("saves the export through the host and says where it went, or why not", async () => {
    const savedAt = "/home/tanar/Letöltések/maivaltozasok_export (1).csv";
    const cases: [Record<string, StandInAnswer>, string, string][] = [
      [
        { save_export: { answer: savedAt } },
        ".info-message",
        `A fájl mentve: ${savedAt}`,
      ],
      [
        {},
        ".error-message",
        'A CSV-fájl mentése nem sikerült: command "save_export" not found',
      ],
      [
        { save_export: { error: "the download folder is full" } },
        ".error-message",
        "A CSV-fájl mentése nem sikerült: the download folder is full",
      ],
    ];
    await seedAuth();
    await addDoc(collection(owner.db, "changes"), {
      lesson: 2,
      subject: "Matematika 📐",
      from: "Kovács Anna",
      to: "Szabó Péter",
      room: "204",
      description: "<b>Dolgozat</b>",
      timestamp: enteredThatMorning(),
    });
    for (const [commands, selector, text] of cases) {
      await signedInPanel(ACCESS_KEY, commands);
      await choose("Változások");
      await page.locator(".management-item").waitFor();
      let downloads = 0;
      page.on("download", () => downloads++);
      await page.click('[aria-label="Exportálás CSV-be"]');
      const message = page.locator(selector);
      await message.waitFor();
      expect(await message.innerText()).toBe(text);
      expect(await page.locator(".info-message, .error-message").count()).toBe(
        1,
      );
      const calls = await page.evaluate(() =>
        (
          window as unknown as {
            __hostStandIn: { calls: { name: string; args?: unknown }[] };
          }
        ).__hostStandIn.calls.filter((c) => c.name === "save_export"),
      );
      expect(calls).toEqual([
        {
          name: "save_export",
          args: {
            name: expect.stringMatching(
              new RegExp(
                `^maivaltozasok_export_${schoolDay()}T10-2\\d-\\d{2}\\.csv$`,
              ),
            ),
            content:
              "\uFEFFÓra száma;Tantárgy;Helyettesített tanár;Helyettesítő tanár;Teremszám;Leírás\n2;Matematika 📐;Kovács Anna;Szabó Péter;204;<b>Dolgozat</b>",
          },
        },
      ]);
      // Inside the host nothing goes through the browser's download.
      expect(downloads).toBe(0);
      if (selector === ".info-message")
        await screenshot("management-export-saved");
      await context!.close();
      context = undefined;
    }
  });
});

describe("informations", () => {
  it("adds, edits in place with its timestamp kept, and removes a notice", async () => {
    await seedAuth();
    const older = Timestamp.fromMillis(Date.now() - 3_600_000);
    await setDoc(doc(owner.db, "informations", "elso"), {
      title: "Első",
      description: "régi",
      priority: 1,
      timestamp: older,
    });
    await setDoc(doc(owner.db, "informations", "masodik"), {
      title: "Második",
      description: "régebbi",
      priority: 1,
      timestamp: Timestamp.fromMillis(older.toMillis() - 60_000),
    });
    await signedInPanel();
    await choose("Információk");
    const titles = () =>
      page.locator(".management-item .title").allInnerTexts();
    await eventually(titles).toEqual(["Első", "Második"]);

    await page.click('[aria-label="Új információ"]');
    const add = page.locator('[data-dialog="add-info"]');
    await add.getByText("Küldés").click();
    expect(consoleLines).toContain(
      "[MANAGEMENT] Info Add Rejected: Title and Description Empty",
    );
    await add.locator('input[name="title"]').fill("Fogadóóra");
    await add
      .locator('textarea[name="description"]')
      .fill("Holnap 16:00-tól\n<b>a tanáriban</b>");
    await add.locator('[role="radio"][aria-label="Sürgős"]').focus();
    await page.keyboard.press("Enter");
    await screenshot("management-add-info");
    await add.getByText("Küldés").click();
    await add.waitFor({ state: "detached" });
    expect(consoleLines).toContain("[MANAGEMENT] Info sent");
    await eventually(titles).toEqual(["Fogadóóra", "Első", "Második"]);
    const added = [...(await documents("informations"))].find(
      ([, d]) => d["title"] === "Fogadóóra",
    )!;
    expect(added[1]["description"]).toBe(
      "Holnap 16:00-tól\n<b>a tanáriban</b>",
    );
    expect(added[1]["priority"]).toBe(2);

    // The edit dialog opens with the notice's values; Mégse writes nothing.
    await page
      .locator(
        '.management-item[data-docid="masodik"] [aria-label="Szerkesztés"]',
      )
      .click();
    const edit = page.locator('[data-dialog="edit-info"]');
    expect(await edit.locator('input[name="title"]').inputValue()).toBe(
      "Második",
    );
    expect(
      await edit.locator('textarea[name="description"]').inputValue(),
    ).toBe("régebbi");
    await edit.locator('input[name="title"]').fill("Második (javítva)");
    await screenshot("management-edit-info");
    await edit.getByText("Küldés").click();
    await edit.waitFor({ state: "detached" });
    expect(consoleLines).toContain("[MANAGEMENT] masodik Info Edited");
    const edited = await stored("informations/masodik");
    expect(edited).toEqual({
      title: "Második (javítva)",
      description: "régebbi",
      priority: 1,
      timestamp: Timestamp.fromMillis(older.toMillis() - 60_000),
      ...STAMPED,
    });
    await eventually(titles).toEqual([
      "Fogadóóra",
      "Első",
      "Második (javítva)",
    ]);

    await page
      .locator('.management-item[data-docid="elso"] [aria-label="Törlés"]')
      .click();
    await eventually(async () =>
      (await documents("informations")).has("elso"),
    ).toBe(false);
    await eventually(titles).toEqual(["Fogadóóra", "Második (javítva)"]);
  });
});

describe("live broadcast", () => {
  it("sends, gives way to the warning, ends after its time and can be ended early", async () => {
    await seedAuth();
    await signedInPanel();
    await choose("Élő információ");
    // An empty text writes nothing.
    await page.getByText("Küldés").click();
    await page.waitForTimeout(500);
    expect(await stored("store/live")).toBeUndefined();

    await page.fill(
      'textarea[placeholder="Tartalom"]',
      "Az udvaron tűzriadó-gyakorlat lesz.",
    );
    await page.selectOption('select[name="duration"]', "60");
    const sentAt = await page.evaluate(() => Date.now());
    await page.getByText("Küldés").click();
    await page.locator("nav.hub").waitFor();
    expect(consoleLines).toContain("[MANAGEMENT] Live sent");
    const written = await stored("store/live");
    expect(written?.["content"]).toBe("Az udvaron tűzriadó-gyakorlat lesz.");
    const expireOn = (written!["expireOn"] as Timestamp).toMillis();
    expect(expireOn - sentAt).toBeGreaterThanOrEqual(60_000);
    expect(expireOn - sentAt).toBeLessThan(65_000);

    await choose("Élő információ");
    const expiry = new Date(expireOn).toLocaleTimeString("hu-HU", {
      timeZone: "Europe/Budapest",
    });
    await page
      .locator(".warning-message", { hasText: `Lejárat: ${expiry}` })
      .waitFor();
    expect(await page.locator(".warning-message").first().innerText()).toBe(
      "Egy élő információ már aktív. Törölje azt amennyiben egy újabbat szeretne küldeni.",
    );
    await screenshot("management-live-active");

    // The broadcast ends by itself after its minute (the page's clock runs ahead).
    for (let step = 0; step < 3; step++) await page.clock.runFor(25_000);
    await eventually(() => stored("store/live"), 15_000).toBeUndefined();
    await page.locator('textarea[placeholder="Tartalom"]').waitFor();

    await page.fill(
      'textarea[placeholder="Tartalom"]',
      "Ma rövidített órák vannak.",
    );
    await page.getByText("Küldés").click();
    await page.locator("nav.hub").waitFor();
    expect(
      ((await stored("store/live"))!["expireOn"] as Timestamp).toMillis() -
        (await page.evaluate(() => Date.now())),
    ).toBeGreaterThan(290_000);
    await choose("Élő információ");
    await page.getByText("Aktív élő információ törlése").click();
    await eventually(() => stored("store/live")).toBeUndefined();
    await page.locator('textarea[placeholder="Tartalom"]').waitFor();
  });
});

describe("overlay alert", () => {
  it("sends the defaults as written, then a chosen icon and colours", async () => {
    await seedAuth();
    await signedInPanel();
    await choose("Figyelmeztetés kezelése");
    expect(
      await page
        .locator('select[name="icon"] option')
        .evaluateAll((options) =>
          options.map((o) => [(o as HTMLOptionElement).value, o.textContent]),
        ),
    ).toEqual([
      ["wrench", "Csavarkulcs"],
      ["star", "Csillag"],
      ["soup", "Étel"],
      ["leaf", "Falevél"],
      ["lock-keyhole", "Lakat"],
      ["flame", "Láng"],
      ["check", "Pipa"],
      ["circle-user", "Személy"],
      ["ban", "Tiltó jel"],
      ["award", "Kitüntetés"],
    ]);
    await screenshot("management-alert");
    await page.fill(
      'textarea[placeholder="Tartalom"]',
      "Tanévzáró ünnepség a tornateremben!",
    );
    const sentAt = await page.evaluate(() => Date.now());
    await page.getByText("Küldés").click();
    await page.locator(".spinner").waitFor();
    await page.locator("nav.hub").waitFor();
    expect(consoleLines).toContain("[MANAGEMENT] Alert sent");
    // The alert covers this screen's panel too, as every other screen.
    const alert = page.locator(".overlay-alert");
    await alert.waitFor();
    expect(await alert.locator(".overlay-alert-text").innerText()).toBe(
      "Tanévzáró ünnepség a tornateremben!",
    );
    expect(
      await page.evaluate(
        () =>
          document
            .elementFromPoint(innerWidth / 2, innerHeight / 2)
            ?.closest(".overlay-alert") != null,
      ),
    ).toBe(true);
    const first = (await stored("store/overlayalert"))!;
    expect({ ...first, expireOn: undefined }).toEqual({
      content: "Tanévzáró ünnepség a tornateremben!",
      backgroundColor: "#242424",
      color: "#FF9F0A",
      icon: "circle-user",
      expireOn: undefined,
      ...STAMPED,
    });
    const seconds =
      ((first["expireOn"] as Timestamp).toMillis() - sentAt) / 1000;
    expect(seconds).toBeGreaterThanOrEqual(30);
    expect(seconds).toBeLessThan(35);

    // Under the alert the panel takes no input: signed-in staff end it on the alert.
    await alert.locator(".overlay-alert-end").click();
    await alert.waitFor({ state: "detached" });
    await eventually(() => stored("store/overlayalert")).toBeUndefined();
    await choose("Figyelmeztetés kezelése");
    await page.fill('textarea[placeholder="Tartalom"]', "Tűzriadó!");
    await page.fill('input[name="backgroundColor"]', "#b00020");
    await page.fill('input[name="color"]', "#ffffff");
    await page.selectOption('select[name="icon"]', "flame");
    await page.selectOption('select[name="duration"]', "120");
    await page.getByText("Küldés").click();
    await page.locator("nav.hub").waitFor();
    const second = (await stored("store/overlayalert"))!;
    expect([
      second["backgroundColor"],
      second["color"],
      second["icon"],
    ]).toEqual(["#b00020", "#ffffff", "flame"]);
  });
});

describe("an alert until ended", () => {
  it("stays on the display days on, shows as running in the panel alone, and ends from there", async () => {
    const text =
      "Tűzriadó! Hagyja el az épületet a legközelebbi kijáraton! 🔥 <b>nem HTML</b>";
    await seedAuth();
    await signedInPanel();
    await choose("Figyelmeztetés kezelése");
    expect(
      await page
        .locator('select[name="duration"] option')
        .evaluateAll((options) => options.map((o) => o.textContent)),
    ).toEqual([
      "15 másodperc",
      "30 másodperc",
      "1 perc",
      "2 perc",
      "5 perc",
      "15 perc",
      "Visszavonásig",
    ]);
    await page.fill('textarea[placeholder="Tartalom"]', text);
    await page.selectOption('select[name="duration"]', {
      label: "Visszavonásig",
    });
    await page.getByText("Küldés").click();
    await page.locator("nav.hub").waitFor();
    const alert = page.locator(".overlay-alert");
    await alert.waitFor();
    expect(await alert.locator(".overlay-alert-text").innerText()).toBe(text);
    const written = (await stored("store/overlayalert"))!;
    expect(written).toEqual({
      content: text,
      backgroundColor: "#242424",
      color: "#FF9F0A",
      icon: "circle-user",
      expireOn: expect.any(Timestamp),
      untilEnded: true,
      ...STAMPED,
    });
    // The one expiry that screens from before untilEnded keep for good.
    expect((written["expireOn"] as Timestamp).toDate().toISOString()).toBe(
      "9999-12-31T00:00:00.000Z",
    );

    // Three days on by the screen's clock (the panel has long gone back to
    // the display): the alert is still over everything and still stored.
    await page.clock.fastForward(3 * 24 * 3600_000);
    await page.locator('[data-view="infotainment"]').waitFor({
      state: "attached",
    });
    await page.waitForTimeout(1000);
    expect(await alert.locator(".overlay-alert-text").innerText()).toBe(text);
    expect(
      await page.evaluate(
        () =>
          document
            .elementFromPoint(innerWidth / 2, innerHeight / 2)
            ?.closest(".overlay-alert") != null,
      ),
    ).toBe(true);
    expect(await stored("store/overlayalert")).toEqual(written);

    // Staff at an office browser see it running, with its text, and end it.
    const office = await fixture.newContext({
      viewport: { width: 1366, height: 768 },
      timezoneId: "Europe/Budapest",
    });
    try {
      const panel = await office.newPage();
      panel.on("pageerror", (error) => console.error("[page error]", error));
      await panel.goto(fixture.panelUrl);
      await panel.fill('input[name="access-key"]', ACCESS_KEY);
      await panel.getByRole("button", { name: "Bejelentkezés" }).click();
      await panel
        .locator(".menu-item", { hasText: "Figyelmeztetés kezelése" })
        .click();
      await panel.locator(".active-content").waitFor();
      expect(await panel.locator(".active-content").innerText()).toBe(text);
      expect(await panel.locator(".expiry").innerText()).toBe(
        "Lejárat: Visszavonásig",
      );
      expect(await panel.locator(".warning-message").first().innerText()).toBe(
        "Egy figyelmeztetés már aktív. Törölje azt amennyiben egy újabbat szeretne küldeni.",
      );
      mkdirSync(SCREENSHOTS, { recursive: true });
      await panel.screenshot({
        path: resolve(SCREENSHOTS, "management-alert-until-ended.png"),
      });
      await panel.getByText("Aktív figyelmeztetés törlése").click();
      await alert.waitFor({ state: "detached" });
      await eventually(() => stored("store/overlayalert")).toBeUndefined();
      await panel.locator('textarea[placeholder="Tartalom"]').waitFor();
    } finally {
      await office.close();
    }
    expect(await auditTrail()).toEqual([
      {
        by: written["editedBy"],
        label: null,
        action: "create",
        path: "store/overlayalert",
        summary: `Figyelmeztetés (visszavonásig): ${text}`,
      },
      {
        by: written["editedBy"],
        label: null,
        action: "delete",
        path: "store/overlayalert",
        summary: "Figyelmeztetés befejezve",
      },
    ]);
  });
});

describe("a send while the network is down", () => {
  it("leaves the sending state with a notice, and the alert goes out on reconnecting", async () => {
    await seedAuth();
    await signedInPanel();
    await choose("Figyelmeztetés kezelése");
    await context!.setOffline(true);
    await page.fill(
      'textarea[placeholder="Tartalom"]',
      "Áramszünet miatt ma nincs délutáni tanítás.",
    );
    await page.getByText("Küldés").click();
    await page.locator(".spinner").waitFor();
    const notice = page.locator(".warning-message", {
      hasText:
        "A kapcsolat lassú vagy megszakadt: az üzenet a kapcsolat helyreállásakor kerül kiküldésre.",
    });
    await notice.waitFor({ timeout: 20_000 });
    expect(await page.locator(".spinner").count()).toBe(0);
    expect(await page.locator('[aria-label="Vissza"]').count()).toBe(1);
    await screenshot("management-send-offline");

    await context!.setOffline(false);
    await eventually(
      async () => (await stored("store/overlayalert"))?.["content"],
      60_000,
    ).toBe("Áramszünet miatt ma nincs délutáni tanítás.");
    await page
      .locator(".warning-message", { hasText: "Egy figyelmeztetés már aktív." })
      .waitFor({ timeout: 30_000 });
    // The server may hold the write a moment before the page hears it confirmed.
    await expect.poll(() => notice.count(), { timeout: 30_000 }).toBe(0);
    // Offline, the only violations are the WebChannel's blocked network probe.
    expect(beyondNetworkProbe(fixture.cspViolations.splice(0))).toEqual([]);
  });
});

/** The first change of the page's day, as a school enters it. */
async function seedChange(fields: DocumentData = {}): Promise<string> {
  const ref = await addDoc(collection(owner.db, "changes"), {
    lesson: 3,
    subject: "Matematika",
    from: "Kiss Anna",
    to: "Nagy Péter",
    room: "12",
    description: "Első sor<br>Második sor",
    timestamp: enteredThatMorning(),
    ...fields,
  });
  return ref.id;
}

describe("edits, conflicts and undo", () => {
  const row = (id: string) =>
    page.locator(`.management-item[data-docid="${id}"]`);

  it("edits a change with the lesson checked against the timetable, refuses a stale or deleted one, and undoes a deletion", async () => {
    await seedAuth();
    const id = await seedChange();
    await signedInPanel();
    await choose("Változások");
    await row(id).locator('[aria-label="Szerkesztés"]').click();
    const dialog = page.locator('[data-dialog="edit-change"]');
    await dialog.waitFor();
    const lesson = dialog.locator('input[name="lesson"]');
    await expect.poll(() => lesson.inputValue()).toBe("3");
    expect(await dialog.locator('textarea[name="note"]').inputValue()).toBe(
      "Első sor\nMásodik sor",
    );
    // The first field has the keys.
    expect(
      await page.evaluate(
        () => document.activeElement?.closest("[data-dialog]") !== null,
      ),
    ).toBe(true);

    // The default timetable has 8 lessons; nothing is bent into a number.
    for (const typed of ["3,5", "1e1", "9", "-1"]) {
      await lesson.fill(typed);
      await dialog.getByText("Küldés").click();
      expect(await dialog.locator(".dialog-error").innerText()).toBe(
        "Az óra száma 0 és 8 közötti egész szám lehet.",
      );
    }
    expect((await stored(`changes/${id}`))?.["lesson"]).toBe(3);
    await lesson.fill(" 04");
    await dialog.locator('input[name="to"]').fill("Fekete Ádám");
    await dialog.getByText("Küldés").click();
    await dialog.waitFor({ state: "detached" });
    const edited = (await stored(`changes/${id}`))!;
    expect(edited).toMatchObject({
      lesson: 4,
      subject: "Matematika",
      to: "Fekete Ádám",
      description: "Első sor<br>Második sor",
      ...STAMPED,
    });
    // When it was first entered stays.
    expect((edited["timestamp"] as Timestamp).toMillis()).toBe(
      enteredThatMorning().toMillis(),
    );
    expect((await auditTrail()).at(-1)).toMatchObject({
      action: "update",
      path: `changes/${id}`,
      summary: "Helyettesítés módosítva: 4. óra, Matematika",
    });

    // Someone else saves the change while the dialog is open: no overwrite.
    await row(id).locator('[aria-label="Szerkesztés"]').click();
    await expect.poll(() => lesson.inputValue()).toBe("4");
    const other = await fixture.staffClient("portas-kulcs");
    try {
      await setDoc(doc(other.db, "changes", id), {
        ...edited,
        room: "Tornaterem",
        editedBy: other.uid,
        editedAt: serverTimestamp(),
      });
    } finally {
      await other.close();
    }
    await dialog.locator('input[name="room"]').fill("Könyvtár");
    await dialog.getByText("Küldés").click();
    await dialog
      .locator(".dialog-error", { hasText: "időközben valaki más módosította" })
      .waitFor();
    expect((await stored(`changes/${id}`))?.["room"]).toBe("Tornaterem");
    await dialog.getByText("Mégse").click();
    await dialog.waitFor({ state: "detached" });

    // Deleted while the dialog is open: the save does not bring it back.
    await row(id).locator('[aria-label="Szerkesztés"]').click();
    await expect.poll(() => lesson.inputValue()).toBe("4");
    await deleteDoc(doc(owner.db, "changes", id));
    await dialog.getByText("Küldés").click();
    await dialog
      .locator(".dialog-error", { hasText: "időközben valaki törölte" })
      .waitFor();
    expect(await stored(`changes/${id}`)).toBeUndefined();
    await dialog.getByText("Mégse").click();

    // ✕ deletes at once; "Visszavonás" writes it back with its id.
    const second = await seedChange({ lesson: 5, subject: "Kémia" });
    await row(second).locator('[aria-label="Törlés"]').click();
    await row(second).waitFor({ state: "detached" });
    await eventually(
      async () => await stored(`changes/${second}`),
    ).toBeUndefined();
    await page.getByRole("button", { name: "Visszavonás" }).click();
    await row(second).waitFor();
    await eventually(
      async () => (await stored(`changes/${second}`))?.["subject"],
    ).toBe("Kémia");
    expect(await stored(`changes/${second}`)).toMatchObject({
      lesson: 5,
      timestamp: enteredThatMorning(),
      ...STAMPED,
    });
    expect((await auditTrail()).slice(-2)).toMatchObject([
      { action: "delete", path: `changes/${second}` },
      {
        action: "restore",
        path: `changes/${second}`,
        summary: "Helyettesítés visszaállítva: 5. óra, Kémia",
      },
    ]);
    // The offer ends after 8 s.
    await row(second).locator('[aria-label="Törlés"]').click();
    await page.getByRole("button", { name: "Visszavonás" }).waitFor();
    await page.clock.fastForward(9_000);
    await page
      .getByRole("button", { name: "Visszavonás" })
      .waitFor({ state: "detached" });
    await eventually(
      async () => await stored(`changes/${second}`),
    ).toBeUndefined();
  });

  it("refuses to save a notice someone deleted, and undoes a notice's deletion", async () => {
    await seedAuth();
    const notice = await addDoc(collection(owner.db, "informations"), {
      title: "Fogadóóra",
      description: "17 órától",
      priority: 1,
      timestamp: enteredThatMorning(),
    });
    await signedInPanel();
    await choose("Információk");
    const item = page.locator(`.management-item[data-docid="${notice.id}"]`);
    await item.locator('[aria-label="Szerkesztés"]').click();
    const dialog = page.locator('[data-dialog="edit-info"]');
    await dialog.waitFor();
    await deleteDoc(notice);
    await item.waitFor({ state: "detached" });
    await dialog.locator('input[name="title"]').fill("Fogadóóra (módosítva)");
    await dialog.getByText("Küldés").click();
    await dialog
      .locator(".dialog-error", { hasText: "időközben valaki törölte" })
      .waitFor();
    expect(await stored(notice.path)).toBeUndefined();
    await dialog.getByText("Mégse").click();

    const again = await addDoc(collection(owner.db, "informations"), {
      title: "Vízszünet",
      description: "",
      priority: 2,
      timestamp: enteredThatMorning(),
    });
    const againItem = page.locator(
      `.management-item[data-docid="${again.id}"]`,
    );
    await againItem.locator('[aria-label="Törlés"]').click();
    await againItem.waitFor({ state: "detached" });
    await eventually(async () => await stored(again.path)).toBeUndefined();
    await page.getByRole("button", { name: "Visszavonás" }).click();
    await eventually(async () => (await stored(again.path))?.["title"]).toBe(
      "Vízszünet",
    );
    expect((await auditTrail()).at(-1)).toMatchObject({
      action: "restore",
      path: again.path,
      summary: "Információ visszaállítva: Vízszünet",
    });
  });

  it("asks before F2 or Esc discards typed text, and focuses the key field and the dialog's first field", async () => {
    await seedAuth();
    await openPanel();
    expect(
      await page.evaluate(() => document.activeElement?.getAttribute("name")),
    ).toBe("access-key");
    await signIn(ACCESS_KEY);
    await page.locator("nav.hub").waitFor();
    await choose("Információk");
    await page.click('[aria-label="Új információ"]');
    const dialog = page.locator('[data-dialog="add-info"]');
    await dialog.waitFor();
    await page.keyboard.type("Tanévzáró");
    expect(await dialog.locator('input[name="title"]').inputValue()).toBe(
      "Tanévzáró",
    );
    const confirm = page.locator('[data-dialog="leave-confirm"]');
    await page.keyboard.press("F2");
    await confirm.waitFor();
    expect(await confirm.locator("p").innerText()).toContain(
      "el nem mentett szöveg",
    );
    await confirm.getByText("Maradok").click();
    await confirm.waitFor({ state: "detached" });
    expect(await dialog.locator('input[name="title"]').inputValue()).toBe(
      "Tanévzáró",
    );
    await dialog.locator('input[name="title"]').press("Escape");
    await confirm.waitFor();
    await confirm.getByText("Elvetem").click();
    await dialog.waitFor({ state: "detached" });
    expect(await page.locator('[data-view="management"]').count()).toBe(1);

    // Without typed text Esc closes at once, and F2 leaves at once.
    await page.click('[aria-label="Új információ"]');
    await dialog.waitFor();
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    await page.click('[aria-label="Új információ"]');
    await dialog.waitFor();
    await page.keyboard.press("F2");
    await page
      .locator('[data-view="management"]')
      .waitFor({ state: "detached" });
    expect(await confirm.count()).toBe(0);
    expect((await documents("informations")).size).toBe(0);
  });

  it("offline, says the save waits, can be closed, and a retry makes no second copy", async () => {
    await seedAuth();
    await signedInPanel();
    await choose("Változások");
    await context!.setOffline(true);
    const dialog = page.locator('[data-dialog="add-change"]');
    for (const attempt of [1, 2]) {
      await page.click('[aria-label="Új változás"]');
      await dialog.waitFor();
      await dialog.locator('input[name="lesson"]').fill("2");
      await dialog.locator('input[name="subject"]').fill("Biológia");
      await dialog.getByText("Küldés").click();
      await dialog
        .locator(".dialog-notice", {
          hasText: "Mentés folyamatban – nincs kapcsolat a kiszolgálóval",
        })
        .waitFor();
      expect(
        await dialog.locator(".dialog-notice").innerText(),
        `${attempt}`,
      ).toContain("az ablak bezárható");
      await dialog.getByText("Mégse").click();
      await dialog.waitFor({ state: "detached" });
    }
    expect(await page.locator(".management-item").count()).toBe(1);
    await context!.setOffline(false);
    await eventually(
      async () => (await documents("changes")).size,
      60_000,
    ).toBe(1);
    // Both tries wrote the one document; nothing else comes later.
    await page.waitForTimeout(2_000);
    const changes = await documents("changes");
    expect(changes.size).toBe(1);
    expect([...changes.values()][0]).toMatchObject({
      lesson: 2,
      subject: "Biológia",
    });
    expect(beyondNetworkProbe(fixture.cspViolations.splice(0))).toEqual([]);
  });
});

describe("key management", () => {
  it("adds, refuses, removes, cancels and saves, and the admin key outlives every access key", async () => {
    await seedAuth();
    await signedInPanel(ADMIN_KEY);
    await page.click('[aria-label="Kulcsok kezelése"]');
    const select = page.locator(".admin-pass-select");
    await select.waitFor();
    const button = page.locator(".admin-execute-button");
    const listed = () =>
      select
        .locator("option")
        .evaluateAll((options) => options.slice(2).map((o) => o.textContent));
    expect(await button.innerText()).toBe("Végrehajtás");
    await eventually(listed).toEqual([ACCESS_KEY, "portas-kulcs"]);

    await select.selectOption("add");
    expect(await button.innerText()).toBe("Hozzáadás");
    const field = page.locator(".admin-pass-new");
    const keyError = page.locator(".error-message");
    for (const [refused, why] of [
      [
        " uj-kulcs",
        "A kulcs nem kezdődhet és nem végződhet szóközzel (vagy más üres karakterrel).",
      ],
      ["portas-kulcs", "Ez a kulcs már szerepel a listában."],
      [
        ADMIN_KEY,
        "Ez a kulcs adminisztrátori kulcs: hozzáférési kulcsként nem vehető fel.",
      ],
      ["   ", "Adja meg az új kulcsot: üres kulcs nem vehető fel."],
      ["", "Adja meg az új kulcsot: üres kulcs nem vehető fel."],
    ]) {
      await field.fill(refused!);
      await button.click();
      expect(await field.inputValue()).toBe(refused);
      expect(await keyError.innerText()).toBe(why);
    }
    await field.fill("uj-kulcs");
    await button.click();
    expect(await field.inputValue()).toBe("");
    expect(await keyError.count()).toBe(0);
    expect(await listed()).toEqual([ACCESS_KEY, "portas-kulcs", "uj-kulcs"]);

    await select.selectOption(`del_${ACCESS_KEY}`);
    expect(await button.innerText()).toBe("Eltávolítás");
    await button.click();
    expect(await listed()).toEqual(["portas-kulcs", "uj-kulcs"]);
    await screenshot("management-keys");

    // F2 asks before an unsaved list is lost.
    const confirm = page.locator('[data-dialog="leave-confirm"]');
    await page.keyboard.press("F2");
    await confirm.waitFor();
    await confirm.getByText("Maradok").click();
    await confirm.waitFor({ state: "detached" });
    expect(await listed()).toEqual(["portas-kulcs", "uj-kulcs"]);

    // The cross discards every edit.
    const before = await updateTime("store/auth");
    await page.click('[aria-label="Bezárás mentés nélkül"]');
    await page.locator("nav.hub").waitFor();
    expect(await updateTime("store/auth")).toBe(before);
    expect(await stored("store/auth")).toEqual(AUTH);

    // Remove every access key and save.
    await page.click('[aria-label="Kulcsok kezelése"]');
    await eventually(listed).toEqual([ACCESS_KEY, "portas-kulcs"]);
    for (const key of [ACCESS_KEY, "portas-kulcs"]) {
      await select.selectOption(`del_${key}`);
      await button.click();
    }
    await page.click('[aria-label="Mentés"]');
    await page.locator("nav.hub").waitFor();
    expect(await stored("store/auth")).toEqual({
      tokens: [],
      adminTokens: [ADMIN_KEY],
    });
    // The log says who saved the keys, and how many, never which.
    expect(await auditTrail()).toEqual([
      {
        by: expect.stringMatching(/^staff-/),
        label: null,
        action: "update",
        path: "store/auth",
        summary: "Hozzáférési kulcsok mentve: 0 kulcs, 0 címke",
      },
    ]);

    await page.keyboard.press("F2");
    await page.keyboard.press("F2");
    // The server reads the keys afresh within 2 s.
    await fixture.untilRefused(ACCESS_KEY);
    await signIn(ACCESS_KEY);
    await page.locator(".error-message").waitFor();
    await signIn(ADMIN_KEY);
    await page.locator("nav.hub").waitFor();
  });
});

describe("a write that the rules refuse", () => {
  it.each([
    [
      "an alert",
      "Figyelmeztetés kezelése",
      "collection == 'store' && id == 'overlayalert'",
    ],
    ["a notice", "Információk", "collection == 'informations'"],
  ])(
    "leaves the panel usable with a visible message: %s",
    async (_name, panel, denied) => {
      await seedAuth();
      await signedInPanel();
      await loadRules(rulesDenying(denied));
      await choose(panel);
      if (panel === "Információk") {
        await page.click('[aria-label="Új információ"]');
        const add = page.locator('[data-dialog="add-info"]');
        await add.locator('input[name="title"]').fill("Nem megy át");
        await add.getByText("Küldés").click();
        await add.locator(".dialog-error").waitFor();
        expect(await add.locator(".dialog-error").innerText()).toBe(
          "A mentés nem sikerült. Ellenőrizze a kapcsolatot, majd próbálja újra.",
        );
        await screenshot("management-write-refused");
        await add.getByText("Mégse").click();
        await add.waitFor({ state: "detached" });
      } else {
        await page.fill('textarea[placeholder="Tartalom"]', "Nem megy át");
        await page.getByText("Küldés").click();
        await page.locator(".error-message").waitFor();
        expect(await page.locator(".error-message").innerText()).toBe(
          "A mentés nem sikerült. Ellenőrizze a kapcsolatot, majd próbálja újra.",
        );
        // Out of the sending state: the form and the way back are there again.
        expect(await page.locator(".spinner").count()).toBe(0);
        expect(await page.getByText("Küldés").count()).toBe(1);
      }
      await page.click('[aria-label="Vissza"]');
      await page.locator("nav.hub").waitFor();
      await eventually(() => stored("store/overlayalert")).toBeUndefined();
      expect((await documents("informations")).size).toBe(0);
    },
  );
});

const style = (selector: string, property: string) =>
  page
    .locator(selector)
    .first()
    .evaluate(
      (element, name) => getComputedStyle(element).getPropertyValue(name),
      property,
    );
