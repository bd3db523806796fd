// The panel alone, as staff meet it in an ordinary browser: the staff panel's
// own build (no screen's settings) at /panel/ on the real management server, on a phone (360 × 740)
// and an office screen (1366 × 768). Staff sign in with their key through the
// server, write through their own staff user, and each write leaves its audit
// entry; administrators read the log. Nothing of the display runs there.
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { mkdirSync, readdirSync, statSync } from "node:fs";
import { join, resolve } from "node:path";
import {
  collection,
  doc,
  getDocs,
  serverTimestamp,
  setDoc,
  Timestamp,
  type DocumentData,
} from "firebase/firestore";
import type { BrowserContext, Page, Request } from "playwright-core";
import { beyondNetworkProbe } from "../support/browser";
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
const { ACCESS_KEY, ADMIN_KEY, ACCESS_KEY_LABEL, ADMIN_KEY_LABEL } =
  LOCAL_STACK;
const AUTH = {
  tokens: [ACCESS_KEY],
  adminTokens: [ADMIN_KEY],
  labels: { [ACCESS_KEY]: ACCESS_KEY_LABEL, [ADMIN_KEY]: ADMIN_KEY_LABEL },
};
const VIEWPORTS = {
  phone: { width: 360, height: 740 },
  office: { width: 1366, height: 768 },
} as const;
type Viewport = keyof typeof VIEWPORTS;

let fixture: StaffFixture;
let owner: Client;
let context: BrowserContext | undefined;
let page: Page;
let requests: string[] = [];

async function documents(name: string): Promise<Map<string, DocumentData>> {
  const snapshot = await getDocs(collection(owner.db, name));
  return new Map(snapshot.docs.map((d) => [d.id, d.data()]));
}
const eventually = <T>(check: () => Promise<T> | T, timeout = 10_000) =>
  expect.poll(check, { timeout, interval: 100 });

async function screenshot(name: string): Promise<void> {
  mkdirSync(SCREENSHOTS, { recursive: true });
  await page.screenshot({ path: resolve(SCREENSHOTS, `${name}.png`) });
}

async function openPanel(viewport: Viewport): Promise<void> {
  context = await fixture.newContext({
    viewport: VIEWPORTS[viewport],
    isMobile: viewport === "phone",
    hasTouch: viewport === "phone",
    timezoneId: "Europe/Budapest",
  });
  page = await context.newPage();
  requests = [];
  page.on("request", (request: Request) =>
    requests.push(`${request.method()} ${request.url()}`),
  );
  page.on("pageerror", (error) => console.error("[page error]", error));
  await page.goto(fixture.panelUrl);
  await page.locator('input[name="access-key"]').waitFor();
}

async function signIn(key: string): Promise<void> {
  await page.fill('input[name="access-key"]', key);
  await page.getByRole("button", { name: "Bejelentkezés" }).click();
}

async function choose(label: string): Promise<void> {
  await page.locator(".menu-item", { hasText: label }).click();
  await page.locator(".panel-header", { hasText: label }).waitFor();
}

/** Elements that reach past the window's sides, and whether the page scrolls sideways. */
function overflow(): Promise<{ scrolls: boolean; outside: string[] }> {
  return page.evaluate(() => {
    const width = document.documentElement.clientWidth;
    const outside = [...document.querySelectorAll("body *")]
      .filter((element) => {
        const box = element.getBoundingClientRect();
        return (
          box.width > 0 &&
          box.height > 0 &&
          getComputedStyle(element).visibility !== "hidden" &&
          (box.left < -1 || box.right > width + 1)
        );
      })
      .map((e) => `${e.tagName.toLowerCase()}.${e.getAttribute("class")}`);
    return {
      scrolls: document.documentElement.scrollWidth > width,
      outside,
    };
  });
}
async function expectFits(): Promise<void> {
  expect(await overflow()).toEqual({ scrolls: false, outside: [] });
}

/** The audit entries, oldest first, without their times. */
async function auditTrail(): Promise<DocumentData[]> {
  const entries = [...(await documents("audit")).values()];
  return entries
    .sort(
      (a, b) =>
        (a["at"] as Timestamp).toMillis() - (b["at"] as Timestamp).toMillis(),
    )
    .map(({ at: _at, ...entry }) => entry);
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
  // The page runs under the server's and its own policy without a violation.
  expect(fixture.cspViolations.splice(0)).toEqual([]);
});

async function seedAuth(): Promise<void> {
  await setDoc(doc(owner.db, "store", "auth"), AUTH);
}

it("serves the staff panel's own build, which carries none of a screen's secrets", async () => {
  const env = import.meta.env;
  const secrets = [
    env.VITE_MANAGEMENT_KEY,
    env.VITE_LOCAL_STORAGE_PASSPHRASE,
    env.VITE_DEV_USER_EMAIL,
    env.VITE_DEV_USER_PASSWORD,
  ];
  for (const secret of secrets) expect(secret?.length).toBeGreaterThan(8);
  const files = readdirSync(fixture.panelDist, { recursive: true })
    .map(String)
    .filter((name) => statSync(join(fixture.panelDist, name)).isFile());
  expect(files).toContain("index.html");
  expect(files).toContain("page.json");
  for (const name of files) {
    const answer = await fetch(new URL(name, fixture.panelUrl));
    expect(answer.status, name).toBe(200);
    const text = Buffer.from(await answer.arrayBuffer()).toString("latin1");
    for (const secret of secrets) expect(text, name).not.toContain(secret);
  }
});

describe.each(Object.keys(VIEWPORTS) as Viewport[])("on the %s", (viewport) => {
  it("signs in with the key, adds a substitution and a notice as Titkárság, and runs nothing of the display", async () => {
    await seedAuth();
    const serverLines = fixture.management.lines.length;
    await openPanel(viewport);
    expect(await page.title()).toBe("Ervalda – Vezérlőpanel");
    await expectFits();
    await screenshot(`panel-only-${viewport}-sign-in`);

    await signIn(ACCESS_KEY);
    await page.locator("nav.hub").waitFor();
    expect(await page.locator(".menu-item").allInnerTexts()).toEqual([
      "Információk",
      "Változások",
      "Élő információ",
      "Figyelmeztetés kezelése",
    ]);
    await expectFits();
    await screenshot(`panel-only-${viewport}-hub`);

    await choose("Változások");
    await page.click('[aria-label="Új változás"]');
    const change = page.locator('[data-dialog="add-change"]');
    await change.locator('input[name="lesson"]').fill("3");
    await change.locator('input[name="subject"]').fill("Matematika");
    await change.locator('input[name="from"]').fill("Kovács Anna");
    await change.locator('input[name="to"]').fill("Szabó Péter");
    await change.locator('input[name="room"]').fill("204");
    await expectFits();
    await screenshot(`panel-only-${viewport}-add-change`);
    await change.getByText("Küldés").click();
    await change.waitFor({ state: "detached" });
    await page
      .locator(".management-item .title", {
        hasText: "3. óra - Matematika (Kovács Anna)",
      })
      .waitFor();
    await expectFits();
    await page.click('[aria-label="Vissza"]');

    await choose("Információk");
    await page.click('[aria-label="Új információ"]');
    const notice = page.locator('[data-dialog="add-info"]');
    await notice.locator('input[name="title"]').fill("Fogadóóra");
    await notice
      .locator('textarea[name="description"]')
      .fill("Csütörtökön 16 órától a tanáriban.");
    await expectFits();
    await notice.getByText("Küldés").click();
    await notice.waitFor({ state: "detached" });
    await page
      .locator(".management-item .title", { hasText: "Fogadóóra" })
      .waitFor();
    await screenshot(`panel-only-${viewport}-notices`);

    // Both written by the staff user of the key, each with its audit entry.
    const changes = [...(await documents("changes"))];
    const notices = [...(await documents("informations"))];
    expect([changes.length, notices.length]).toEqual([1, 1]);
    const [changeId, storedChange] = changes[0]!;
    const [noticeId, storedNotice] = notices[0]!;
    const uid = storedChange["editedBy"] as string;
    expect(uid).toMatch(/^staff-[0-9a-f]{32}$/);
    expect(storedNotice["editedBy"]).toBe(uid);
    for (const stored of [storedChange, storedNotice])
      expect(stored["editedAt"]).toBeInstanceOf(Timestamp);
    expect(await auditTrail()).toEqual([
      {
        by: uid,
        label: ACCESS_KEY_LABEL,
        action: "create",
        path: `changes/${changeId}`,
        summary: "Helyettesítés: 3. óra, Matematika",
      },
      {
        by: uid,
        label: ACCESS_KEY_LABEL,
        action: "create",
        path: `informations/${noticeId}`,
        summary: "Információ: Fogadóóra",
      },
    ]);

    // No display: no view of it, no device sign-in, no update check, and the
    // screen's own app never signed in.
    expect(
      await page.locator("[data-view=infotainment], #loading-screen").count(),
    ).toBe(0);
    const server = fixture.management.lines.slice(serverLines);
    expect(server.filter((l) => /\/live\/auth|\/updates\//.test(l))).toEqual(
      [],
    );
    expect(server.filter((l) => l.startsWith("POST /live/staff"))).toEqual([
      "POST /live/staff 200",
    ]);
    expect(
      requests.filter((r) => /signInWithPassword|accounts:signUp/.test(r)),
    ).toEqual([]);
    expect(
      requests.filter(
        (r) =>
          r.startsWith("POST ") && r.includes("accounts:signInWithCustomToken"),
      ),
    ).toHaveLength(1);
  });

  it("ends the session when the page is left", async () => {
    await seedAuth();
    await openPanel(viewport);
    await signIn(ACCESS_KEY);
    await page.locator("nav.hub").waitFor();
    expect((await documents("staffSessions")).size).toBe(1);
    await page.goto("about:blank");
    await eventually(async () => (await documents("staffSessions")).size).toBe(
      0,
    );
  });
});

describe("left alone", () => {
  it("signs staff out after the idle time and asks for the key again", async () => {
    await seedAuth();
    context = await fixture.newContext({ viewport: VIEWPORTS.phone });
    page = await context.newPage();
    await page.clock.install();
    await page.goto(fixture.panelUrl);
    await signIn(ACCESS_KEY);
    await page.locator("nav.hub").waitFor();
    await choose("Élő információ");
    await page.fill('textarea[placeholder="Tartalom"]', "félbehagyott szöveg");
    await page.clock.fastForward(299_000);
    expect(await page.locator(".panel-header").count()).toBe(1);
    await page.clock.fastForward(2_000);
    await page.locator('input[name="access-key"]').waitFor();
    expect(await page.locator(".panel-header, nav.hub").count()).toBe(0);
    await eventually(async () => (await documents("staffSessions")).size).toBe(
      0,
    );
    // Back in, the panel starts afresh.
    await signIn(ACCESS_KEY);
    await choose("Élő információ");
    expect(await page.inputValue('textarea[placeholder="Tartalom"]')).toBe("");
    // Five minutes skipped at once time out Firestore's streams, whose
    // network probe the policy blocks; nothing else is refused.
    expect(beyondNetworkProbe(fixture.cspViolations.splice(0))).toEqual([]);
  });
});

describe("a removed key", () => {
  it("signs its staff out with the reason within a minute, while other staff go on", async () => {
    await seedAuth();
    await openPanel("office");
    await signIn(ACCESS_KEY);
    await page.locator("nav.hub").waitFor();
    await choose("Információk");
    const removedAt = Date.now();
    await setDoc(doc(owner.db, "store", "auth"), {
      ...AUTH,
      tokens: [],
    });
    const notice = page.locator(".error-message", {
      hasText:
        "A bejelentkezés lejárt, vagy a kulcsot visszavonták. Jelentkezzen be újra.",
    });
    await notice.waitFor({ timeout: 60_000 });
    const seconds = (Date.now() - removedAt) / 1000;
    console.log(`signed out ${seconds.toFixed(1)} s after the key was removed`);
    expect(seconds).toBeLessThan(60);
    expect(await page.locator(".panel-header, nav.hub").count()).toBe(0);
    await screenshot("panel-only-key-removed");
    // The key is refused now (asked as a client of its own: a wrong key in
    // this browser would count towards its limit); the administrator's
    // still signs in.
    await fixture.untilRefused(ACCESS_KEY);
    await signIn(ADMIN_KEY);
    await page.locator("nav.hub").waitFor();
  }, 90_000);
});

describe("administrators", () => {
  it("read the log with the labels of the keys, newest first, and label a key", async () => {
    await seedAuth();
    // Staff have written before: a change, a notice, and a key without a label.
    await setDoc(doc(owner.db, "store", "auth"), {
      ...AUTH,
      tokens: [ACCESS_KEY, "portas-kulcs"],
    });
    for (const [key, write] of [
      [ACCESS_KEY, "Helyettesítés: 2. óra, Kémia"],
      ["portas-kulcs", "Információ: <img src=x onerror=alert(1)>"],
    ] as const) {
      const staff = await fixture.staffClient(key);
      await setDoc(doc(staff.db, "audit", `entry-${key}`), {
        at: serverTimestamp(),
        by: staff.uid,
        label: key === ACCESS_KEY ? ACCESS_KEY_LABEL : null,
        action: "create",
        path: "changes/x",
        summary: write,
      });
      await staff.close();
    }

    await openPanel("office");
    await signIn(ADMIN_KEY);
    await page.locator("nav.hub").waitFor();
    await choose("Napló");
    const rows = page.locator(".audit-entry");
    await eventually(() => rows.count()).toBe(2);
    const read = () =>
      rows.evaluateAll((entries) =>
        entries.map((entry) =>
          [".audit-who", ".audit-action", ".audit-path", ".audit-summary"].map(
            (part) => entry.querySelector(part)!.textContent,
          ),
        ),
      );
    const portas = (await documents("audit")).get("entry-portas-kulcs")!;
    expect(await read()).toEqual([
      [
        portas["by"],
        "Létrehozás",
        "changes/x",
        "Információ: <img src=x onerror=alert(1)>",
      ],
      [
        ACCESS_KEY_LABEL,
        "Létrehozás",
        "changes/x",
        "Helyettesítés: 2. óra, Kémia",
      ],
    ]);
    // The summary is text: nothing of it became an element.
    expect(await page.locator(".audit-entry img").count()).toBe(0);
    expect(await page.locator(".audit-at").first().innerText()).toMatch(
      /^\d{4}\. \d{2}\. \d{2}\. \d{1,2}:\d{2}:\d{2}$/,
    );
    await screenshot("panel-only-office-log");

    // A label for the key that had none; the log shows it from then on.
    await page.click('[aria-label="Vissza"]');
    await page.click('[aria-label="Kulcsok kezelése"]');
    const select = page.locator(".admin-pass-select");
    await eventually(() => select.locator("option").count()).toBe(4);
    await select.selectOption("del_portas-kulcs");
    await page.fill('input[name="label"]', "Porta");
    await page.click('[aria-label="Mentés"]');
    await page.locator("nav.hub").waitFor();
    await eventually(async () =>
      (await documents("store")).get("auth"),
    ).toEqual({
      ...AUTH,
      tokens: [ACCESS_KEY, "portas-kulcs"],
      labels: { ...AUTH.labels, "portas-kulcs": "Porta" },
    });
    await choose("Napló");
    await eventually(async () => (await read())[0]).toEqual([
      ADMIN_KEY_LABEL,
      "Módosítás",
      "store/auth",
      "Hozzáférési kulcsok mentve: 2 kulcs, 3 címke",
    ]);
  });

  it("find every panel within a phone's width", async () => {
    await seedAuth();
    await openPanel("phone");
    await signIn(ADMIN_KEY);
    await page.locator("nav.hub").waitFor();
    await expectFits();
    for (const panel of [
      "Élő információ",
      "Figyelmeztetés kezelése",
      "Változások",
      "Napló",
    ]) {
      await choose(panel);
      await expectFits();
      await screenshot(
        `panel-only-phone-${panel.split(" ")[0]!.toLowerCase()}`,
      );
      await page.click('[aria-label="Vissza"]');
      await page.locator("nav.hub").waitFor();
    }
    await page.click('[aria-label="Kulcsok kezelése"]');
    await page.locator(".admin-pass-select").selectOption("add");
    await page.locator('input[name="label"]').waitFor();
    await expectFits();
    await screenshot("panel-only-phone-keys");
  });

  it("alone have the log: staff see no entry for it and cannot read it", async () => {
    await seedAuth();
    await openPanel("phone");
    await signIn(ACCESS_KEY);
    await page.locator("nav.hub").waitFor();
    expect(await page.locator(".menu-item", { hasText: "Napló" }).count()).toBe(
      0,
    );
    expect(await page.locator('[aria-label="Kulcsok kezelése"]').count()).toBe(
      0,
    );
  });
});

describe("the sign-in refused", () => {
  it("says when the server cannot be reached", async () => {
    await seedAuth();
    await openPanel("phone");
    await page.route("**/live/staff", (route) => route.abort("failed"));
    await signIn(ACCESS_KEY);
    await expect
      .poll(() => page.locator(".error-message").textContent())
      .toBe(
        "A kiszolgáló nem érhető el. Ellenőrizze a kapcsolatot, majd próbálja újra.",
      );
    expect(await page.locator("nav.hub").count()).toBe(0);
    await expectFits();
  });

  // Last: the server now refuses this client for a minute.
  it("refuses the sixth wrong key within a minute, and then even the right one", async () => {
    await seedAuth();
    await openPanel("office");
    const error = page.locator(".error-message");
    const answers = (status: number) =>
      fixture.management.lines.filter((l) => l === `POST /live/staff ${status}`)
        .length;
    const [wrong, limited] = [answers(401), answers(429)];
    for (let attempt = 1; attempt <= 5; attempt++) {
      await signIn(`rossz-kulcs-${attempt}`);
      // A wrong key empties the field once its answer is in.
      await eventually(() => page.inputValue('input[name="access-key"]')).toBe(
        "",
      );
      expect(await error.textContent()).toBe(
        "Helytelen kulcskód! Keresse fel az adminisztrátort.",
      );
    }
    expect(answers(401)).toBe(wrong + 5);
    for (const [index, key] of ["rossz-kulcs-6", ACCESS_KEY].entries()) {
      await signIn(key);
      await eventually(() => answers(429)).toBe(limited + index + 1);
      await expect
        .poll(() => error.textContent())
        .toMatch(
          /^Túl sok hibás próbálkozás\. Próbálja újra ([1-9]|[1-5]\d|60) másodperc múlva\.$/,
        );
    }
    await screenshot("panel-only-office-limited");
    expect(await page.locator("nav.hub").count()).toBe(0);
    // The key never reached a log line.
    expect(
      fixture.management.lines.filter(
        (l) => l.includes(ACCESS_KEY) || l.includes("rossz-kulcs"),
      ),
    ).toEqual([]);
  });
});
